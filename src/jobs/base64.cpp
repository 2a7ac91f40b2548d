// Strict standard Base64, as print requests carry their payloads.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "jobs/jobs.hpp"

namespace corvane {
namespace {

constexpr std::uint8_t NOT_BASE64 = 0xFF;

constexpr std::array<std::uint8_t, 256> BASE64_VALUES = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(NOT_BASE64);
  constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < ALPHABET.size(); ++i) {
    values[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::uint8_t>(i);
  }
  return values;
}();

std::string invalid_symbol(unsigned char byte, std::size_t offset) {
  return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

// Faults are looked for in this order: symbols from the start (with the one exception below), then
// the length, then the padding, then the unused bits of the last symbol. Messages are the decoder's
// own, without the "invalid base64: " prefix.

// One character past the last group of four: a stray byte there (typically a line feed) is reported
// as itself, before anything earlier. A '=' there may be padding spilling over, judged later.
std::optional<std::string> stray_last_byte(std::string_view text) {
  if (text.size() % 4 != 1) return std::nullopt;
  const auto last = static_cast<unsigned char>(text.back());
  if (last != '=' && BASE64_VALUES[last] == NOT_BASE64) return invalid_symbol(last, text.size() - 1);
  return std::nullopt;
}

// Where the last group starts: every group before it is four plain symbols.
std::size_t last_group_start(std::size_t length) {
  const std::size_t remainder = length % 4;
  return remainder != 0 ? length - remainder : (length == 0 ? 0 : length - 4);
}

// The decoded size of `text` if it is valid.
std::size_t decoded_size(std::string_view text) {
  const std::size_t last_group = last_group_start(text.size());
  std::size_t tail_symbols = 0;
  for (std::size_t i = last_group; i < text.size(); ++i) tail_symbols += text[i] != '=' ? 1 : 0;
  return last_group / 4 * 3 + tail_symbols * 6 / 8;
}

// Decodes `text` (already past stray_last_byte) into `out`, which has room for its decoded size. On a
// fault, `out` holds part of the bytes.
result<ok_t> decode_to(std::string_view text, char* out) {
  const auto byte_at = [text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const std::size_t length = text.size();
  const std::size_t last_group = last_group_start(length);
  for (std::size_t group = 0; group < last_group; group += 4) {
    const std::uint32_t a = BASE64_VALUES[byte_at(group)];
    const std::uint32_t b = BASE64_VALUES[byte_at(group + 1)];
    const std::uint32_t c = BASE64_VALUES[byte_at(group + 2)];
    const std::uint32_t d = BASE64_VALUES[byte_at(group + 3)];
    // Valid symbols are below 64, so one of them NOT_BASE64 makes all four together NOT_BASE64.
    if ((a | b | c | d) == NOT_BASE64) {
      for (std::size_t i = group;; ++i) {
        if (BASE64_VALUES[byte_at(i)] == NOT_BASE64) return fail(invalid_symbol(byte_at(i), i));
      }
    }
    const std::uint32_t bits = a << 18 | b << 12 | c << 6 | d;
    *out++ = static_cast<char>(bits >> 16 & 0xFF);
    *out++ = static_cast<char>(bits >> 8 & 0xFF);
    *out++ = static_cast<char>(bits & 0xFF);
  }

  // The last group: symbols, then padding that may begin only after two symbols.
  std::uint32_t bits = 0;
  std::size_t symbols = 0;
  std::size_t padding = 0;
  std::size_t first_padding = 0;
  for (std::size_t i = last_group; i < length; ++i) {
    const auto byte = byte_at(i);
    if (byte == '=') {
      if (i - last_group < 2) return fail(invalid_symbol(byte, i));
      if (padding++ == 0) first_padding = i;
      continue;
    }
    // Anything after padding makes the padding the fault.
    if (padding > 0) return fail(invalid_symbol('=', first_padding));
    const auto value = BASE64_VALUES[byte];
    if (value == NOT_BASE64) return fail(invalid_symbol(byte, i));
    bits = bits << 6 | value;
    ++symbols;
  }
  if (length > 0 && symbols < 2) return fail("Invalid input length: " + std::to_string(length));
  if ((symbols + padding) % 4 != 0) return fail("Invalid padding");

  // Two symbols carry one byte and four spare bits, three carry two bytes and two spare bits.
  const std::size_t count = symbols * 6 / 8;
  const auto spare = static_cast<unsigned>(symbols * 6 - count * 8);
  if ((bits & ((1U << spare) - 1)) != 0) {
    const std::size_t at = last_group + symbols - 1;
    return fail("Invalid last symbol " + std::to_string(byte_at(at)) + ", offset " + std::to_string(at) + ".");
  }
  bits >>= spare;
  for (std::size_t k = count; k-- > 0;) *out++ = static_cast<char>(bits >> (8 * k) & 0xFF);
  return ok_t{};
}

}  // namespace

// Into a buffer of the decoded size, written in place: a payload of megabytes is neither grown nor
// appended to byte by byte.
result<std::string> decode_base64(std::string_view text) {
  if (auto stray = stray_last_byte(text)) return fail("invalid base64: " + *stray);
  std::string bytes(decoded_size(text), '\0');
  auto decoded = decode_to(text, bytes.data());
  if (!decoded) return fail("invalid base64: " + decoded.error());
  return bytes;
}

result<ok_t> decode_base64_in_place(std::string& buffer, std::size_t from, std::size_t length) {
  const std::string_view text = std::string_view(buffer).substr(from, length);
  if (auto stray = stray_last_byte(text)) return fail("invalid base64: " + *stray);
  const std::size_t size = decoded_size(text);
  // Every four symbols read give three bytes written, from the buffer's start: the writing never
  // catches up with the reading, and no symbol is overwritten before it has been read.
  auto decoded = decode_to(text, buffer.data());
  if (!decoded) return fail("invalid base64: " + decoded.error());
  buffer.resize(size);
  return ok_t{};
}

}  // namespace corvane
