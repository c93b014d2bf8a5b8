/*
 * Saves what a mirrored window currently shows as an 8-bit RGB PNG: flushes pending drawing, reads
 * the pixels back from the window, then feeds them row by row to libpng.
 */
#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>
#include <png.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "platform/mfc/fltk/renderer.h"

namespace mfc_fltk {

bool SaveWindowPng(Renderer& renderer, const CWnd& top, const char* path) {
  auto* window = static_cast<Fl_Window*>(renderer.WidgetFor(top));
  if (window == nullptr || !window->shown()) return false;
  Fl::flush();
  window->make_current();
  const int width = window->w();
  const int height = window->h();
  // The null buffer makes FLTK allocate the array, and alpha 0 gives three bytes per pixel,
  // without padding between rows.
  std::unique_ptr<uchar[]> pixels(fl_read_image(nullptr, 0, 0, width, height));
  if (!pixels) return false;

  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "wb"), std::fclose);
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back here, so a failure in a later png call also ends in
  // false.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file.get());
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) png_write_row(png, pixels.get() + static_cast<size_t>(y) * width * 3);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace mfc_fltk
