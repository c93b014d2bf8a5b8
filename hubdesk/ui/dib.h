#pragma once
/*
 * CDIB: one picture taken out of a scanner source's native-transfer memory handle, kept as a bottom-up
 * device-independent bitmap (header, full colour table of its bit depth, rows) and written as a BMP file.
 *
 * The source's header is checked before anything is copied: uncompressed 1, 4, 8 or 24 bits only, width
 * above 0, height not 0 (top-down rows are turned bottom-up), the colour entries it says it carries
 * (biClrUsed) read from where they lie (a 24-bit picture's table is skipped and not kept), and every
 * size computed in 64 bits against the handle's size.
 * A failed build leaves the object empty, and an empty object writes nothing.
 */
#include <cstdint>
#include <memory>
#include <string>

#include "platform/imaging/dib.h"
#include "platform/imaging/global_memory.h"

class CDIB {
 public:
  CDIB() = default;
  virtual ~CDIB() = default;
  CDIB(const CDIB&) = delete;
  CDIB& operator=(const CDIB&) = delete;

  // An empty picture of this header's size and depth; FALSE for a header this class does not hold.
  BOOL Create(const BITMAPINFOHEADER& header);
  BOOL CreateFromHandle(HGLOBAL handle);
  // Writes the BMP file ("C:\..." or a host path); TRUE only when every byte reached the file.
  BOOL SaveBMP(const std::string& path);

  // Header, colour table and rows, without the 14-byte file header; 0 when empty.
  DWORD GetDIBSize() const;
  LONG GetWidth() const { return m_width; }
  LONG GetHeight() const { return m_height; }
  WORD GetBitCount() const { return m_bitCount; }
  DWORD GetRowBytes() const { return m_rowBytes; }
  const BITMAPINFOHEADER* GetHeader() const { return m_pHeader; }
  const RGBQUAD* GetColorTable() const { return m_pColorTable; }
  const uint8_t* GetBits() const { return m_pBits; }

 private:
  void Free();

  uint8_t* m_pBits = nullptr;
  BITMAPINFOHEADER* m_pHeader = nullptr;
  RGBQUAD* m_pColorTable = nullptr;
  std::unique_ptr<uint8_t[]> m_pBlock;
  LONG m_height = 0;
  DWORD m_rowBytes = 0;
  LONG m_width = 0;
  WORD m_bitCount = 0;
  size_t m_blockSize = 0;
};

// Colour-table entries a DIB of this depth holds: 2, 16, 256, or 0.
uint32_t FullColorTableEntries(WORD bitCount);
