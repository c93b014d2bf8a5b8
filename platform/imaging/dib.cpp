/*
 * Converts packed DIB bytes to a Dib and back, and a Dib to an RGBA Image and back. CheckDibHeader
 * is the gate for reading: ParsePackedDib and ImageFromDib take row sizes, table lengths and row
 * counts from the DibLayout it returns, not from the raw header fields. Stored rows hold blue,
 * green, red and are padded, while Image rows are RGBA, packed and top first, so both conversions
 * reorder bytes and may flip rows. The functions share no state, and a parsed Dib owns copies of
 * its bytes.
 */
#include "platform/imaging/dib.h"

#include <algorithm>
#include <cstring>

namespace imaging {
namespace {

// Callers drop the returned false through the comma operator: `return refuse(...), std::nullopt`
// records the reason and yields the empty optional in one statement.
bool refuse(std::string* why, const char* reason) {
  if (why != nullptr) *why = reason;
  return false;
}

// Copied rather than cast, because the bytes may start at an address not aligned for the struct.
// The caller must have at least 40 bytes at `at`.
BITMAPINFOHEADER readHeader(const uint8_t* at) {
  BITMAPINFOHEADER header;
  std::memcpy(&header, at, sizeof header);
  return header;
}

}  // namespace

Image Image::filled(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
  Image image;
  if (width <= 0 || height <= 0) return image;
  image.width = width;
  image.height = height;
  image.rgba.resize(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < image.rgba.size(); i += 4) {
    image.rgba[i] = r;
    image.rgba[i + 1] = g;
    image.rgba[i + 2] = b;
    image.rgba[i + 3] = 255;
  }
  return image;
}

std::optional<DibLayout> CheckDibHeader(const BITMAPINFOHEADER& header, uint64_t available,
                                        std::string* why) {
  const unsigned bits = header.biBitCount;
  // The order matters: the bit depth is settled before it is used as a shift count, and the width
  // is known to be positive before it is cast to an unsigned type, where a negative one would
  // become huge.
  if (header.biSize < sizeof(BITMAPINFOHEADER)) return refuse(why, "header size below 40"), std::nullopt;
  if (header.biCompression != BI_RGB) return refuse(why, "compressed pixels"), std::nullopt;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24)
    return refuse(why, "bit depth not 1, 4, 8 or 24"), std::nullopt;
  if (header.biWidth <= 0) return refuse(why, "width not above 0"), std::nullopt;
  if (header.biHeight == 0) return refuse(why, "height 0"), std::nullopt;
  DibLayout layout;
  layout.fullTableEntries = bits <= 8 ? uint64_t{1} << bits : 0;
  // A palette picture cannot use more colours than its indices reach; a 24-bit one may carry a table of
  // any length (colours to show it with on a palette display), which its rows follow.
  if (bits <= 8 && header.biClrUsed > layout.fullTableEntries)
    return refuse(why, "more colours than the bit depth holds"), std::nullopt;
  // A 4-bit DIB with biClrUsed 0 carries 16 entries (64 bytes), one with biClrUsed 5 carries 5 (20
  // bytes). A 24-bit DIB with 0 carries no table.
  layout.tableEntries = header.biClrUsed != 0 ? header.biClrUsed : layout.fullTableEntries;
  layout.tableBytes = layout.tableEntries * 4;
  // 64-bit arithmetic: 2^31 pixels of 24 bits and 2^31 rows stay far below 2^64.
  layout.rowBytes = ((static_cast<uint64_t>(header.biWidth) * bits + 31) / 32) * 4;
  layout.topDown = header.biHeight < 0;
  // Widened before negating, since the lowest 32-bit height, -2^31, has no positive 32-bit
  // counterpart. A height of -480 gives 480 rows.
  layout.rows = layout.topDown ? uint64_t{0} - static_cast<uint64_t>(static_cast<int64_t>(header.biHeight))
                               : static_cast<uint64_t>(header.biHeight);
  layout.pixelBytes = layout.rowBytes * layout.rows;
  layout.headerBytes = header.biSize;
  if (layout.totalBytes() > available) return refuse(why, "larger than the bytes given"), std::nullopt;
  return layout;
}

std::optional<Dib> ParsePackedDib(std::span<const uint8_t> bytes, std::string* why) {
  // Must come before readHeader, which copies 40 bytes without looking at the length.
  if (bytes.size() < sizeof(BITMAPINFOHEADER)) return refuse(why, "shorter than a header"), std::nullopt;
  Dib dib;
  dib.header = readHeader(bytes.data());
  auto layout = CheckDibHeader(dib.header, bytes.size(), why);
  if (!layout) return std::nullopt;
  // The table starts after biSize bytes, not after 40, so a longer header is skipped whole.
  // CheckDibHeader has already compared header, table and rows together with the span's size,
  // which keeps the copies below inside it.
  const uint8_t* table = bytes.data() + layout->headerBytes;
  dib.colors.resize(layout->tableEntries);
  if (layout->tableBytes != 0) std::memcpy(dib.colors.data(), table, layout->tableBytes);
  const uint8_t* rows = table + layout->tableBytes;
  dib.bits.assign(rows, rows + layout->pixelBytes);
  // Anything past the 40 bytes this system reads is dropped with the larger header.
  dib.header.biSize = sizeof(BITMAPINFOHEADER);
  return dib;
}

