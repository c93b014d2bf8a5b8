#include "hubdesk/ui/dib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "hubdesk/ui/picture_names.h"
#include "platform/imaging/bmp.h"
#include "platform/sysroot/scoped_sysroot.h"

namespace {

// With colorsUsed left at 0 the header means the full table of its depth: 2, 16 or 256 entries,
// and none at 24 bits. A negative height means top-down rows.
BITMAPINFOHEADER Header(LONG width, LONG height, WORD bits, DWORD colorsUsed = 0,
                        DWORD compression = BI_RGB) {
  BITMAPINFOHEADER h{};
  h.biSize = 40;
  h.biWidth = width;
  h.biHeight = height;
  h.biPlanes = 1;
  h.biBitCount = bits;
  h.biCompression = compression;
  h.biClrUsed = colorsUsed;
  return h;
}

// Works on its own copy of the header, so it can wrap Header() inside the case table.
BITMAPINFOHEADER WithPlanes(BITMAPINFOHEADER header, WORD planes) {
  header.biPlanes = planes;
  return header;
}

// A handle holding the header followed by `rest` (table and rows as a source lays them out).
HGLOBAL Handle(const BITMAPINFOHEADER& header, const std::vector<uint8_t>& rest, size_t size = 0) {
  // A nonzero size overrides the natural length, which is how a block too short for its header or
  // rows is made. GHND zeroes the block, so whatever rest does not cover reads as 0.
  const size_t total = size != 0 ? size : sizeof header + rest.size();
  HGLOBAL memory = GlobalAlloc(GHND, total);
  auto* bytes = static_cast<uint8_t*>(GlobalLock(memory));
  // A block of 20 bytes receives just the first 20 bytes of the header.
  std::memcpy(bytes, &header, std::min(total, sizeof header));
  // Without this check total - 40 would wrap around for a block shorter than the header, and the
  // copy would run past its end.
  if (total > sizeof header)
    std::memcpy(bytes + sizeof header, rest.data(), std::min(rest.size(), total - 40));
  GlobalUnlock(memory);
  return memory;
}

// A file that cannot be opened gives an empty vector, so a comparison with the expected bytes
// fails.
std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(CDib, RowLengthsAndSizesFollowTheDepth) {
  struct Case {
    LONG width;
    LONG height;
    WORD bits;
    DWORD rowBytes;
    DWORD dibSize;
  };
  // Rows are padded to 4 bytes: 33 pixels at 1 bit need 5 bytes and take 8, 10 pixels at 24 bits
  // need 30 and take 32. The size is the 40-byte header, 4 bytes per table entry and the rows, so
  // 4 bits give 40 + 64 = 104 before the rows.
  for (const Case& c : {Case{33, 2, 1, 8, 48 + 16}, Case{10, 3, 24, 32, 40 + 96}, Case{5, 1, 4, 4, 104 + 4},
                        Case{7, 2, 8, 8, 1064 + 16}}) {
    SCOPED_TRACE(c.bits);
    CDIB dib;
    ASSERT_TRUE(dib.Create(Header(c.width, c.height, c.bits)));
    EXPECT_EQ(dib.GetRowBytes(), c.rowBytes);
    EXPECT_EQ(dib.GetDIBSize(), c.dibSize);
  }
}

TEST(CDib, SourceHeadersAreCheckedBeforeAnythingIsCopied) {
  struct Case {
    const char* what;
    BITMAPINFOHEADER header;
    size_t handleSize;  // 0: header + table + rows exactly
    bool accepted;
  };
  // A row with an explicit size tests the block's length against the header: 64 x 64 at 24 bits
  // needs 12288 bytes of rows and gets 100. The overflow row also sets one, so that no huge block
  // is allocated.
  const std::vector<Case> cases = {
      {"24 bits", Header(4, 2, 24), 0, true},
      {"8 bits, full table", Header(4, 2, 8), 0, true},
      {"24 bits with the colours used", Header(4, 2, 24, 256), 0, true},
      {"planes 0", WithPlanes(Header(4, 2, 24), 0), 0, true},
      {"planes 3", WithPlanes(Header(4, 2, 8), 3), 0, true},
      {"16 bits", Header(4, 2, 16), 0, false},
      {"32 bits", Header(4, 2, 32), 0, false},
      {"compressed", Header(4, 2, 8, 0, 1), 0, false},
      {"width 0", Header(0, 2, 24), 0, false},
      {"negative width", Header(-4, 2, 24), 0, false},
      {"height 0", Header(4, 0, 24), 0, false},
      {"more colours than the depth has", Header(4, 2, 1, 3), 0, false},
      {"rows overflowing 32 bits", Header(0x7FFFFFFF, 0x7FFFFFFF, 24), 4096, false},
      {"handle shorter than the rows", Header(64, 64, 24), 40 + 100, false},
      {"handle shorter than the header", Header(4, 2, 24), 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The unlimited length leaves the verdict to the header alone. A refused header has no layout
    // to size the block by, so 64 bytes are used, enough to hold the header.
    const auto layout = imaging::CheckDibHeader(c.header, UINT64_MAX, nullptr);
    const size_t natural = layout ? static_cast<size_t>(layout->totalBytes()) : 64;
    // Longer than needed, since the count includes the header; Handle() cuts it to the block.
    std::vector<uint8_t> rest(c.handleSize != 0 ? c.handleSize : natural, 0x5A);
    HGLOBAL handle = Handle(c.header, rest, c.handleSize != 0 ? c.handleSize : natural);
    CDIB dib;
    EXPECT_EQ(dib.CreateFromHandle(handle) != FALSE, c.accepted);
    if (!c.accepted) {
      // A refused source leaves the object empty, and an empty picture cannot be saved.
      EXPECT_EQ(dib.GetDIBSize(), 0u);
      EXPECT_FALSE(dib.SaveBMP("C:\\never.bmp"));
    }
    // The block still belongs to the caller, whether it was accepted or refused.
    GlobalFree(handle);
  }
  // Every block has been freed by now, so a count above 0 means CreateFromHandle left one behind.
  EXPECT_EQ(imaging::liveGlobalBlocks(), 0u);
}

TEST(CDib, ColoursUsedAreReadWhereTheyLieAndTopDownRowsAreTurned) {
  // 8 bits, 2 colours used, 2 x 2 pixels, top-down: rows start right after the two entries.
  BITMAPINFOHEADER header = Header(2, -2, 8, 2);
  // The rows start at 40 + 2 * 4 = 48. Assuming a full 256-entry table would place them at 1064,
  // far beyond this 56-byte block.
  const std::vector<uint8_t> rest = {1, 2, 3, 0, 4, 5, 6, 0,  // table: 2 entries
                                     0, 1, 0, 0,              // top row
                                     1, 0, 0, 0};             // bottom row
  HGLOBAL handle = Handle(header, rest);
  CDIB dib;
  ASSERT_TRUE(dib.CreateFromHandle(handle));
  // Freed before the checks, which therefore read the picture's own copy.
  GlobalFree(handle);
  EXPECT_EQ(dib.GetHeight(), 2);
  // Once the rows are turned the height is positive, matching their bottom-up order.
  EXPECT_EQ(dib.GetHeader()->biHeight, 2);
  EXPECT_EQ(dib.GetColorTable()[1].rgbBlue, 4);
  EXPECT_EQ(dib.GetColorTable()[2].rgbBlue, 0);  // the rest of the 256 entries stays empty
  const uint8_t* bits = dib.GetBits();
  EXPECT_EQ(bits[0], 1);  // bottom row first
  EXPECT_EQ(bits[4], 0);
  EXPECT_EQ(bits[5], 1);
}

TEST(CDib, A24BitPictureWithAColourTableKeepsItsRowsAndIsReadBack) {
  tethra::sysroot::ScopedSysroot sysroot;
  // 24 bits, 2 colours used, 1 x 2 pixels: the rows follow the two entries.
  const std::vector<uint8_t> rest = {9, 9, 9, 0, 8, 8, 8, 0,  // table: 2 entries
                                     1, 2, 3, 0,              // bottom row
                                     4, 5, 6, 0};             // top row
  HGLOBAL handle = Handle(Header(1, 2, 24, 2), rest);
  CDIB dib;
  ASSERT_TRUE(dib.CreateFromHandle(handle));
  GlobalFree(handle);
  EXPECT_EQ(dib.GetBits()[0], 1);
  EXPECT_EQ(dib.GetBits()[4], 4);
  ASSERT_TRUE(dib.SaveBMP("C:\\rgb.bmp"));
  const auto saved = imaging::LoadBmpFile(sysroot.path() / "rgb.bmp");
  ASSERT_TRUE(saved.has_value());
  // The table is dropped on saving, so the count must be 0 too, or a reader would skip 8 bytes of
  // pixels as table entries.
  EXPECT_EQ(saved->header.biClrUsed, 0u);
  EXPECT_EQ(saved->bits, std::vector<uint8_t>({1, 2, 3, 0, 4, 5, 6, 0}));
}

TEST(CDib, SaveBmpWritesTheHandMadeFile) {
  tethra::sysroot::ScopedSysroot sysroot;
  // 1 bit, 3 x 2 pixels: a file written by hand from the format's byte table.
  BITMAPINFOHEADER header = Header(3, 2, 1);
  header.biSizeImage = 8;
  // 11811 is 0x2E23, stored low byte first as 0x23, 0x2E in the expected file.
  header.biXPelsPerMeter = 11811;
  const std::vector<uint8_t> rest = {0,    0, 0, 0, 255,  255, 255, 0,  // black, white
                                     0xA0, 0, 0, 0, 0x40, 0,   0,   0};
  HGLOBAL handle = Handle(header, rest);
  CDIB dib;
  ASSERT_TRUE(dib.CreateFromHandle(handle));
  GlobalFree(handle);
  ASSERT_TRUE(dib.SaveBMP("C:\\one.bmp"));
  // The rows start at 14 + 40 + 8 = 62 and the file ends at 62 + 2 * 4 = 70. In the rows 0xA0 is
  // 101, white black white, and 0x40 is 010.
  const std::vector<uint8_t> expected = {
      'B',  'M', 70, 0, 0,    0,    0,   0, 0, 0, 62, 0, 0, 0,  // file header
      40,   0,   0,  0, 3,    0,    0,   0, 2, 0, 0,  0, 1, 0,
      1,    0,   0,  0, 0,    0,  // size, width, height, planes, bits, BI_RGB
      8,    0,   0,  0, 0x23, 0x2E, 0,   0, 0, 0, 0,  0, 0, 0,
      0,    0,   0,  0, 0,    0,              // image size, resolution, colours
      0,    0,   0,  0, 255,  255,  255, 0,   // table
      0xA0, 0,   0,  0, 0x40, 0,    0,   0};  // rows
  EXPECT_EQ(ReadFile(sysroot.path() / "one.bmp"), expected);

  // An 8-bit picture: pixel offset 1078, size 14 + 1064 + rows.
  CDIB grey;
  ASSERT_TRUE(grey.Create(Header(5, 3, 8)));
  ASSERT_TRUE(grey.SaveBMP("C:\\grey.bmp"));
  const std::vector<uint8_t> file = ReadFile(sysroot.path() / "grey.bmp");
  ASSERT_EQ(file.size(), 14u + 1064u + 3u * 8u);
  // The offset is little-endian: 0x36 | 0x04 << 8 = 1078, which is 14 + 40 + 256 * 4.
  EXPECT_EQ(file[10] | file[11] << 8, 1078);
}

TEST(CDib, FailedWritesAreReportedAndLeaveNoFile) {
  tethra::sysroot::ScopedSysroot sysroot;
  CDIB dib;
  ASSERT_TRUE(dib.Create(Header(4, 4, 24)));
  EXPECT_FALSE(dib.SaveBMP("C:\\missing folder\\x.bmp"));
  EXPECT_FALSE(dib.SaveBMP(""));
  std::filesystem::create_directory(sysroot.path() / "locked");
  std::filesystem::permissions(sysroot.path() / "locked",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  // Root may write despite the folder's permission bits, so the refusal is expected from other
  // users only.
  if (::geteuid() != 0) {
    EXPECT_FALSE(dib.SaveBMP("C:\\locked\\x.bmp"));
  }
  EXPECT_FALSE(std::filesystem::exists(sysroot.path() / "locked" / "x.bmp"));
}

TEST(PictureNames, FreeNamesSkipBothTypesAndAreReserved) {
  tethra::sysroot::ScopedSysroot sysroot;
  std::ofstream(sysroot.path() / "scan.bmp") << "x";
  std::ofstream(sysroot.path() / "scan000.jpg") << "x";
  // The plain name is taken by scan.bmp and 000 by the .jpg, although a .bmp is asked for.
  EXPECT_EQ(ReserveFreePictureName("C:\\", "scan", "bmp"), "scan001");
  EXPECT_TRUE(std::filesystem::exists(sysroot.path() / "scan001.bmp"));
  // The reservation above left scan001.bmp on disk, which blocks 001 for the other type as well.
  EXPECT_EQ(ReserveFreePictureName("C:\\", "scan", "jpg"), "scan002");
  EXPECT_EQ(ReserveFreePictureName("C:\\", "", "bmp"), "");  // only the extension
  EXPECT_EQ(ReserveFreePictureName("C:\\", "", "bmp"), "000");
  EXPECT_EQ(ReserveFreePictureName("C:\\no such folder", "scan", "bmp"), std::nullopt);
  // The reserved file was never written to and goes; scan.bmp has content and stays.
  DropEmptyPicture("C:\\scan001.bmp");
  DropEmptyPicture("C:\\scan.bmp");
  EXPECT_FALSE(std::filesystem::exists(sysroot.path() / "scan001.bmp"));
  EXPECT_TRUE(std::filesystem::exists(sysroot.path() / "scan.bmp"));
}

}  // namespace
