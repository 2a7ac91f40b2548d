// Strict Base64 decoding of a print request's payload: the decoded size follows from the text, every
// refusal carries the decoder's prefix, and decoding over the text itself gives the same outcome.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "jobs/jobs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = corvane::decode_base64(text);
  if (decoded) {
    // Only whole groups of four decode, padded or not, to three bytes a group less the padding.
    FUZZ_CHECK(text.size() % 4 == 0);
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    FUZZ_CHECK(decoded->size() == text.size() / 4 * 3 - padding);
  } else {
    FUZZ_CHECK(decoded.error().starts_with("invalid base64: "));
  }
  std::string buffer = "{\"data_base64\":\"" + std::string(text) + "\"}";
  const auto in_place = corvane::decode_base64_in_place(buffer, 16, text.size());
  FUZZ_CHECK(in_place.ok() == decoded.ok());
  if (decoded) FUZZ_CHECK(buffer == *decoded);
  if (!decoded) FUZZ_CHECK(in_place.error() == decoded.error());
  return 0;
}
