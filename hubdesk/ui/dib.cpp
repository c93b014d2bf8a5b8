/*
 * Builds a picture in a single heap block and writes it out as a BMP file. Create checks the
 * header, works out the sizes and sets the member pointers into the block; CreateFromHandle calls
 * it and then fills in the colours and rows from the locked source memory. SaveBMP puts a file
 * header in front of the block and writes both together. Since the pointers own nothing, Free
 * resets them along with the block.
 */
#include "hubdesk/ui/dib.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "hubdesk/core/debug_log.h"
#include "platform/imaging/bmp.h"
#include "platform/imaging/codecs.h"

namespace {

bool SupportedDepth(WORD bitCount) {
  return bitCount == 1 || bitCount == 4 || bitCount == 8 || bitCount == 24;
}

void Put32(uint8_t* at, uint32_t value) {
  // Writes the lowest byte first whatever the host's byte order: 1078, or 0x436, becomes 36 04 00
  // 00.
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

uint32_t FullColorTableEntries(WORD bitCount) {
  return bitCount <= 8 && SupportedDepth(bitCount) ? (1u << bitCount) : 0;
}

void CDIB::Free() {
  m_pBlock.reset();
  m_pBits = nullptr;
  m_pHeader = nullptr;
  m_pColorTable = nullptr;
  m_height = 0;
  m_rowBytes = 0;
  m_width = 0;
  m_bitCount = 0;
  m_blockSize = 0;
}

BOOL CDIB::Create(const BITMAPINFOHEADER& header) {
  DebugLog("[hx] DIB Create B");
  Free();
  if (header.biCompression != BI_RGB || !SupportedDepth(header.biBitCount) || header.biWidth <= 0 ||
      header.biHeight == 0) {
    return FALSE;
  }
  // Rows are padded to a multiple of 4 bytes. Ten pixels of 24 bits make 240 bits: (240 + 31) / 32
  // = 8 words, or 32 bytes for 30 bytes of colour.
  const uint64_t rowBytes = (static_cast<uint64_t>(header.biWidth) * header.biBitCount + 31) / 32 * 4;
  // Widened before it is negated, because the lowest 32-bit height has no positive 32-bit
  // counterpart. As a row takes at least 4 bytes, the 32-bit size limit below refuses such a
  // height, and the later casts to LONG keep their value.
  const uint64_t rows = header.biHeight < 0 ? uint64_t{0} - static_cast<uint64_t>(int64_t{header.biHeight})
                                            : uint64_t(header.biHeight);
  const uint64_t tableBytes = uint64_t{FullColorTableEntries(header.biBitCount)} * sizeof(RGBQUAD);
  const uint64_t total = sizeof(BITMAPINFOHEADER) + tableBytes + rowBytes * rows;
  // A BMP file stores its size in 32 bits; larger pictures could not be saved anyway.
  if (total > kGlobalAllocLimit || total + imaging::kBitmapFileHeaderBytes > UINT32_MAX) return FALSE;
  // The trailing () zero-fills the block, which CreateFromHandle relies on for colour entries the
  // source lacks. Running out of memory gives null here, not an exception.
  m_pBlock.reset(new (std::nothrow) uint8_t[total]());
  if (!m_pBlock) return FALSE;
  m_blockSize = static_cast<size_t>(total);
  m_pHeader = reinterpret_cast<BITMAPINFOHEADER*>(m_pBlock.get());
  std::memcpy(m_pHeader, &header, sizeof header);
  m_pHeader->biSize = sizeof(BITMAPINFOHEADER);
  // The block is always bottom-up.
  m_pHeader->biHeight = static_cast<LONG>(rows);
  // At 24 bits the table has no entries, and this pointer then equals m_pBits, so it must not be
  // read as colours.
  m_pColorTable = reinterpret_cast<RGBQUAD*>(m_pBlock.get() + sizeof(BITMAPINFOHEADER));
  m_pBits = m_pBlock.get() + sizeof(BITMAPINFOHEADER) + tableBytes;
  m_height = static_cast<LONG>(rows);
  m_rowBytes = static_cast<DWORD>(rowBytes);
  m_width = header.biWidth;
  m_bitCount = header.biBitCount;
  return TRUE;
}

BOOL CDIB::CreateFromHandle(HGLOBAL handle) {
  DebugLog("[hx] DIB CreateFromHandle");
  Free();
  const size_t available = GlobalSize(handle);
  if (available < sizeof(BITMAPINFOHEADER)) return FALSE;
  const auto* bytes = static_cast<const uint8_t*>(GlobalLock(handle));
  if (bytes == nullptr) return FALSE;
  BITMAPINFOHEADER header;
  std::memcpy(&header, bytes, sizeof header);
  std::string why;
  const auto layout = imaging::CheckDibHeader(header, available, &why);
  // The order matters: Create allocates only after the header has been checked against the
  // handle's size. This exit has to unlock the handle too.
  if (!layout || !SupportedDepth(header.biBitCount) || !Create(header)) {
    if (!why.empty()) DebugLog("[hx] DIB CreateFromHandle refused: %s", why.c_str());
    GlobalUnlock(handle);
    Free();
    return FALSE;
  }
  // The source's table holds biClrUsed entries (all when 0); the rows follow right after them.
  const uint8_t* table = bytes + layout->headerBytes;
  // A 24-bit picture may carry a table too; the block keeps none for it, and its header says so, so that
  // the file written is read back with its rows where they lie.
  const uint64_t tableBytes =
      std::min<uint64_t>(layout->tableBytes, FullColorTableEntries(m_bitCount) * 4ull);
  if (FullColorTableEntries(m_bitCount) == 0) {
    m_pHeader->biClrUsed = 0;
    m_pHeader->biClrImportant = 0;
  }
  // An 8-bit source with 16 colours copies 64 of the table's 1024 bytes and leaves the rest zero.
  // At 24 bits the count is 0.
  std::memcpy(m_pColorTable, table, static_cast<size_t>(tableBytes));
  // Steps over the source's whole table, not just the part kept: a 24-bit picture with 16 entries
  // keeps none of them, but its rows start 64 bytes further on.
  const uint8_t* rows = table + layout->tableBytes;
  for (LONG row = 0; row < m_height; ++row) {
    // With three top-down rows, row 0 of the block takes source row 2, row 1 takes 1 and row 2
    // takes 0.
    const LONG from = layout->topDown ? m_height - 1 - row : row;
    std::memcpy(m_pBits + static_cast<size_t>(row) * m_rowBytes,
                rows + static_cast<size_t>(from) * m_rowBytes, m_rowBytes);
  }
  GlobalUnlock(handle);
  return TRUE;
}

DWORD CDIB::GetDIBSize() const {
  return static_cast<DWORD>(m_blockSize);
}

BOOL CDIB::SaveBMP(const std::string& path) {
  if (!m_pBlock) return FALSE;
  const auto target = imaging::PicturePath(path);
  if (!target) return FALSE;
  // The vector starts zeroed, so the reserved bytes 6 to 9 of the file header need no writing.
  std::vector<uint8_t> file(imaging::kBitmapFileHeaderBytes + m_blockSize);
  file[0] = 'B';
  file[1] = 'M';
  Put32(&file[2], static_cast<uint32_t>(file.size()));
  // Where the rows start in the file: for 8 bits 14 + 40 + 1024 = 1078, for 24 bits 14 + 40 = 54.
  Put32(&file[10], static_cast<uint32_t>(imaging::kBitmapFileHeaderBytes + (m_pBits - m_pBlock.get())));
  std::memcpy(&file[imaging::kBitmapFileHeaderBytes], m_pBlock.get(), m_blockSize);
  std::string why;
  if (!imaging::WriteFileAtomically(*target, file, &why)) {
    DebugLog("SaveBMP : %s", why.c_str());
    return FALSE;
  }
  DebugLog("SaveBMP : open file ok.");
  return TRUE;
}
