#pragma once
// What the display suites share: one virtual display per suite (every test skips when it
// cannot be had) and the saved PNG read back as RGB pixels.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/mfc/fltk/renderer.h"
#include "tests/mfc_fltk/xvfb.h"

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<png_byte> rgb;

  const png_byte* at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
  // Pixels inside r (clipped to the picture) for which match holds.
  template <class Match>
  int count(const RECT& r, Match match) const {
    int n = 0;
    for (int y = std::max<LONG>(r.top, 0); y < r.bottom && y < height; ++y)
      for (int x = std::max<LONG>(r.left, 0); x < r.right && x < width; ++x) n += match(at(x, y)) ? 1 : 0;
    return n;
  }
};

inline bool readPng(const std::string& path, Picture& picture) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  image.format = PNG_FORMAT_RGB;
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  picture.rgb.resize(PNG_IMAGE_SIZE(image));
  return png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr) != 0;
}

// One virtual display for the suite of a fixture `Base`; every test of it skips when there is none.
template <class Base>
class OnDisplay : public Base {
 protected:
  static void SetUpTestSuite() {
    display_ = new VirtualDisplay;
    skipReason_.clear();
    if (!display_->Start(skipReason_)) return;
    setenv("DISPLAY", display_->name().c_str(), 1);
    if (!mfc_fltk::DisplayAvailable()) skipReason_ = "cannot open display " + display_->name();
  }
  static void TearDownTestSuite() {
    if (skipReason_.empty()) mfc_fltk::CloseDisplay();
    delete display_;
    display_ = nullptr;
  }
  // Empty when the display is there.
  static const std::string& skipReason() { return skipReason_; }

 private:
  static inline VirtualDisplay* display_ = nullptr;
  static inline std::string skipReason_;
};

using DisplaySuite = OnDisplay<::testing::Test>;
