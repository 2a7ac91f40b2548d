#pragma once
// Inside the HTTP client: where the public roots it trusts come from on this platform (windows/:
// compiled in; posix/: Debian's bundle on the machine).
#include <string>

namespace corvane::http::detail {

// The file of roots for CURLOPT_CAINFO, or nullptr where the roots are compiled in.
const char* ca_bundle_file();

// The roots for CURLOPT_CAINFO_BLOB: the compiled-in ones (where there are) followed by `extra`.
std::string trusted_roots(const std::string& extra);

}  // namespace corvane::http::detail
