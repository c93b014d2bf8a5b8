#pragma once
/*
 * Device-independent bitmaps: the 40-byte BITMAPINFOHEADER, the colour table and the pixel rows, and the
 * checks every reader of a DIB from outside (a file, a source's memory handle) goes through.
 *
 * Promises:
 * - CheckDibHeader accepts only what this system reads: biSize 40 or more, uncompressed (BI_RGB),
 *   1, 4, 8 or 24 bits per pixel, width above 0, height not 0 (negative: top-down rows), biClrUsed not
 *   above the bit depth's 2^bits for 1 to 8 bits (a 24-bit DIB may carry a table of any length). The
 *   plane count is not looked at: it says nothing about the rows. Sizes are computed in 64 bits, so no header
 * can make them wrap; a layout larger than `available` bytes is refused. On refusal `why` says which rule.
 * - The colour table a DIB carries has biClrUsed entries (all 2^bits when 0); DibLayout tells both that
 *   count and the full table of the bit depth.
 * - Rows are padded to 4 bytes; bottom row first unless the height is negative.
 * Does not: read bit fields, RLE, 16 or 32-bit pixels, or embedded profiles.
 */
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/imaging/image.h"
#include "platform/win32/win32_types.h"

constexpr DWORD BI_RGB = 0;

// Little-endian on the wire and in memory, 40 bytes without padding.
struct BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);
static_assert(offsetof(BITMAPINFOHEADER, biBitCount) == 14);
static_assert(offsetof(BITMAPINFOHEADER, biClrUsed) == 32);

struct RGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
};
static_assert(sizeof(RGBQUAD) == 4);

namespace imaging {

struct DibLayout {
  uint64_t rowBytes = 0;          // one row, padded to 4 bytes
  uint64_t rows = 0;              // |biHeight|
  bool topDown = false;           // biHeight < 0
  uint64_t tableEntries = 0;      // entries the DIB carries (biClrUsed, or 2^bits when 0)
  uint64_t fullTableEntries = 0;  // 2^bits for 1, 4 and 8 bits, else 0
  uint64_t tableBytes = 0;        // tableEntries * 4
  uint64_t pixelBytes = 0;        // rowBytes * rows
  uint64_t headerBytes = 0;       // biSize
  // header + table + pixels: the packed DIB's size.
  uint64_t totalBytes() const { return headerBytes + tableBytes + pixelBytes; }
};

// `available`: the bytes the DIB may take (a handle's size, the file's size after its header).
std::optional<DibLayout> CheckDibHeader(const BITMAPINFOHEADER& header, uint64_t available, std::string* why);

// A DIB held apart: its header as given, its colour table (biClrUsed entries) and its rows as stored.
struct Dib {
  BITMAPINFOHEADER header{};
  std::vector<RGBQUAD> colors;
  std::vector<uint8_t> bits;
};

// A packed DIB (header, table, rows one after the other, as in a memory handle); nullopt when the
// header is refused or the bytes are short.
std::optional<Dib> ParsePackedDib(std::span<const uint8_t> bytes, std::string* why = nullptr);
// The packed form of a DIB made by ParsePackedDib or FromImage.
std::vector<uint8_t> PackDib(const Dib& dib);

// A 24-bit bottom-up DIB of the picture (alpha dropped).
Dib DibFromImage(const Image& image);
// The DIB's pixels as a picture; empty when the DIB does not pass CheckDibHeader, its table or rows are
// short, or it has more than kMaxPicturePixels pixels.
Image ImageFromDib(const Dib& dib);

}  // namespace imaging
