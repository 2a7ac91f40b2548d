// Strict standard Base64, as print requests carry their payloads. A payload of megabytes is most of
// a print's own work, so the whole groups before the last are decoded 16 or 32 symbols at a time
// where the processor has the instructions (chosen once, at run time); the plain decoder does the
// rest and is the reference every faster path is tested against.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/memory.hpp"
#include "jobs/jobs.hpp"

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define CORVANE_BASE64_X86 1
#include <immintrin.h>
#endif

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

// Decodes whole groups of plain symbols from `in` (`length` a multiple of four) into `out`, as far as
// it can in large blocks. It stops before the first block holding anything but the 64 symbols (a '='
// too) and before the last few groups, and gives how many input bytes it decoded (a multiple of
// four); the caller decodes, and judges, the rest.
using GroupDecoder = std::size_t (*)(const char* in, std::size_t length, char* out);

std::size_t decode_groups_plain(const char*, std::size_t, char*) { return 0; }

#if defined(CORVANE_BASE64_X86)
// Per byte: the high nibble picks a row of the table below, the low nibble a column; a byte is a
// symbol when the two masks share no bit. Rows: 0x2_ has '+' (B) and '/' (F); 0x3_ has '0'-'9' (0-9);
// 0x4_ and 0x6_ have letters at 1-F; 0x5_ and 0x7_ at 0-A; every other row has none.
//   bit 0x01: rows with no symbol; every column is foreign to them
//   bit 0x02: row 0x2_, foreign but at B and F
//   bit 0x04: row 0x3_, foreign from A
//   bit 0x08: rows 0x4_ and 0x6_, foreign at 0
//   bit 0x10: rows 0x5_ and 0x7_, foreign from B
#define CORVANE_BASE64_ROWS \
  0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x08, 0x10, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01
#define CORVANE_BASE64_COLUMNS \
  0x0B, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x07, 0x15, 0x17, 0x17, 0x17, 0x15
// What a symbol's byte needs added to become its value, by its row; '/' is moved to row 1 first, so
// it and '+' (row 2) each have their own.
#define CORVANE_BASE64_SHIFTS 0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0
// Each 32-bit lane holds four values a, b, c, d; the lane's bits a<<18|b<<12|c<<6|d come out as its
// three bytes, highest first.
#define CORVANE_BASE64_GATHER 2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1

__attribute__((target("ssse3"))) std::size_t decode_groups_ssse3(const char* in, std::size_t length, char* out) {
  const __m128i rows = _mm_setr_epi8(CORVANE_BASE64_ROWS);
  const __m128i columns = _mm_setr_epi8(CORVANE_BASE64_COLUMNS);
  const __m128i shifts = _mm_setr_epi8(CORVANE_BASE64_SHIFTS);
  const __m128i gather = _mm_setr_epi8(CORVANE_BASE64_GATHER);
  const __m128i low_nibble = _mm_set1_epi8(0x0F);
  std::size_t done = 0;
  // Each block writes 16 bytes of which 12 count: the four after them must still be the payload's.
  while (length - done >= 32) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    const __m128i high = _mm_and_si128(_mm_srli_epi32(bytes, 4), low_nibble);
    const __m128i foreign = _mm_and_si128(_mm_shuffle_epi8(rows, high),
                                          _mm_shuffle_epi8(columns, _mm_and_si128(bytes, low_nibble)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(foreign, _mm_setzero_si128())) != 0xFFFF) break;
    const __m128i row = _mm_add_epi8(high, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('/')));
    const __m128i values = _mm_add_epi8(bytes, _mm_shuffle_epi8(shifts, row));
    const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
    const __m128i lanes = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(lanes, gather));
    done += 16;
    out += 12;
  }
  return done;
}

