/*
 * Scales part of an image by averaging areas, one axis at a time. The rectangle is first clipped
 * to the source. coverage then turns each axis into source ranges with weights, and
 * StretchHalftone applies the column ranges to each source row in use and the row ranges to that
 * result. Values stay unrounded in between and become bytes once, at the end.
 */
#include "platform/imaging/stretch.h"

#include <algorithm>
#include <cmath>

namespace imaging {
namespace {

// For each destination index, the source indices it covers and how much of each (weights sum to 1).
struct Span {
  int first = 0;
  std::vector<double> weights;
};

// Index i covers the source from i * scale to (i + 1) * scale, and each pixel weighs as much as it
// overlaps that stretch. With 3 pixels into 2, scale is 1.5: index 0 takes 2/3 of pixel 0 and 1/3
// of pixel 1. Both lengths must be above 0, which the caller checks.
std::vector<Span> coverage(int sourceStart, int sourceLength, int length) {
  std::vector<Span> spans(static_cast<size_t>(length));
  const double scale = static_cast<double>(sourceLength) / length;
  for (int i = 0; i < length; ++i) {
    double from = i * scale;
    double to = (i + 1) * scale;
    Span& span = spans[static_cast<size_t>(i)];
    span.first = sourceStart + static_cast<int>(std::floor(from));
    // Floating-point error may push ceil(to) one too far; the min keeps the last index inside the
    // source.
    const int last = std::min(sourceLength - 1, static_cast<int>(std::ceil(to)) - 1);
    for (int s = static_cast<int>(std::floor(from)); s <= last; ++s) {
      const double part = std::min<double>(to, s + 1) - std::max<double>(from, s);
      span.weights.push_back(part / scale);
    }
  }
  return spans;
}

}  // namespace

Image StretchHalftone(const Image& source, SourceRect area, int width, int height) {
  Image out;
  if (source.empty() || width <= 0 || height <= 0) return out;
  // A rectangle at x -5 with width 20 is clipped to columns 0 to 14, and those 15 then fill the
  // whole destination width.
  const int left = std::max(area.x, 0);
  const int top = std::max(area.y, 0);
  const int right = std::min<long>(static_cast<long>(area.x) + area.width, source.width);
  const int bottom = std::min<long>(static_cast<long>(area.y) + area.height, source.height);
  if (right <= left || bottom <= top) return out;
  const std::vector<Span> columns = coverage(left, right - left, width);
  const std::vector<Span> rows = coverage(top, bottom - top, height);

  // Columns first into a float buffer of the source rows in use, then rows.
  const int usedRows = bottom - top;
  std::vector<double> across(static_cast<size_t>(usedRows) * width * 4);
  for (int y = 0; y < usedRows; ++y) {
    for (int x = 0; x < width; ++x) {
      const Span& span = columns[static_cast<size_t>(x)];
      double sum[4] = {0, 0, 0, 0};
      for (size_t k = 0; k < span.weights.size(); ++k) {
        const uint8_t* p = source.pixel(span.first + static_cast<int>(k), top + y);
        for (int c = 0; c < 4; ++c) sum[c] += p[c] * span.weights[k];
      }
      std::copy(sum, sum + 4, &across[(static_cast<size_t>(y) * width + x) * 4]);
    }
  }
  out.width = width;
  out.height = height;
  out.rgba.resize(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    const Span& span = rows[static_cast<size_t>(y)];
    for (int x = 0; x < width; ++x) {
      double sum[4] = {0, 0, 0, 0};
      for (size_t k = 0; k < span.weights.size(); ++k) {
        // span.first counts from the top of the image, the buffer from the top of the clip, hence
        // the subtraction.
        const double* p = &across[((static_cast<size_t>(span.first - top) + k) * width + x) * 4];
        for (int c = 0; c < 4; ++c) sum[c] += p[c] * span.weights[k];
      }
      uint8_t* q = out.pixel(x, y);
      for (int c = 0; c < 4; ++c) q[c] = static_cast<uint8_t>(std::clamp(std::lround(sum[c]), 0L, 255L));
    }
  }
  return out;
}

}  // namespace imaging
