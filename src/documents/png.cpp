// PNG in the agent, through libspng, row by row: only the black-and-white page is ever held whole.
#include <spng.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "documents/documents.hpp"
#include "documents/raster.hpp"

namespace corvane {
namespace {

// The most that one chunk may hold, and all of the chunks the decoder keeps (text, ICC profiles...):
// image data comes in chunks far smaller, and the rest is of no use to a label.
constexpr std::size_t PNG_CHUNK_LIMIT = 16 * 1024 * 1024;
constexpr std::size_t PNG_CHUNK_CACHE_LIMIT = 16 * 1024 * 1024;

struct ContextFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

std::string broken(int code) { return std::string("the PNG is broken: ") + spng_strerror(code); }

// Adam7: the first column and the step between columns of each pass.
constexpr std::uint32_t PASS_X0[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr std::uint32_t PASS_DX[7] = {8, 8, 4, 4, 2, 2, 1};

}  // namespace

namespace raster {

std::string size_text(std::uint64_t width, std::uint64_t height, const char* unit) {
  return std::to_string(width) + " × " + std::to_string(height) + " " + unit + " (at most " +
         std::to_string(MAX_PAGE_SIDE) + " on a side and " + std::to_string(MAX_PAGE_DOTS) + " in all)";
}

Bitmap blank_page(std::uint32_t width, std::uint32_t height) {
  Bitmap page;
  page.width = width;
  page.height = height;
  page.bits.assign(page.row_bytes() * height, 0);
  return page;
}

}  // namespace raster

result<Bitmap> read_png(std::string_view bytes) {
  std::unique_ptr<spng_ctx, ContextFree> ctx(spng_ctx_new(0));
  if (!ctx) return fail("the PNG could not be read: out of memory");
  // The bounds go in before the decoder sees the first byte.
  spng_set_image_limits(ctx.get(), MAX_PAGE_SIDE, MAX_PAGE_SIDE);
  spng_set_chunk_limits(ctx.get(), PNG_CHUNK_LIMIT, PNG_CHUNK_CACHE_LIMIT);
  spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_DISCARD);
  if (int err = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size())) return fail(broken(err));

  spng_ihdr ihdr{};
  if (int err = spng_get_ihdr(ctx.get(), &ihdr)) {
    if (err == SPNG_EUSER_WIDTH || err == SPNG_EUSER_HEIGHT || err == SPNG_EWIDTH || err == SPNG_EHEIGHT) {
      // The header is read all the same: its size is worth telling.
      return fail("the PNG is too large: it declares more than " + std::to_string(MAX_PAGE_SIDE) +
                  " pixels on a side (at most " + std::to_string(MAX_PAGE_SIDE) + " on a side and " +
                  std::to_string(MAX_PAGE_DOTS) + " in all)");
    }
    return fail(broken(err));
  }
  if (!raster::within_bounds(ihdr.width, ihdr.height)) {
    return fail("the PNG is too large: " + raster::size_text(ihdr.width, ihdr.height, "pixels"));
  }
  // Gray images of up to 8 bits without a transparent shade come as one byte a pixel: the common
  // label PNG costs a quarter of the decoding and of the thresholding.
  spng_trns trns{};
  const bool plain_gray = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE && ihdr.bit_depth <= 8 &&
                          spng_get_trns(ctx.get(), &trns) != 0;
  const int format = plain_gray ? SPNG_FMT_G8 : SPNG_FMT_RGBA8;
  if (int err = spng_decode_image(ctx.get(), nullptr, 0, format, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE)) {
    return fail(broken(err));
  }

  Bitmap page = raster::blank_page(ihdr.width, ihdr.height);
  const std::size_t row_bytes = page.row_bytes();
  std::vector<std::uint8_t> row(static_cast<std::size_t>(ihdr.width) * (plain_gray ? 1 : 4));
  const bool interlaced = ihdr.interlace_method != SPNG_INTERLACE_NONE;
  auto prints = [&row, plain_gray](std::uint32_t x) {
    if (plain_gray) return raster::prints(row[x]);
    const std::uint8_t* px = row.data() + static_cast<std::size_t>(x) * 4;
    return raster::prints(px[0], px[1], px[2], px[3]);
  };
  for (;;) {
    spng_row_info info{};
    int err = spng_get_row_info(ctx.get(), &info);
    if (err == SPNG_EOI) break;
    if (err) return fail(broken(err));
    err = spng_decode_row(ctx.get(), row.data(), row.size());
    if (err != 0 && err != SPNG_EOI) return fail(broken(err));
    std::uint8_t* out = page.bits.data() + static_cast<std::size_t>(info.row_num) * row_bytes;
    if (!interlaced) {
      for (std::uint32_t x = 0; x < ihdr.width; x += 8) {
        std::uint8_t byte = 0;
        const std::uint32_t end = std::min(ihdr.width, x + 8);
        for (std::uint32_t i = x; i < end; ++i) {
          if (prints(i)) byte = static_cast<std::uint8_t>(byte | (0x80u >> (i - x)));
        }
        out[x / 8] = byte;
      }
    } else {
      // An interlaced pass fills only its own columns of the row.
      const auto pass = static_cast<std::size_t>(info.pass >= 0 && info.pass < 7 ? info.pass : 6);
      for (std::uint32_t x = PASS_X0[pass]; x < ihdr.width; x += PASS_DX[pass]) {
        const auto bit = static_cast<std::uint8_t>(0x80u >> (x % 8));
        out[x / 8] = static_cast<std::uint8_t>(prints(x) ? out[x / 8] | bit : out[x / 8] & ~bit);
      }
    }
    if (err == SPNG_EOI) break;
  }
  return page;
}

}  // namespace corvane
