#pragma once
// The certificate store: plain blocking file work with no asynchronous or TLS
// parts, so that the Windows side (APPDATA, owner-only files) can be built and tested on its own.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/files.hpp"
#include "common/result.hpp"

namespace corvane {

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
// current user only. Gives the two paths, or the system's error. The pair on disk changes as a whole:
// each text goes to a temporary file in `dir` first (the key's owner-only from its creation), flushed
// to disk, and both are renamed into place only then; a failure leaves the previous pair and no
// temporary file behind.
result<std::pair<std::filesystem::path, std::filesystem::path>> cache_cert(const std::filesystem::path& dir,
                                                                           std::string_view cert_pem,
                                                                           std::string_view key_pem);

// The cached pair when both files exist, announced with "Using cached loopback cert.".
std::optional<TlsFiles> cached_cert(const std::filesystem::path& cert_path, const std::filesystem::path& key_path);

// The cached certificate text; empty when missing, unreadable or not UTF-8.
std::string read_cached_cert(const std::filesystem::path& dir);

}  // namespace corvane