// Sizes come from the two vectors, not from the header. The caller must keep them in step: biSize
// has to be 40 and biClrUsed has to match `colors`, or a reader would look for the rows at another
// offset.
std::vector<uint8_t> PackDib(const Dib& dib) {
  std::vector<uint8_t> out(sizeof(BITMAPINFOHEADER) + dib.colors.size() * 4 + dib.bits.size());
  std::memcpy(out.data(), &dib.header, sizeof dib.header);
  if (!dib.colors.empty())
    std::memcpy(out.data() + sizeof dib.header, dib.colors.data(), dib.colors.size() * 4);
  if (!dib.bits.empty())
    std::memcpy(out.data() + sizeof dib.header + dib.colors.size() * 4, dib.bits.data(), dib.bits.size());
  return out;
}

// An empty image gives a Dib with a zeroed header, which CheckDibHeader refuses.
Dib DibFromImage(const Image& image) {
  Dib dib;
  if (image.empty()) return dib;
  // Rounds the row up to a multiple of 4 bytes: 5 pixels are 120 bits, (120 + 31) / 32 = 4 words,
  // so 16 bytes for 15 bytes of colour.
  const size_t rowBytes = ((static_cast<size_t>(image.width) * 24 + 31) / 32) * 4;
  dib.header = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER),
                                image.width,
                                image.height,
                                1,
                                24,
                                BI_RGB,
                                static_cast<DWORD>(rowBytes * image.height),
                                2835,  // 72 dpi
                                2835,
                                0,
                                0};
  // Zeroed so that the padding bytes, which the loop does not write, have a fixed value.
  dib.bits.assign(rowBytes * image.height, 0);
  for (int y = 0; y < image.height; ++y) {
    // Bottom row first: with height 3, picture row 0 goes to stored row 2.
    uint8_t* row = &dib.bits[rowBytes * (image.height - 1 - y)];
    for (int x = 0; x < image.width; ++x) {
      const uint8_t* p = image.pixel(x, y);
      row[x * 3] = p[2];
      row[x * 3 + 1] = p[1];
      row[x * 3 + 2] = p[0];
    }
  }
  return dib;
}

Image ImageFromDib(const Dib& dib) {
  Image image;
  // A Dib is held in separate vectors, so there is no single byte count to test against. The limit
  // is left open here, and the vectors' own sizes are checked next.
  auto layout = CheckDibHeader(dib.header, UINT64_MAX, nullptr);
  // The pixel limit also makes the narrowing of `rows` to int below fit, as the width is at least
  // 1 and so rows cannot exceed 2^28.
  if (!layout || dib.colors.size() != layout->tableEntries || dib.bits.size() < layout->pixelBytes ||
      static_cast<uint64_t>(dib.header.biWidth) * layout->rows > kMaxPicturePixels)
    return image;
  const unsigned bits = dib.header.biBitCount;
  image.width = dib.header.biWidth;
  image.height = static_cast<int>(layout->rows);
  image.rgba.resize(static_cast<size_t>(image.width) * image.height * 4);
  for (int y = 0; y < image.height; ++y) {
    const uint64_t stored = layout->topDown ? static_cast<uint64_t>(y) : layout->rows - 1 - y;
    const uint8_t* row = &dib.bits[stored * layout->rowBytes];
    for (int x = 0; x < image.width; ++x) {
      uint8_t* p = image.pixel(x, y);
      p[3] = 255;
      if (bits == 24) {
        p[0] = row[x * 3 + 2];
        p[1] = row[x * 3 + 1];
        p[2] = row[x * 3];
        continue;
      }
      const unsigned perByte = 8 / bits;
      // The leftmost pixel sits in the highest bits. With 4 bits, x = 0 shifts by 4 and x = 1 by
      // 0; with 1 bit, x = 10 reads byte 1 shifted by 5.
      const unsigned shift = 8 - bits * (1 + x % perByte);
      const unsigned index = (row[x / perByte] >> shift) & ((1u << bits) - 1);
      // An index past a short table reads as black, as the platform draws it.
      if (index < dib.colors.size()) {
        p[0] = dib.colors[index].rgbRed;
        p[1] = dib.colors[index].rgbGreen;
        p[2] = dib.colors[index].rgbBlue;
      } else {
        p[0] = p[1] = p[2] = 0;
      }
    }
  }
  return image;
}

}  // namespace imaging
