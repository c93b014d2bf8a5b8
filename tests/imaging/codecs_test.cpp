/*
 * Runs small generated pictures through the PNG, JPEG and BMP code and back. The type is told from
 * the first bytes, so DecodePicture takes all three formats without a hint. PNG and BMP must
 * return the exact pixels, JPEG only close ones, and damaged input an empty picture with a reason.
 * The last test does the same through files and checks which paths are accepted.
 */
#include "platform/imaging/codecs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/imaging/bmp.h"

namespace {

// A picture with smooth gradients and one hard edge, as a scan has.
imaging::Image sample(int width, int height) {
  imaging::Image image = imaging::Image::filled(width, height, 0, 0, 0);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = image.pixel(x, y);
      // Runs from 0 at the left edge to 255 at the right. Width and height must be at least 2, or
      // this and the next line divide by zero.
      p[0] = static_cast<uint8_t>(x * 255 / (width - 1));
      p[1] = static_cast<uint8_t>(y * 255 / (height - 1));
      p[2] = x < width / 2 ? 40 : 200;
    }
  return image;
}

TEST(Codecs, TypeComesFromTheFirstBytes) {
  struct Case {
    std::vector<uint8_t> bytes;
    imaging::PictureType type;
  };
  // The whole 8-byte PNG signature is needed: its first four bytes alone are Unknown, and so is
  // empty input.
  const Case cases[] = {
      {{'B', 'M', 0}, imaging::PictureType::Bmp},
      {{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, imaging::PictureType::Png},
      {{0xFF, 0xD8, 0xFF, 0xE0}, imaging::PictureType::Jpeg},
      {{0x89, 'P', 'N', 'G'}, imaging::PictureType::Unknown},
      {{'G', 'I', 'F', '8'}, imaging::PictureType::Unknown},
      {{}, imaging::PictureType::Unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(imaging::SniffPictureType(c.bytes), c.type);
}

TEST(Codecs, PngAndBmpRoundTripsAreExact) {
  // The odd width matters for BMP: 33 * 3 = 99 bytes are padded to 100, and the padding must not
  // reach the pixels.
  const imaging::Image image = sample(33, 17);
  auto png = imaging::EncodePng(image);
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(imaging::DecodePicture(*png).rgba, image.rgba);
  auto bmp = imaging::EncodeBmp(imaging::DibFromImage(image));
  ASSERT_TRUE(bmp.has_value());
  EXPECT_EQ(imaging::DecodePicture(*bmp).rgba, image.rgba);
}

TEST(Codecs, JpegRoundTripStaysClose) {
  const imaging::Image image = sample(64, 48);
  auto jpeg = imaging::EncodeJpeg(image);
  ASSERT_TRUE(jpeg.has_value());
  const imaging::Image back = imaging::DecodePicture(*jpeg);
  // Both sizes must match before the loop below indexes the two buffers together.
  ASSERT_EQ(back.width, 64);
  ASSERT_EQ(back.height, 48);
  long total = 0;
  int worst = 0;
  for (size_t i = 0; i < image.rgba.size(); ++i) {
    const int diff = std::abs(image.rgba[i] - back.rgba[i]);
    total += diff;
    worst = std::max(worst, diff);
  }
  // The mean runs over every byte of every pixel, so a few large errors at the edge are allowed
  // but a general shift is not.
  EXPECT_LT(static_cast<double>(total) / image.rgba.size(), 3.0);
  EXPECT_LT(worst, 64);  // at the hard edge only
  // A lower quality is a smaller file.
  EXPECT_LT(imaging::EncodeJpeg(image, 20)->size(), jpeg->size());
}

TEST(Codecs, DamagedPicturesGiveNothing) {
  auto png = *imaging::EncodePng(sample(16, 16));
  auto jpeg = *imaging::EncodeJpeg(sample(64, 64));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  auto corruptPng = png;
  // Flips all bits of one byte in the middle, which leaves the signature and the length as they
  // were.
  corruptPng[png.size() / 2] ^= 0xFF;
  const Case cases[] = {
      {"truncated PNG", {png.begin(), png.begin() + static_cast<long>(png.size() / 2)}},
      {"corrupt PNG", corruptPng},
      {"truncated JPEG", {jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2)}},
      {"JPEG header only", {jpeg.begin(), jpeg.begin() + 20}},
      {"unknown", {'G', 'I', 'F', '8', '9', 'a'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    // Failure shows as an empty picture, not as an exception, and the reason must be filled in.
    EXPECT_TRUE(imaging::DecodePicture(c.bytes, &why).empty());
    EXPECT_FALSE(why.empty());
  }
}

TEST(Codecs, FilesByPath) {
  const auto folder = std::filesystem::temp_directory_path() / ("codecs_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const imaging::Image image = sample(20, 10);
  EXPECT_TRUE(imaging::SaveJpeg(folder / "a.jpg", image));
  EXPECT_TRUE(imaging::SavePng(folder / "a.png", image));
  EXPECT_TRUE(imaging::SaveBmp(folder / "a.bmp", image));
  for (const char* name : {"a.jpg", "a.png", "a.bmp"})
    EXPECT_EQ(imaging::LoadPicture(folder / name).width, 20);
  std::string why;
  EXPECT_TRUE(imaging::LoadPicture(folder / "none.png", &why).empty());
  EXPECT_FALSE(why.empty());
  // An empty picture is refused, and the refusal must not leave an empty file behind.
  EXPECT_FALSE(imaging::SaveJpeg(folder / "x.jpg", imaging::Image{}));
  EXPECT_FALSE(std::filesystem::exists(folder / "x.jpg"));
  std::filesystem::remove_all(folder);

  // A plain absolute path comes back unchanged. An empty path gives nothing, and so does a drive
  // path that climbs with "..".
  EXPECT_EQ(imaging::PicturePath("/tmp/x.png"), std::filesystem::path("/tmp/x.png"));
  EXPECT_FALSE(imaging::PicturePath("").has_value());
  EXPECT_FALSE(imaging::PicturePath("C:\\..\\etc\\passwd").has_value());
}

}  // namespace
