#include "printers/cups/cups_api.hpp"

#include <dlfcn.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>

namespace corvane {
namespace {

// How long reaching the scheduler may take.
constexpr int CONNECT_MSEC = 30000;

const char* no_password(const char*, http_t*, const char*, const char*, void*) { return nullptr; }

// Asked when a wait for the scheduler has run out: never to wait longer. (libcups calls it without
// checking that there is one, so there must be.)
int give_up(http_t*, void*) { return 0; }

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

std::string cups_server_text(const CupsApi& cups) {
  std::string server = cups.cupsServer();
  // Appended in two steps: g++ 12 at -O3 warns falsely (-Wrestrict) about ":" + std::to_string(...).
  if (server.empty() || server.front() != '/') server.append(":").append(std::to_string(cups.ippPort()));
  return server;
}

// Created without connecting (a zero time limit), then connected, so that the connection's own error
// is still there to report when it fails.
result<CupsConnection> connect_to_scheduler(const CupsApi& cups) {
  cups.cupsSetServer(nullptr);
  cups.cupsSetPasswordCB2(no_password, nullptr);
  CupsConnection http(
      cups.httpConnect2(cups.cupsServer(), cups.ippPort(), nullptr, AF_UNSPEC, cups.cupsEncryption(), 1, 0, nullptr),
      HttpClose{&cups});
  if (!http) return fail("cannot find the print server " + cups_server_text(cups));
  if (cups.httpReconnect2(http.get(), CONNECT_MSEC, nullptr) != 0) {
    const int err = cups.httpError(http.get());
    return fail("cannot connect to the print server " + cups_server_text(cups) + ": " +
                std::generic_category().message(err != 0 ? err : ECONNREFUSED));
  }
  cups.httpSetTimeout(http.get(), SCHEDULER_SILENCE_LIMIT_SECONDS, give_up, nullptr);
  return http;
}

}  // namespace corvane
