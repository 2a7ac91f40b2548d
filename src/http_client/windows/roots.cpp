#include <cstddef>

#include "http_client/roots.hpp"

namespace corvane::http::detail {

// The Mozilla roots of Debian's ca-certificates, compiled in at build time (ca_bundle.cpp is generated).
extern const char CA_BUNDLE[];
extern const std::size_t CA_BUNDLE_SIZE;

// The Windows store is never consulted.
const char* ca_bundle_file() { return nullptr; }

std::string trusted_roots(const std::string& extra) {
  std::string roots_blob;
  roots_blob.assign(CA_BUNDLE, CA_BUNDLE_SIZE);
  if (!extra.empty()) roots_blob += "\n" + extra;
  return roots_blob;
}

}  // namespace corvane::http::detail
