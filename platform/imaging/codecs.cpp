/*
 * Recognises a picture by its leading bytes, decodes it to RGBA pixels and saves pixels back as
 * PNG, JPEG or BMP. LoadPicture reads the file whole and passes the bytes to DecodePicture, which
 * picks one decoder. Each save function builds the complete encoded file in memory before the
 * target is written, so a failed encoding never touches the disk. Nothing is kept between calls.
 */
#include "platform/imaging/codecs.h"

#include <png.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/imaging/bmp.h"
#include "platform/sysroot/utf16.h"
#include "platform/win32/file_path.h"

namespace imaging {
namespace {

void say(std::string* why, const std::string& reason) {
  if (why != nullptr) *why = reason;
}

}  // namespace

// Each test checks the length before it indexes, so empty or very short input falls through to
// Unknown. Two matching bytes are enough for Bmp; the real header checks are left to DecodeBmp.
PictureType SniffPictureType(std::span<const uint8_t> bytes) {
  static const uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() >= 2 && bytes[0] == 'B' && bytes[1] == 'M') return PictureType::Bmp;
  if (bytes.size() >= sizeof kPng && std::memcmp(bytes.data(), kPng, sizeof kPng) == 0)
    return PictureType::Png;
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return PictureType::Jpeg;
  return PictureType::Unknown;
}

Image DecodePicture(std::span<const uint8_t> bytes, std::string* why) {
  switch (SniffPictureType(bytes)) {
    case PictureType::Bmp: {
      auto dib = DecodeBmp(bytes, why);
      return dib ? ImageFromDib(*dib) : Image{};
    }
    case PictureType::Png:
      return DecodePng(bytes, why);
    case PictureType::Jpeg:
      return DecodeJpeg(bytes, why);
    case PictureType::Unknown:
      break;
  }
  say(why, "not a BMP, PNG or JPEG picture");
  return Image{};
}

Image DecodePng(std::span<const uint8_t> bytes, std::string* why) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
    say(why, std::string("PNG: ") + png.message);
    return Image{};
  }
  // The product is widened to 64 bits first: 65536 x 65536 is 2^32, which would wrap to 0 in 32
  // bits and pass the limit. png_image_finish_read is not reached here, so the reader state has to
  // be freed by hand.
  if (png.width == 0 || png.height == 0 || uint64_t{png.width} * png.height > kMaxPicturePixels) {
    png_image_free(&png);
    say(why, "PNG: size out of range");
    return Image{};
  }
  // The format must be set before PNG_IMAGE_SIZE, which derives the byte count from it: 100 x 50
  // in RGBA gives 20000.
  png.format = PNG_FORMAT_RGBA;
  Image image;
  image.width = static_cast<int>(png.width);
  image.height = static_cast<int>(png.height);
  image.rgba.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) {
    say(why, std::string("PNG: ") + png.message);
    png_image_free(&png);
    return Image{};
  }
  return image;
}

std::optional<std::vector<uint8_t>> EncodePng(const Image& image, std::string* why) {
  if (image.empty()) {
    say(why, "no picture");
    return std::nullopt;
  }
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only works out the size needed; the second call does the writing and
  // stores the bytes really used in `size`, to which `out` is then trimmed.
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.rgba.data(), 0, nullptr)) {
    say(why, std::string("PNG: ") + png.message);
    return std::nullopt;
  }
  std::vector<uint8_t> out(size);
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.rgba.data(), 0, nullptr)) {
    say(why, std::string("PNG: ") + png.message);
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

Image LoadPicture(const std::filesystem::path& path, std::string* why) {
  auto bytes = ReadWholeFile(path, why);
  return bytes ? DecodePicture(*bytes, why) : Image{};
}

bool SavePng(const std::filesystem::path& path, const Image& image, std::string* why) {
  auto bytes = EncodePng(image, why);
  return bytes && WriteFileAtomically(path, *bytes, why);
}

bool SaveJpeg(const std::filesystem::path& path, const Image& image, int quality, std::string* why) {
  auto bytes = EncodeJpeg(image, quality, why);
  return bytes && WriteFileAtomically(path, *bytes, why);
}

bool SaveBmp(const std::filesystem::path& path, const Image& image, std::string* why) {
  // DibFromImage would turn an empty image into an all-zero header, and the reason reported would
  // then be about the header size, not the missing picture.
  if (image.empty()) {
    say(why, "no picture");
    return false;
  }
  return SaveBmpFile(path, DibFromImage(image), why);
}

std::optional<std::filesystem::path> PicturePath(std::string_view path) {
  // Only the colon in second place is tested, so "C:" and "a:b.png" count as Windows paths too.
  if (path.size() >= 2 && path[1] == ':') return win32::hostPath(tethra::sysroot::utf8ToUtf16(path));
  if (path.empty()) return std::nullopt;
  return std::filesystem::path(path);
}

}  // namespace imaging
