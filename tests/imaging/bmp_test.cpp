/*
 * Checks the BMP code in memory and on disk. Headers go through CheckDibHeader, which gives the
 * row, table and total sizes or a reason for refusal; pictures go through EncodeBmp and DecodeBmp
 * and are compared with files spelled out byte by byte. The disk tests share a fixture that gives
 * each test a folder of its own, so a listing of that folder shows whatever a save has left
 * behind. They cover saves that succeed, saves refused before or at creation, and a write that
 * fails half way.
 */
#include "platform/imaging/bmp.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>

#include "platform/imaging/codecs.h"

namespace {

// Builds a 40-byte header with one plane and no compression. A negative height means the top row
// is stored first. The image size stays 0 unless a test sets it, and a colorsUsed of 0 stands for
// the full table of the bit depth.
BITMAPINFOHEADER header(LONG width, LONG height, WORD bits, DWORD colorsUsed = 0) {
  return BITMAPINFOHEADER{40, width, height, 1, bits, BI_RGB, 0, 0, 0, colorsUsed, 0};
}

TEST(DibHeader, AcceptsOnlyWhatTheSystemReads) {
  struct Case {
    const char* name;
    BITMAPINFOHEADER header;
    // Bytes that must hold the header, the colour table and the rows together.
    uint64_t available;
    bool accepted;
    uint64_t rowBytes;
    uint64_t tableBytes;
  };
  BITMAPINFOHEADER compressed = header(4, 4, 8);
  // Anything but BI_RGB must be refused, even when the sizes would fit.
  compressed.biCompression = 1;
  BITMAPINFOHEADER twoPlanes = header(4, 4, 8);
  twoPlanes.biPlanes = 2;
  BITMAPINFOHEADER shortHeader = header(4, 4, 8);
  // The other fields are valid here, so the refusal can only come from the stated size being below
  // 40.
  shortHeader.biSize = 12;
  // Rows are rounded up to 4 bytes: 9 pixels of 1 bit need 2 bytes and take 4, 9 of 4 bits need 5
  // and take 8, 3 of 24 bits need 9 and take 12. Tables take 4 bytes a colour, so 8 bits without a
  // count give 256 * 4 = 1024 and with 3 colours used 12.
  const Case cases[] = {
      {"1 bit", header(9, 2, 1), 1000, true, 4, 8},
      {"4 bits", header(9, 2, 4), 1000, true, 8, 64},
      {"8 bits", header(3, 2, 8), 2000, true, 4, 1024},
      {"24 bits", header(3, 2, 24), 1000, true, 12, 0},
      {"8 bits, 3 colours used", header(3, 2, 8, 3), 1000, true, 4, 12},
      {"top-down", header(3, -2, 24), 1000, true, 12, 0},
      {"16 bits", header(3, 2, 16), 1000, false, 0, 0},
      {"32 bits", header(3, 2, 32), 1000, false, 0, 0},
      {"no width", header(0, 2, 24), 1000, false, 0, 0},
      {"negative width", header(-3, 2, 24), 1000, false, 0, 0},
      {"no height", header(3, 0, 24), 1000, false, 0, 0},
      {"more colours than 4 bits hold", header(3, 2, 4, 17), 1000, false, 0, 0},
      {"colours with 24 bits", header(3, 2, 24, 1), 1000, true, 12, 4},
      {"compressed", compressed, 2000, false, 0, 0},
      {"two planes", twoPlanes, 2000, true, 4, 1024},
      {"short header", shortHeader, 2000, false, 0, 0},
      // 2^31 x 2^31 pixels of 24 bits: far beyond 32 bits, exact in 64.
      {"huge", header(0x7FFFFFFF, INT32_MIN, 24), UINT64_MAX, true, 0x180000000ull, 0},
      {"huge for its handle", header(0x7FFFFFFF, INT32_MIN, 24), 1u << 30, false, 0, 0},
      {"one byte short", header(3, 2, 24), 40 + 24 - 1, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    auto layout = imaging::CheckDibHeader(c.header, c.available, &why);
    // Has to stop the test on a mismatch, since the lines below read through the optional.
    ASSERT_EQ(layout.has_value(), c.accepted) << why;
    if (!c.accepted) {
      EXPECT_FALSE(why.empty());
      continue;
    }
    EXPECT_EQ(layout->rowBytes, c.rowBytes);
    EXPECT_EQ(layout->tableBytes, c.tableBytes);
    // For 3 x 2 pixels of 24 bits this is 40 + 0 + 12 * 2 = 64, which is why 63 available bytes
    // are one too few in the last case.
    EXPECT_EQ(layout->totalBytes(), 40 + c.tableBytes + layout->rowBytes * layout->rows);
  }
}

// The files below are written out byte by byte from the format's layout.
TEST(BmpFile, EncodedBytesAreExact) {
  struct Case {
    const char* name;
    imaging::Dib dib;
    std::vector<uint8_t> file;
  };
  imaging::Dib rgb;
  rgb.header = header(2, 2, 24);
  // Two rows of 8 bytes, each 6 bytes of pixels and 2 of padding. The encoder writes the field as
  // it stands: 16 here, and 0 for the two pictures below that leave it unset.
  rgb.header.biSizeImage = 16;
  // 2835 is 0x0B13 and appears in the file low byte first, as 0x13, 0x0B.
  rgb.header.biXPelsPerMeter = 2835;
  rgb.bits = {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0,   // bottom row: red, white
              0xFF, 0x00, 0x00, 0x00, 0xFF, 0x00, 0, 0};  // top row: blue, green
  imaging::Dib mono;
  mono.header = header(3, 1, 1);
  mono.colors = {{0, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0}};
  // 0xA0 is 1010 0000 in binary. The highest bit is the leftmost pixel, so the three pixels are 1,
  // 0, 1.
  mono.bits = {0xA0, 0, 0, 0};
  // With two colours used, the table has 2 entries and not 256, so the pixels begin at 14 + 40 + 8
  // = 62. The pixel value 1 picks the second entry.
  imaging::Dib fewColours;
  fewColours.header = header(1, 1, 8, 2);
  fewColours.header.biClrImportant = 2;
  fewColours.colors = {{1, 2, 3, 0}, {4, 5, 6, 0}};
  fewColours.bits = {1, 0, 0, 0};
  // Bytes 2 to 5 hold the file size and bytes 10 to 13 the offset of the pixels. For the 24-bit
  // picture there is no table: the offset is 14 + 40 = 54 and the size 54 + 16 = 70.
  const Case cases[] = {
      {"24 bits, 2 x 2", rgb, {'B',  'M',  70,   0,    0, 0, 0,    0,    0,    0,    54,   0,    0,    0,
                               40,   0,    0,    0,    2, 0, 0,    0,    2,    0,    0,    0,    1,    0,
                               24,   0,    0,    0,    0, 0, 16,   0,    0,    0,    0x13, 0x0B, 0,    0,
                               0,    0,    0,    0,    0, 0, 0,    0,    0,    0,    0,    0,    0x00, 0x00,
                               0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0xFF, 0x00, 0x00, 0x00, 0xFF, 0x00, 0,    0}},
      {"1 bit with its two colours",
       mono,
       {'B', 'M', 66, 0, 0, 0, 0, 0, 0, 0, 62, 0, 0, 0, 40,   0,    0,    0, 3,    0, 0, 0,
        1,   0,   0,  0, 1, 0, 1, 0, 0, 0, 0,  0, 0, 0, 0,    0,    0,    0, 0,    0, 0, 0,
        0,   0,   0,  0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0xA0, 0, 0, 0}},
      {"8 bits, two colours used", fewColours, {'B', 'M', 66, 0, 0, 0, 0, 0, 0, 0, 62, 0, 0, 0, 40, 0, 0,
                                                0,   1,   0,  0, 0, 1, 0, 0, 0, 1, 0,  8, 0, 0, 0,  0, 0,
                                                0,   0,   0,  0, 0, 0, 0, 0, 0, 0, 0,  0, 2, 0, 0,  0, 2,
                                                0,   0,   0,  1, 2, 3, 0, 4, 5, 6, 0,  1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = imaging::EncodeBmp(c.dib);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(*encoded, c.file);
    auto decoded = imaging::DecodeBmp(c.file);
    ASSERT_TRUE(decoded.has_value());
    // Encoding the decoded picture again compares header, table and pixels at once; an empty
    // result would be unequal too.
    EXPECT_EQ(imaging::EncodeBmp(*decoded), c.file);
  }
}

TEST(BmpFile, PixelsOfPaletteAndTopDownPictures) {
  imaging::Dib mono;
  mono.header = header(3, -2, 1);
  mono.colors = {{0, 0, 0, 0}, {0x30, 0x20, 0x10, 0}};
  // The top row is 1, 0, 1 and the row below, 0x40, is 0, 1, 0. Rows read in the wrong order would
  // swap the results for pixels (1, 0) and (1, 1).
  mono.bits = {0xA0, 0, 0, 0, 0x40, 0, 0, 0};
  imaging::Image image = imaging::ImageFromDib(mono);
  ASSERT_EQ(image.width, 3);
  ASSERT_EQ(image.height, 2);
  // Top-down: the first stored row is the top one. Bit set: colour 1 (red 0x10, blue 0x30).
  EXPECT_EQ(image.pixel(0, 0)[0], 0x10);
  // The table stores blue, green, red, while a pixel of an Image starts with red.
  EXPECT_EQ(image.pixel(0, 0)[2], 0x30);
  EXPECT_EQ(image.pixel(1, 0)[0], 0);
  EXPECT_EQ(image.pixel(1, 1)[0], 0x10);
  EXPECT_EQ(image.pixel(2, 1)[0], 0);
}

TEST(BmpFile, DamagedFilesAreRefused) {
  imaging::Dib dib;
  dib.header = header(2, 2, 24);
  dib.bits.assign(16, 7);
  // 54 bytes of headers and 16 of rows make 70 bytes. Each damaged file below differs from this
  // one in a single respect.
  const std::vector<uint8_t> good = *imaging::EncodeBmp(dib);
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
  };
  const std::vector<uint8_t> truncated(good.begin(), good.end() - 1);
  auto badOffset = good;
  // Low byte of the pixel offset, 54 in the good file; 200 lies beyond its 70 bytes.
  badOffset[10] = 200;
  auto offsetIntoHeader = good;
  // 20 lies inside the info header, which covers bytes 14 to 53.
  offsetIntoHeader[10] = 20;
  auto badSignature = good;
  badSignature[1] = 'A';
  auto badDepth = good;
  // The bit depth is 14 bytes into the info header, which itself follows the 14-byte file header.
  badDepth[14 + 14] = 32;
  const Case cases[] = {{"truncated rows", truncated},
                        {"offset past the end", badOffset},
                        {"offset into the header", offsetIntoHeader},
                        {"signature", badSignature},
                        {"bit depth", badDepth},
                        {"header only", {good.begin(), good.begin() + 20}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    EXPECT_FALSE(imaging::DecodeBmp(c.file, &why).has_value());
    EXPECT_FALSE(why.empty());
  }
  imaging::Dib shortRows = dib;
  // 15 bytes where the header calls for 16: the encoder must refuse instead of reading past the
  // end.
  shortRows.bits.pop_back();
  EXPECT_FALSE(imaging::EncodeBmp(shortRows).has_value());
  imaging::Dib missingTable;
  // 8 bits without a colour count call for 256 entries, and the table is empty.
  missingTable.header = header(1, 1, 8);
  missingTable.bits.assign(4, 0);
  EXPECT_FALSE(imaging::EncodeBmp(missingTable).has_value());
}

class BmpWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs and tests that overlap out of each other's
    // folder.
    folder = std::filesystem::temp_directory_path() /
             ("bmp_write_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder);
    dib.header = header(64, 64, 24);
    // A row of 64 * 3 = 192 bytes is already a multiple of 4, so no padding is needed.
    dib.bits.assign(64 * 64 * 3, 0x55);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  // Directory order is unspecified, so comparing the result with a fixed list works only while one
  // file is expected.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      out.push_back(entry.path().filename());
    return out;
  }

  std::filesystem::path folder;
  imaging::Dib dib;
};

TEST_F(BmpWriteTest, SavedFileReadsBackAndFailuresLeaveNothing) {
  ASSERT_TRUE(imaging::SaveBmpFile(folder / "scan.bmp", dib));
  auto loaded = imaging::LoadBmpFile(folder / "scan.bmp");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->bits, dib.bits);

  imaging::Dib refused = dib;
  // A depth the encoder refuses, so no file may appear under this name.
  refused.header.biBitCount = 32;
  std::string why;
  EXPECT_FALSE(imaging::SaveBmpFile(folder / "refused.bmp", refused, &why));
  // The parent folder does not exist and saving must not create it.
  EXPECT_FALSE(imaging::SaveBmpFile(folder / "missing" / "scan.bmp", dib, &why));
  EXPECT_NE(why.find("cannot create"), std::string::npos);
  // Lists everything in the folder, so a leftover temporary file would show here as well.
  EXPECT_EQ(names(), std::vector<std::string>{"scan.bmp"});
}

// A disk that fills up mid-way: the write error is reported, the earlier file stays as it was and no
// partial file is left.
TEST_F(BmpWriteTest, WriteErrorKeepsTheEarlierFile) {
  imaging::Dib small;
  small.header = header(1, 1, 24);
  small.bits.assign(4, 1);
  ASSERT_TRUE(imaging::SaveBmpFile(folder / "scan.bmp", small));
  const auto before = imaging::ReadWholeFile(folder / "scan.bmp");

  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail with an
  // error that the saving code can report.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit limited = old;
  // Less than the 54 + 12288 bytes of the large picture, so the write fails part way. Only the
  // soft limit is lowered, which lets the process raise it again without privileges.
  limited.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  std::string why;
  const bool saved = imaging::SaveBmpFile(folder / "scan.bmp", dib, &why);
  // The limit and the handler apply to the whole process, so both are put back before any check
  // can fail.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(saved);
  EXPECT_NE(why.find("cannot write"), std::string::npos) << why;
  EXPECT_EQ(imaging::ReadWholeFile(folder / "scan.bmp"), before);
  EXPECT_EQ(names(), std::vector<std::string>{"scan.bmp"});
}

}  // namespace
