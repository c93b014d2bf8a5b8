#pragma once
/*
 * A decoded picture: 8-bit RGBA pixels, top row first, rows packed without padding. Every codec of
 * this library decodes into it and encodes from it.
 *
 * Promises: width and height are above 0 for an image that holds pixels, and rgba holds exactly
 * width * height * 4 bytes; an empty Image (0 x 0) stands for "nothing loaded".
 * Does not: keep colour profiles, resolutions or a palette (palette pictures are expanded).
 */
#include <cstddef>
#include <cstdint>
#include <vector>

namespace imaging {

// Pictures above this many pixels are refused before any row is decoded (a 16k x 16k scan fits).
constexpr uint64_t kMaxPicturePixels = uint64_t{1} << 28;

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;

  bool empty() const { return width <= 0 || height <= 0; }
  uint8_t* pixel(int x, int y) { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
  const uint8_t* pixel(int x, int y) const { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }

  // An opaque picture of one colour; empty for a size not above 0.
  static Image filled(int width, int height, uint8_t r, uint8_t g, uint8_t b);
};

}  // namespace imaging
