// Strict Base64 decoding of a print request's payload: every way of decoding gives the same bytes or
// the same error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "jobs/jobs.hpp"

namespace {

bool same(const corvane::result<std::string>& a, const corvane::result<std::string>& b) {
  if (a.ok() != b.ok()) return false;
  return a.ok() ? *a == *b : a.error() == b.error();
}

}  // namespace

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
  // The plain decoder is the reference for the vector paths and for decoding within a larger buffer.
  const auto plain = corvane::decode_base64(text, corvane::Base64Path::plain);
  FUZZ_CHECK(same(decoded, plain));
  for (auto path : {corvane::Base64Path::ssse3, corvane::Base64Path::avx2}) {
    FUZZ_CHECK(same(corvane::decode_base64(text, path), plain));
  }
  const std::string before = R"({"data_base64":")";
  std::string buffer = before + std::string(text) + R"("})";
  FUZZ_CHECK(same(corvane::decode_base64_within(std::move(buffer), before.size(), text.size()), plain));
  return 0;
}
