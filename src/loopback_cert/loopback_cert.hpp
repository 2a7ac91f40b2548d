#pragma once
// Loopback TLS: the data directory, the cached loopback certificate and the TLS configuration of the
// HTTPS listener, with its hot reload.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace corvane {

// The agent's own folder, computed afresh on each call and never created here: APPDATA + "Corvane";
// else, on Windows, the user's temporary folder + "corvane". Elsewhere there is no APPDATA and the
// temporary folder is shared by all users, so the user's state folder ($XDG_STATE_HOME, else
// ~/.local/state) + "corvane" stands in for it.
std::filesystem::path data_dir();

// `dir`/loopback.crt and `dir`/loopback.key, in that order.
std::pair<std::filesystem::path, std::filesystem::path> cert_files(const std::filesystem::path& dir);

// A certificate and key pair for the HTTPS listener. `refreshable` is true for the agent's own cached
// copy, which the periodic refresh may replace; false for a pair the user named.
struct TlsFiles {
  std::filesystem::path cert_path;
  std::filesystem::path key_path;
  bool refreshable = false;
};

// The pair named by CORVANE_TLS_CERT and CORVANE_TLS_KEY (both needed), unchecked.
std::optional<TlsFiles> tls_env_override();

// Writes both texts unchanged into `dir` (created with its parents), the key file readable by the
// current user only. Gives the two paths, or the system's error; nothing is undone on failure.
result<std::pair<std::filesystem::path, std::filesystem::path>> cache_cert(const std::filesystem::path& dir,
                                                                           std::string_view cert_pem,
                                                                           std::string_view key_pem);

// The cached pair when both files exist, announced with "Using cached loopback cert.".
std::optional<TlsFiles> cached_cert(const std::filesystem::path& cert_path, const std::filesystem::path& key_path);

// The cached certificate text; empty when missing, unreadable or not UTF-8.
std::string read_cached_cert(const std::filesystem::path& dir);

// Where the HTTPS listener's pair comes from: the user's pair, else the cached copy. Blocking; run once
// at start-up on the blocking pool.
std::optional<TlsFiles> load_tls_files();

// The TLS server configuration of the HTTPS listener. Copies share one configuration; `reload` builds
// a new one and swaps it in atomically, only on success. Safe to use from any thread: `current` never
// waits for a reload, and a connection keeps the configuration it took at accept for its whole life.
class ReloadableTlsConfig {
 public:
  using Context = std::shared_ptr<ssl_ctx_st>;

  explicit ReloadableTlsConfig(Context context);

  // The configuration for a connection accepted now.
  Context current() const;
  result<ok_t> reload(const std::filesystem::path& cert_path, const std::filesystem::path& key_path);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Every certificate of the certificate file in order (leaf first), the one private key of the key file
// (PKCS#8, PKCS#1 or SEC1), ALPN "h2" then "http/1.1", the library's default versions and suites, no
// client certificates.
result<ReloadableTlsConfig> tls_config_from_pem_files(const std::filesystem::path& cert_path,
                                                      const std::filesystem::path& key_path);

// The paths of a newly cached pair when the refresh found a changed certificate. Blocking.
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> refresh_cert();

// Applies what a refresh gave: reloads `config` from the new pair and writes the outcome's console line.
// Nothing happens without a pair.
void apply_refreshed_cert(ReloadableTlsConfig& config,
                          const std::optional<std::pair<std::filesystem::path, std::filesystem::path>>& paths);

inline constexpr std::chrono::seconds CERT_REFRESH_PERIOD{43'200};

// Refreshes the cached pair every CERT_REFRESH_PERIOD, the first time one period after the start, and
// swaps a changed certificate into `config`. Never returns.
boost::asio::awaitable<void> cert_reload_loop(ReloadableTlsConfig config);

}  // namespace corvane
