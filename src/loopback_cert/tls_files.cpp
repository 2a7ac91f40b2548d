#include "loopback_cert/loopback_cert.hpp"

namespace corvane {

// No certificate source yet: HTTPS stays off.
std::optional<TlsFiles> load_tls_files() { return std::nullopt; }

}  // namespace corvane
