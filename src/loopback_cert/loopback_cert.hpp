#pragma once
// Loopback TLS: the data directory, the cached loopback certificate and the TLS configuration.
#include <filesystem>
#include <optional>

namespace corvane {

// A certificate and key pair for the HTTPS listener. `refreshable` is true for the agent's own cached
// copy, which the periodic refresh may replace; false for a pair the user named.
struct TlsFiles {
  std::filesystem::path cert_path;
  std::filesystem::path key_path;
  bool refreshable = false;
};

// Blocking; run once at start-up on the blocking pool.
std::optional<TlsFiles> load_tls_files();

}  // namespace corvane