__attribute__((target("avx2"))) std::size_t decode_groups_avx2(const char* in, std::size_t length, char* out) {
  const __m256i rows = _mm256_setr_epi8(CORVANE_BASE64_ROWS, CORVANE_BASE64_ROWS);
  const __m256i columns = _mm256_setr_epi8(CORVANE_BASE64_COLUMNS, CORVANE_BASE64_COLUMNS);
  const __m256i shifts = _mm256_setr_epi8(CORVANE_BASE64_SHIFTS, CORVANE_BASE64_SHIFTS);
  const __m256i gather = _mm256_setr_epi8(CORVANE_BASE64_GATHER, CORVANE_BASE64_GATHER);
  // The two halves' twelve bytes side by side.
  const __m256i close_up = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  const __m256i low_nibble = _mm256_set1_epi8(0x0F);
  std::size_t done = 0;
  // Each block writes 32 bytes of which 24 count: the eight after them must still be the payload's.
  while (length - done >= 48) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(bytes, 4), low_nibble);
    const __m256i foreign = _mm256_and_si256(_mm256_shuffle_epi8(rows, high),
                                             _mm256_shuffle_epi8(columns, _mm256_and_si256(bytes, low_nibble)));
    if (!_mm256_testz_si256(foreign, foreign)) break;
    const __m256i row = _mm256_add_epi8(high, _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('/')));
    const __m256i values = _mm256_add_epi8(bytes, _mm256_shuffle_epi8(shifts, row));
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i lanes = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(lanes, gather), close_up);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), packed);
    done += 32;
    out += 24;
  }
  // What is left may still fill smaller blocks.
  return done + decode_groups_ssse3(in + done, length - done, out);
}
#endif

GroupDecoder group_decoder(Base64Path path) {
  switch (path) {
    case Base64Path::plain:
      return decode_groups_plain;
#if defined(CORVANE_BASE64_X86)
    case Base64Path::ssse3:
      return decode_groups_ssse3;
    case Base64Path::avx2:
      return decode_groups_avx2;
#else
    default:
      break;
#endif
  }
  return decode_groups_plain;
}

Base64Path best_path() {
  for (Base64Path path : {Base64Path::avx2, Base64Path::ssse3}) {
    if (base64_path_available(path)) return path;
  }
  return Base64Path::plain;
}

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

// Decodes `text` (already past stray_last_byte) into `out`, which has room for its decoded size.
// `out` may lie in the same buffer as `text`, as long as it does not start after it: each byte is
// written behind the symbols it comes from, and a block's wider store only covers symbols already
// read. On a fault, `out` holds part of the bytes.
result<ok_t> decode_to(std::string_view text, char* out, GroupDecoder decode_groups) {
  const auto byte_at = [text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const std::size_t length = text.size();
  const std::size_t last_group = last_group_start(length);
  // Blocks stop short of the end of the output (see GroupDecoder), so their wider stores stay inside it.
  const std::size_t fast = decode_groups(text.data(), last_group, out);
  out += fast / 4 * 3;
  for (std::size_t group = fast; group < last_group; group += 4) {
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

// Into a buffer of the decoded size, its pages made present in one go and written in place: a
// payload of megabytes is neither grown nor appended to byte by byte.
result<std::string> decode_strict(std::string_view text, GroupDecoder decode_groups) {
  if (auto stray = stray_last_byte(text)) return fail(std::move(*stray));
  const std::size_t size = decoded_size(text);
  std::string bytes;
  bytes.reserve(size);
  if (size >= LARGE_BLOCK_BYTES) prefault(bytes.data(), size);
  bytes.resize(size);
  auto decoded = decode_to(text, bytes.data(), decode_groups);
  if (!decoded) return fail(std::move(decoded).error());
  return bytes;
}

GroupDecoder best_decoder() {
  static const GroupDecoder best = group_decoder(best_path());
  return best;
}

}  // namespace

bool base64_path_available(Base64Path path) {
  switch (path) {
    case Base64Path::plain:
      return true;
#if defined(CORVANE_BASE64_X86)
    case Base64Path::ssse3:
      return __builtin_cpu_supports("ssse3");
    case Base64Path::avx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("ssse3");
#else
    default:
      return false;
#endif
  }
  return false;
}

result<std::string> decode_base64(std::string_view text) {
  auto bytes = decode_strict(text, best_decoder());
  if (!bytes) return fail("invalid base64: " + bytes.error());
  return std::move(bytes).value();
}

result<std::string> decode_base64(std::string_view text, Base64Path path) {
  if (!base64_path_available(path)) path = Base64Path::plain;
  auto bytes = decode_strict(text, group_decoder(path));
  if (!bytes) return fail("invalid base64: " + bytes.error());
  return std::move(bytes).value();
}

result<std::string> decode_base64_within(std::string&& buffer, std::size_t offset, std::size_t length) {
  std::string bytes = std::move(buffer);
  const std::string_view text = std::string_view(bytes).substr(offset, length);
  if (auto stray = stray_last_byte(text)) return fail("invalid base64: " + *stray);
  const std::size_t size = decoded_size(text);
  auto decoded = decode_to(text, bytes.data(), best_decoder());
  if (!decoded) return fail("invalid base64: " + decoded.error());
  bytes.resize(size);
  release_unused(bytes);
  return bytes;
}

}  // namespace corvane
