/*
 * Keeps one decoded picture behind a shared pointer, together with the path it was loaded from.
 * Load replaces both, while Save and Draw read them without changing the object. Names are turned
 * into host paths before any file is touched, and drawing is passed on to the device context
 * behind the handle.
 */
#include "platform/mfc/image.h"

#include <algorithm>
#include <cctype>

#include "platform/imaging/codecs.h"

namespace {

ImageFileType typeOfName(const std::string& path) {
  std::string lower = path;
  // Taking unsigned char matters because tolower is undefined for negative values, which bytes
  // beyond ASCII can be in a plain char.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto endsWith = [&lower](const char* suffix) {
    const std::string s(suffix);
    return lower.size() >= s.size() && lower.compare(lower.size() - s.size(), s.size(), s) == 0;
  };
  if (endsWith(".jpg") || endsWith(".jpeg")) return ImageFileType::Jpeg;
  if (endsWith(".png")) return ImageFileType::Png;
  // Names without an extension, or with an unknown one, land here too.
  return ImageFileType::Bmp;
}

}  // namespace

HRESULT CImage::Load(const std::string& path) {
  // The old picture is let go before anything can fail. Anyone still holding the pointer from
  // pixels() keeps those pixels alive.
  image_.reset();
  source_.clear();
  auto file = imaging::PicturePath(path);
  if (!file) return E_FAIL;
  imaging::Image image = imaging::LoadPicture(*file);
  if (image.empty()) return E_FAIL;
  image_ = std::make_shared<const imaging::Image>(std::move(image));
  // Kept as the caller wrote it, not as the host path, because Draw passes it on as the picture's
  // source.
  source_ = path;
  return S_OK;
}

HRESULT CImage::Save(const std::string& path, ImageFileType type) const {
  auto file = imaging::PicturePath(path);
  if (!image_ || !file) return E_FAIL;
  // Must be settled before the switch, where ByExtension would fall into the default case and
  // write a BMP.
  if (type == ImageFileType::ByExtension) type = typeOfName(path);
  bool saved = false;
  switch (type) {
    case ImageFileType::Jpeg:
      saved = imaging::SaveJpeg(*file, *image_);
      break;
    case ImageFileType::Png:
      saved = imaging::SavePng(*file, *image_);
      break;
    default:
      saved = imaging::SaveBmp(*file, *image_);
      break;
  }
  return saved ? S_OK : E_FAIL;
}

int CImage::GetWidth() const {
  return image_ ? image_->width : 0;
}

int CImage::GetHeight() const {
  return image_ ? image_->height : 0;
}

BOOL CImage::Draw(HDC dc, const RECT& destination) const {
  if (!image_ || dc == nullptr) return FALSE;
  // The source rectangle covers the full picture, so the destination alone decides the stretching.
  return CDC::FromHandle(dc)->DrawPicture(destination, image_, RECT{0, 0, image_->width, image_->height},
                                          source_);
}

BOOL CImage::StretchBlt(HDC dc, const RECT& destination, DWORD rop) const {
  // Any other raster operation is refused without drawing.
  return rop == SRCCOPY ? Draw(dc, destination) : FALSE;
}
