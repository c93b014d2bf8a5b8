#pragma once
/*
 * CImage: the class library's picture class as the dialogs use it: load a BMP, PNG or JPEG file, draw it
 * (stretched into a rectangle with the context's stretch mode), save it as BMP, PNG or JPEG.
 *
 * Promises: Load and Save take Windows paths ("C:\...", the sysroot) or host paths and answer S_OK or
 * E_FAIL; a failed Load leaves the image null, a failed Save leaves no file (see imaging/bmp.h). Save's
 * type is the one asked for, or by the name's extension (.jpg/.jpeg, .png, else BMP); JPEG at the
 * encoder's default quality. Draw records a DrawImage op on the context; a null image draws nothing
 * and answers FALSE.
 * Does not: keep the file's metadata, or hold a GDI bitmap handle.
 */
#include <memory>
#include <string>

#include "platform/mfc/dc.h"
#include "platform/win32/hresult.h"

enum class ImageFileType { ByExtension, Bmp, Png, Jpeg };

// The encoder ids a caller names; ImageFormatJPEG is "the encoder whose format is JPEG".
inline constexpr ImageFileType ImageFormatBMP = ImageFileType::Bmp;
inline constexpr ImageFileType ImageFormatPNG = ImageFileType::Png;
inline constexpr ImageFileType ImageFormatJPEG = ImageFileType::Jpeg;

class CImage {
 public:
  HRESULT Load(const std::string& path);
  HRESULT Save(const std::string& path, ImageFileType type = ImageFileType::ByExtension) const;
  bool IsNull() const { return !image_; }
  void Destroy() { image_.reset(); }
  int GetWidth() const;
  int GetHeight() const;

  BOOL Draw(HDC dc, const RECT& destination) const;
  BOOL Draw(HDC dc, int x, int y, int width, int height) const {
    return Draw(dc, RECT{x, y, x + width, y + height});
  }
  BOOL StretchBlt(HDC dc, const RECT& destination, DWORD rop = SRCCOPY) const;

  const std::shared_ptr<const imaging::Image>& pixels() const { return image_; }

 private:
  std::shared_ptr<const imaging::Image> image_;
  std::string source_;
};
