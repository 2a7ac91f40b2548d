#pragma once
// Inside the documents folder: the black-and-white threshold both readers share, and the size bounds' text.
#include <cstdint>
#include <string>

#include "documents/documents.hpp"

namespace corvane::raster {

// A dot prints where the luminance, laid over white by its alpha, is below half: a gray value, or
// an RGBA pixel (compared without a division: floor(v / 255) < 128 exactly when v < 128 * 255).
constexpr bool prints(std::uint32_t gray) { return gray < 128; }
constexpr bool prints(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
  const std::uint32_t y = (77 * r + 150 * g + 29 * b) >> 8;
  return y * a + 255 * (255 - a) < 128 * 255;
}
static_assert(prints(0x7e, 0x7e, 0x7e, 255) && !prints(0x81, 0x81, 0x81, 255) && !prints(0, 0, 0, 0x70) &&
              prints(0, 0, 0, 0x90));

// Whether a page of this size is within MAX_PAGE_SIDE and MAX_PAGE_DOTS.
constexpr bool within_bounds(std::uint64_t width, std::uint64_t height) {
  return width > 0 && height > 0 && width <= MAX_PAGE_SIDE && height <= MAX_PAGE_SIDE &&
         width * height <= MAX_PAGE_DOTS;
}

// "<w> × <h> dots (at most 20000 on a side and 40000000 in all)"
std::string size_text(std::uint64_t width, std::uint64_t height, const char* unit);

// An empty page of this size, all white.
Bitmap blank_page(std::uint32_t width, std::uint32_t height);

}  // namespace corvane::raster
