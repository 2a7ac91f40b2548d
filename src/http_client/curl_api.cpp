#include "http_client/curl_api.hpp"

#include <string>

#include "common/fatal.hpp"
#include "http_client/testing.hpp"

#ifdef _WIN32

namespace corvane::http {
namespace detail {

CurlHold::~CurlHold() = default;

result<CurlHold> hold_curl() {
  static const CurlApi api = [] {
    CurlApi linked;
#define CORVANE_CURL_LINKED(name) linked.name = &::curl_##name;
    CORVANE_CURL_FUNCTIONS(CORVANE_CURL_LINKED)
#undef CORVANE_CURL_LINKED
    linked.global_init(CURL_GLOBAL_DEFAULT);
    return linked;
  }();
  return CurlHold(&api);
}

}  // namespace detail

namespace testing {
void set_unload_delay(std::chrono::milliseconds) {}
void set_library_file(std::string) {}
}  // namespace testing

}  // namespace corvane::http

#else

#include <dlfcn.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

namespace corvane::http {
namespace detail {
namespace {

// CURLOPT_PROTOCOLS_STR, the newest option the client sets, came with 7.85.0.
constexpr unsigned OLDEST_VERSION = 0x075500;

struct Library {
  std::mutex mutex;
  std::condition_variable changed;  // a hold ended or began, the delay changed, or the process exits
  void* handle = nullptr;
  CurlApi api;
  int holds = 0;
  std::chrono::steady_clock::time_point idle_since;
  bool unloader_running = false;
  bool exiting = false;
  bool exit_watched = false;
  std::chrono::milliseconds delay = CURL_UNLOAD_DELAY;
  std::string file = "libcurl.so.4";
};

// Never destroyed: the unloading thread may still be waiting on it while the process exits.
Library& library() {
  static Library* const lib = new Library;
  return *lib;
}

result<ok_t> load(Library& lib) {
  void* handle = dlopen(lib.file.c_str(), RTLD_NOW | RTLD_LOCAL);
#ifdef __APPLE__
  if (handle == nullptr && lib.file == "libcurl.so.4") handle = dlopen("libcurl.4.dylib", RTLD_NOW | RTLD_LOCAL);
#endif
  if (handle == nullptr) {
    const char* why = dlerror();
    return fail(std::string("cannot load libcurl: ") + (why != nullptr ? why : lib.file.c_str()));
  }
  auto refuse = [handle](std::string why) {
    dlclose(handle);
    return fail("cannot load libcurl: " + why);
  };
  CurlApi api;
#define CORVANE_CURL_LOAD(name)                                                     \
  api.name = reinterpret_cast<decltype(api.name)>(dlsym(handle, "curl_" #name));   \
  if (api.name == nullptr) return refuse("no symbol curl_" #name);
  CORVANE_CURL_FUNCTIONS(CORVANE_CURL_LOAD)
#undef CORVANE_CURL_LOAD
  const curl_version_info_data* info = api.version_info(CURLVERSION_NOW);
  if (info == nullptr || info->version_num < OLDEST_VERSION)
    return refuse(std::string("version ") + (info != nullptr ? info->version : "unknown") + " is older than 7.85.0");
  if (const CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
    return refuse(std::string("curl_global_init: ") + api.easy_strerror(code));
  lib.handle = handle;
  lib.api = api;
  return ok_t{};
}

// Called with the lock held. Every easy handle and URL handle has been freed with its hold.
void unload(Library& lib) {
  lib.api.global_cleanup();
  dlclose(lib.handle);
  lib.handle = nullptr;
  lib.api = CurlApi{};
}

// Runs while the library is loaded: unloads it once it has had no hold for the delay, then ends.
void unload_when_idle() {
  name_current_thread("curl unloader");
  Library& lib = library();
  std::unique_lock lock(lib.mutex);
  for (;;) {
    if (lib.exiting || lib.handle == nullptr) break;
    if (lib.holds > 0) {
      lib.changed.wait(lock);
      continue;
    }
    const auto due = lib.idle_since + lib.delay;
    if (std::chrono::steady_clock::now() >= due) {
      unload(lib);
      break;
    }
    lib.changed.wait_until(lock, due);
  }
  lib.unloader_running = false;
}

// Once the process has begun to exit, the library stays: the libraries' own exit handlers and
// destructors run at exit, and must not meet an unload half way.
void on_exit() {
  Library& lib = library();
  std::lock_guard lock(lib.mutex);
  lib.exiting = true;
  lib.changed.notify_all();
}

}  // namespace

CurlHold::~CurlHold() {
  if (api_ == nullptr) return;
  Library& lib = library();
  std::lock_guard lock(lib.mutex);
  if (--lib.holds == 0) {
    lib.idle_since = std::chrono::steady_clock::now();
    lib.changed.notify_all();
  }
}

result<CurlHold> hold_curl() {
  Library& lib = library();
  std::lock_guard lock(lib.mutex);
  if (lib.handle == nullptr) {
    auto loaded = load(lib);
    if (!loaded) return fail(loaded.error());
    // Registered after the first load, so that at exit it runs before any handler that load
    // registered; the libraries' own destructors run after every exit handler.
    if (!lib.exit_watched) lib.exit_watched = std::atexit(on_exit) == 0;
  }
  if (!lib.unloader_running && lib.exit_watched && !lib.exiting) {
    try {
      std::thread(unload_when_idle).detach();
      lib.unloader_running = true;
    } catch (const std::system_error&) {
      // No thread to spare: the library stays loaded, and a later hold tries again.
    }
  }
  ++lib.holds;
  return CurlHold(&lib.api);
}

}  // namespace detail

namespace testing {

void set_unload_delay(std::chrono::milliseconds delay) {
  auto& lib = detail::library();
  std::lock_guard lock(lib.mutex);
  lib.delay = delay;
  lib.changed.notify_all();
}

void set_library_file(std::string file) {
  auto& lib = detail::library();
  std::lock_guard lock(lib.mutex);
  lib.file = std::move(file);
}

}  // namespace testing

}  // namespace corvane::http

#endif
