#include "http_client/roots.hpp"

namespace corvane::http::detail {

namespace {
// Debian's ca-certificates: the roots of the Mozilla programme, nothing from the system's folder of
// locally added authorities.
constexpr const char* CA_BUNDLE_FILE = "/etc/ssl/certs/ca-certificates.crt";
}  // namespace

const char* ca_bundle_file() { return CA_BUNDLE_FILE; }

std::string trusted_roots(const std::string& extra) { return extra; }

}  // namespace corvane::http::detail
