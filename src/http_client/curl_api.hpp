#pragma once
// libcurl, loaded at a client's first exchange and unloaded once no client has held it for a while
// (CURL_UNLOAD_DELAY): with what it pulls in (a second TLS library, Kerberos, LDAP, SSH, RTMP and
// their helpers) it was over a quarter of the idle agent's resident memory, for a download every
// 12 hours. On Windows libcurl is linked, the table holds its own functions and nothing is unloaded.
// Only http_client.cpp sees this header.
#include <curl/curl.h>

#include <chrono>
#include <utility>

#include "common/result.hpp"

namespace corvane::http::detail {

// The functions used, each as curl_<name>. curl_easy_setopt and curl_easy_getinfo keep their
// variadic type: their arguments are passed exactly as to the library's own functions.
#define CORVANE_CURL_FUNCTIONS(X)                                                                       \
  X(global_init) X(global_cleanup) X(version_info) X(easy_init) X(easy_cleanup) X(easy_reset)            \
  X(easy_setopt) X(easy_getinfo) X(easy_perform) X(easy_strerror) X(slist_append) X(slist_free_all) X(url) \
  X(url_cleanup) X(url_get) X(url_set) X(url_strerror) X(free)

struct CurlApi {
#define CORVANE_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  CORVANE_CURL_FUNCTIONS(CORVANE_CURL_MEMBER)
#undef CORVANE_CURL_MEMBER
};

// After the last hold ends, the library is unloaded once this long has passed without a new one.
inline constexpr std::chrono::seconds CURL_UNLOAD_DELAY{30};

// A hold on the loaded library: its functions, and everything made with them, stay valid while the
// hold lasts. Whatever a client made with the library is freed before its hold ends.
class CurlHold {
 public:
  CurlHold(CurlHold&& other) noexcept : api_(std::exchange(other.api_, nullptr)) {}
  CurlHold& operator=(CurlHold&&) = delete;
  CurlHold(const CurlHold&) = delete;
  ~CurlHold();
  const CurlApi& api() const { return *api_; }

 private:
  friend result<CurlHold> hold_curl();
  explicit CurlHold(const CurlApi* api) : api_(api) {}
  const CurlApi* api_;
};

// The library, loaded and initialised if it is not, or why it cannot be ("cannot load libcurl: ...").
// Thread-safe.
result<CurlHold> hold_curl();

}  // namespace corvane::http::detail
