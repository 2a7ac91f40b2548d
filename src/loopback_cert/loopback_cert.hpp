#pragma once
// Loopback TLS: the data directory, the cached loopback certificate and the TLS configuration of the
// HTTPS listener, with its hot reload.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "loopback_cert/store.hpp"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace corvane {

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

// The most a pair may hold: certificates in the chain, and bytes of either PEM text. A client keeps
// what the listener's configuration holds for as long as it is in use.
inline constexpr std::size_t MAX_CHAIN_CERTIFICATES = 10;
inline constexpr std::size_t MAX_TLS_PEM_BYTES = 64 * 1024;

// Every certificate of the certificate file in order (leaf first), the one private key of the key file
// (PKCS#8, PKCS#1 or SEC1), ALPN "h2" then "http/1.1", the library's default versions and suites, no
// client certificates. A file larger than MAX_TLS_PEM_BYTES, or a chain of more than
// MAX_CHAIN_CERTIFICATES, is refused.
result<ReloadableTlsConfig> tls_config_from_pem_files(const std::filesystem::path& cert_path,
                                                      const std::filesystem::path& key_path);

// Whether the two PEM texts load as the listener's configuration does (within the same bounds, the key
// fitting the leaf); the error says why not. Nothing is kept.
result<ok_t> check_tls_pair(std::string_view cert_pem, std::string_view key_pem);

// The certificate download: a JSON object with the PEM texts of the certificate chain and its key,
// both required, kept exactly as received.
struct CertBlob {
  std::string cert;
  std::string key;
};

// The whole download, redirects and body included, ends within this.
inline constexpr std::chrono::seconds CERT_FETCH_TIME_LIMIT{15};

// CORVANE_CERT_URL, unchanged, read on every call; the built-in download URL when it is not set.
std::string cert_url();

// GET cert_url() with the hosted-service client and no headers of the agent's own. Errors: "fetch: "
// + the client's description, "parse cert json: " + the reader's, "server returned empty cert/key",
// "unusable cert/key: " + why the pair would not load as the listener's configuration (so that a bad
// download never replaces a good cached pair). Blocking.
result<CertBlob> fetch_cert();

// Where the HTTPS listener's pair comes from: the user's pair (never downloaded); else a fresh
// download, cached and announced; else the cached copy. Writes the console lines of each outcome.
// Blocking; run once at start-up on the blocking pool.
std::optional<TlsFiles> load_tls_files();

// Downloads the certificate and, when it differs from the cached one (white space at the ends aside),
// caches the new pair and gives its paths. Silent; nothing on any failure. Blocking.
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> refresh_cert();

// Applies what a refresh gave: reloads `config` from the new pair and writes the outcome's console line.
// Nothing happens without a pair. Blocking (it reads the pair's files).
void apply_refreshed_cert(ReloadableTlsConfig& config,
                          const std::optional<std::pair<std::filesystem::path, std::filesystem::path>>& paths);

inline constexpr std::chrono::milliseconds CERT_REFRESH_PERIOD{std::chrono::hours(12)};

// Refreshes the cached pair every `period`, the first time one period after the start, and swaps a
// changed certificate into `config`. Never returns. The agent always runs it with CERT_REFRESH_PERIOD;
// tests pass a shorter period.
boost::asio::awaitable<void> cert_reload_loop(ReloadableTlsConfig config,
                                              std::chrono::milliseconds period = CERT_REFRESH_PERIOD);

}  // namespace corvane
