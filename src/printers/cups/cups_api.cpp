#include "printers/cups/cups_api.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace corvane {
namespace {

result<const CupsApi*> load() {
  // Stays loaded for the life of the process.
  void* lib = dlopen("libcups.so.2", RTLD_NOW | RTLD_LOCAL);
#ifdef __APPLE__
  if (lib == nullptr) lib = dlopen("libcups.2.dylib", RTLD_NOW | RTLD_LOCAL);
#endif
  if (lib == nullptr) return fail(std::string("cannot load libcups: ") + dlerror());
  static CupsApi api;
#define CORVANE_CUPS_LOAD(name)                                                             \
  api.name = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name));                        \
  if (api.name == nullptr) return fail(std::string("cannot load libcups: no symbol " #name));
  CORVANE_CUPS_FUNCTIONS(CORVANE_CUPS_LOAD)
#undef CORVANE_CUPS_LOAD
  return &api;
}

}  // namespace

result<const CupsApi*> cups_api() {
  static const result<const CupsApi*> loaded = load();
  return loaded;
}

}  // namespace corvane
