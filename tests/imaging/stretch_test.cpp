/*
 * Checks StretchHalftone, which gives each target pixel the average of the source area it covers.
 * Most pictures are one row of greys, so the expected values can be worked out by hand.
 */
#include "platform/imaging/stretch.h"

#include <gtest/gtest.h>

namespace {

imaging::Image row(std::initializer_list<uint8_t> greys) {
  imaging::Image image = imaging::Image::filled(static_cast<int>(greys.size()), 1, 0, 0, 0);
  int x = 0;
  for (uint8_t g : greys) {
    uint8_t* p = image.pixel(x++, 0);
    p[0] = p[1] = p[2] = g;
  }
  return image;
}

// Reads the red channel only, row by row; that is enough because row() sets all three alike.
std::vector<int> greys(const imaging::Image& image) {
  std::vector<int> out;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) out.push_back(image.pixel(x, y)[0]);
  return out;
}

TEST(Stretch, AveragesTheAreaEachPixelCovers) {
  struct Case {
    const char* name;
    imaging::Image source;
    imaging::SourceRect area;
    int width;
    int height;
    std::vector<int> expected;
  };
  // Halved: (0 + 255) / 2 = 127.5, rounded to 128. Fractional edges: each target pixel covers 1.5
  // source pixels, so the first is (0 + 90 * 0.5) / 1.5 = 30 and the second (90 * 0.5 + 180) / 1.5
  // = 150.
  const Case cases[] = {
      {"same size", row({10, 20, 30}), {0, 0, 3, 1}, 3, 1, {10, 20, 30}},
      {"halved", row({0, 255, 100, 200}), {0, 0, 4, 1}, 2, 1, {128, 150}},
      // A one-pixel line survives shrinking as grey instead of vanishing.
      {"thin line kept", row({0, 0, 255, 0, 0, 0}), {0, 0, 6, 1}, 2, 1, {85, 0}},
      {"fractional edges", row({0, 90, 180}), {0, 0, 3, 1}, 2, 1, {30, 150}},
      {"enlarged", row({0, 255}), {0, 0, 2, 1}, 4, 1, {0, 0, 255, 255}},
      {"one column of the source", row({7, 8, 9}), {1, 0, 1, 1}, 2, 2, {8, 8, 8, 8}},
      {"area clipped to the picture", row({7, 8, 9}), {2, 0, 5, 3}, 1, 1, {9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    imaging::Image out = imaging::StretchHalftone(c.source, c.area, c.width, c.height);
    ASSERT_EQ(out.width, c.width);
    ASSERT_EQ(out.height, c.height);
    EXPECT_EQ(greys(out), c.expected);
    EXPECT_EQ(out.pixel(0, 0)[3], 255);
  }
}

TEST(Stretch, NothingToStretchGivesNothing) {
  const imaging::Image source = row({1, 2});
  EXPECT_TRUE(imaging::StretchHalftone(imaging::Image{}, 4, 4).empty());
  EXPECT_TRUE(imaging::StretchHalftone(source, 0, 4).empty());
  // The area starts at column 5 of a picture 2 wide, so nothing is left after clipping.
  EXPECT_TRUE(imaging::StretchHalftone(source, imaging::SourceRect{5, 0, 2, 1}, 4, 4).empty());
  EXPECT_TRUE(imaging::StretchHalftone(source, imaging::SourceRect{0, 0, 0, 1}, 4, 4).empty());
}

TEST(Stretch, TallPictureIntoAWideRectangle) {
  imaging::Image source = imaging::Image::filled(2, 6, 255, 255, 255);
  for (int x = 0; x < 2; ++x) source.pixel(x, 5)[0] = 0;  // the bottom row has no red
  imaging::Image out = imaging::StretchHalftone(source, 6, 2);
  EXPECT_EQ(out.pixel(0, 0)[0], 255);
  // Each target row covers three source rows; the lower one averages 255, 255 and 0 to 170.
  EXPECT_EQ(out.pixel(5, 1)[0], 170);
}

}  // namespace
