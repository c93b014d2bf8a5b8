// Kept apart from the Win32 headers: libjpeg's configuration defines TRUE and FALSE as macros.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

#include "platform/imaging/codecs.h"

namespace imaging {
namespace {

void say(std::string* why, const std::string& reason) {
  if (why != nullptr) *why = reason;
}

// `manager` must stay the first member: libjpeg hands back a pointer to it, and jpegErrorExit
// casts that pointer to the whole JpegError.
struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit does not return. The text is formatted before the jump, while
// the codec object that holds its parameters is still intact.
void jpegErrorExit(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, error->message);
  std::longjmp(error->jump, 1);
}

void jpegQuiet(j_common_ptr, int) {}

// Errors jump back to the caller's setjmp; warnings are only counted.
jpeg_error_mgr* quietErrors(JpegError& error) {
  jpeg_error_mgr* manager = jpeg_std_error(&error.manager);
  manager->error_exit = jpegErrorExit;
  manager->emit_message = jpegQuiet;
  return manager;
}

}  // namespace

// No object with a destructor lives in a frame that longjmp leaves: the jump lands in this function.
Image DecodeJpeg(std::span<const uint8_t> bytes, std::string* why) {
  // The vectors are declared ahead of setjmp, so a jump back into this function does not skip
  // their destructors.
  Image image;
  std::vector<uint8_t> row;
  jpeg_decompress_struct info{};
  JpegError error{};
  // The error manager has to be in place before jpeg_create_decompress, which can itself report an
  // error.
  info.err = quietErrors(error);
  // Set before the first libjpeg call that can fail, as the jump needs a filled buffer. Because
  // `info` starts zeroed, destroying it is valid even when creation did not finish. A fresh Image
  // is returned, so a half-filled one never gets out.
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_decompress(&info);
    say(why, std::string("JPEG: ") + error.message);
    return Image{};
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  // Has to stand between these two calls: jpeg_read_header sets a default output colour space, and
  // jpeg_start_decompress fixes the conversion.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  // Checked before the buffers are sized. `row` holds 3 bytes a pixel, so another component count
  // would not fit it, and the pixel limit keeps the RGBA buffer within 2^30 bytes.
  if (info.output_components != 3 || info.output_width == 0 || info.output_height == 0 ||
      uint64_t{info.output_width} * info.output_height > kMaxPicturePixels) {
    jpeg_destroy_decompress(&info);
    say(why, "JPEG: size or colours out of range");
    return Image{};
  }
  image.width = static_cast<int>(info.output_width);
  image.height = static_cast<int>(info.output_height);
  image.rgba.resize(static_cast<size_t>(image.width) * image.height * 4);
  row.resize(static_cast<size_t>(image.width) * 3);
  while (info.output_scanline < info.output_height) {
    // Read before the call below, which advances output_scanline.
    const int y = static_cast<int>(info.output_scanline);
    JSAMPROW rows[1] = {row.data()};
    // Leaving early does not pass as success: jpeg_finish_decompress raises an error while rows
    // are outstanding, and that ends in the setjmp branch.
    if (jpeg_read_scanlines(&info, rows, 1) != 1) break;
    for (int x = 0; x < image.width; ++x) {
      uint8_t* p = image.pixel(x, y);
      std::memcpy(p, &row[static_cast<size_t>(x) * 3], 3);
      p[3] = 255;
    }
  }
  jpeg_finish_decompress(&info);
  // libjpeg fills a truncated or damaged picture with grey and only warns: that is no picture.
  const long warnings = error.manager.num_warnings;
  jpeg_destroy_decompress(&info);
  if (warnings > 0) {
    say(why, "JPEG: damaged or truncated data");
    return Image{};
  }
  return image;
}

std::optional<std::vector<uint8_t>> EncodeJpeg(const Image& image, int quality, std::string* why) {
  if (image.empty()) {
    say(why, "no picture");
    return std::nullopt;
  }
  std::vector<uint8_t> row(static_cast<size_t>(image.width) * 3);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_compress_struct info{};
  JpegError error{};
  info.err = quietErrors(error);
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_compress(&info);
    std::free(buffer);
    say(why, std::string("JPEG: ") + error.message);
    return std::nullopt;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(image.width);
  info.image_height = static_cast<JDIMENSION>(image.height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so that is set first. The quality follows, because the
  // defaults would overwrite its quantisation tables.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    const int y = static_cast<int>(info.next_scanline);
    // Copies 3 of every 4 bytes, which drops the alpha: pixel 2 lands at row[6] to row[8].
    for (int x = 0; x < image.width; ++x) std::memcpy(&row[static_cast<size_t>(x) * 3], image.pixel(x, y), 3);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  // `buffer` and `size` are final only once jpeg_finish_compress has flushed the output. The bytes
  // are copied out before the buffer, which libjpeg allocated and the caller owns, is freed.
  std::vector<uint8_t> out(buffer, buffer + size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return out;
}

}  // namespace imaging
