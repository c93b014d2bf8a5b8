#pragma once
/*
 * The halftone stretch: a source rectangle scaled to a destination size by averaging the source area
 * each destination pixel covers (a box filter with fractional edges), so shrinking keeps thin lines as
 * grey instead of dropping them, and enlarging repeats pixels smoothly.
 *
 * Promises: the result is exactly width x height; a source rectangle is clipped to the image; an empty
 * source, an empty clip or a size not above 0 gives an empty Image. Same size gives the same pixels.
 * Does not: dither, or keep the aspect ratio (the caller picks the rectangle).
 */
#include "platform/imaging/image.h"

namespace imaging {

struct SourceRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

Image StretchHalftone(const Image& source, SourceRect area, int width, int height);
inline Image StretchHalftone(const Image& source, int width, int height) {
  return StretchHalftone(source, SourceRect{0, 0, source.width, source.height}, width, height);
}

}  // namespace imaging
