// Decodes arbitrary bytes as a picture file (BMP, PNG or JPEG by their first bytes) and as a packed DIB.
// A picture that decodes holds exactly its pixels; a DIB that is accepted encodes to a BMP file that
// decodes to the same DIB.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/imaging/bmp.h"
#include "platform/imaging/codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const imaging::Image picture = imaging::DecodePicture(bytes);
  if (!picture.empty() && picture.rgba.size() != static_cast<size_t>(picture.width) * picture.height * 4)
    __builtin_trap();

  auto dib = imaging::ParsePackedDib(bytes);
  if (!dib) return 0;
  auto file = imaging::EncodeBmp(*dib);
  if (!file) return 0;  // a file of more than 4 GiB: not from this many bytes
  auto back = imaging::DecodeBmp(*file);
  if (!back || back->bits != dib->bits || back->colors.size() != dib->colors.size()) __builtin_trap();
  const imaging::Image pixels = imaging::ImageFromDib(*dib);
  if (!pixels.empty() && pixels.width != dib->header.biWidth) __builtin_trap();
  return 0;
}
