// An HTTP/1.1 byte stream through the real request path: parser, body reading, router, handlers and
// the answer writer. The first byte sets how many bytes each read gives.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "fuzz_setup.hpp"
#include "wire_seam.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvane::fuzz::isolate_from_the_system();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t read_size = data[0] == 0 ? 16384 : data[0];
  const std::string written =
      corvane::serve_http1_bytes(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), read_size);
  FUZZ_CHECK(written.empty() || written.starts_with("HTTP/1.1 ") || written.starts_with("HTTP/1.0 "));
  return 0;
}
