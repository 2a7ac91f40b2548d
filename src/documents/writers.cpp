// The label writers: a page as ZPL (^GFA, Z64) or EPL (GW).
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "documents/documents.hpp"

namespace corvane {
namespace {

constexpr std::string_view BASE64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void append_base64(std::string& out, const unsigned char* data, std::size_t size) {
  out.reserve(out.size() + (size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += BASE64_ALPHABET[(v >> 18) & 63];
    out += BASE64_ALPHABET[(v >> 12) & 63];
    out += BASE64_ALPHABET[(v >> 6) & 63];
    out += BASE64_ALPHABET[v & 63];
  }
  if (size - i == 1) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    out += BASE64_ALPHABET[(v >> 18) & 63];
    out += BASE64_ALPHABET[(v >> 12) & 63];
    out += "==";
  } else if (size - i == 2) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += BASE64_ALPHABET[(v >> 18) & 63];
    out += BASE64_ALPHABET[(v >> 12) & 63];
    out += BASE64_ALPHABET[(v >> 6) & 63];
    out += '=';
  }
}

// The bitmap's bytes through zlib. Fast over small: a label's bitmap is mostly runs of white, which
// the fastest level packs nearly as well, and a printer's link carries it in milliseconds either way.
std::string deflate_bits(const std::vector<std::uint8_t>& bits) {
  uLongf size = compressBound(static_cast<uLong>(bits.size()));
  std::string packed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size, bits.data(), static_cast<uLong>(bits.size()),
                Z_BEST_SPEED) != Z_OK) {
    // Only a lack of memory fails here, which ends the process on every other allocation too.
    std::abort();
  }
  packed.resize(size);
  return packed;
}

}  // namespace

std::uint16_t crc16_xmodem(std::string_view bytes) {
  std::uint16_t crc = 0;
  for (unsigned char c : bytes) {
    crc = static_cast<std::uint16_t>(crc ^ (c << 8));
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

std::string zpl_label(const Bitmap& page) {
  const std::size_t total = page.bits.size();
  const std::string packed = deflate_bits(page.bits);
  std::string encoded;
  append_base64(encoded, reinterpret_cast<const unsigned char*>(packed.data()), packed.size());
  char crc[8];
  std::snprintf(crc, sizeof crc, "%04X", crc16_xmodem(encoded));
  std::string out;
  out.reserve(encoded.size() + 96);
  out += "^XA^PW" + std::to_string(page.width) + "^LL" + std::to_string(page.height) + "^FO0,0^GFA,";
  out += std::to_string(total) + "," + std::to_string(total) + "," + std::to_string(page.row_bytes()) + ",:Z64:";
  out += encoded;
  out += ':';
  out += crc;
  out += "^FS^XZ";
  return out;
}

std::string epl_label(const Bitmap& page) {
  std::string out = "N\r\nq" + std::to_string(page.width) + "\r\nGW0,0," + std::to_string(page.row_bytes()) + "," +
                    std::to_string(page.height) + ",";
  const std::size_t start = out.size();
  out.resize(start + page.bits.size());
  // EPL prints where a bit is 0: the bits turned over, the row's padding then reads white.
  const std::size_t row = page.row_bytes();
  const unsigned pad = static_cast<unsigned>(row * 8 - page.width);
  const auto pad_mask = static_cast<std::uint8_t>((1u << pad) - 1);
  for (std::size_t i = 0; i < page.bits.size(); ++i) {
    auto b = static_cast<std::uint8_t>(~page.bits[i]);
    if ((i + 1) % row == 0) b = static_cast<std::uint8_t>(b | pad_mask);
    out[start + i] = static_cast<char>(b);
  }
  out += "\r\nP1\r\n";
  return out;
}

}  // namespace corvane
