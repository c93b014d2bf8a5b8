#pragma once
// A picture of Hub Desk's main window as its --script screenshot step keeps it, read back to see how a
// button is drawn, as a person sees it.
#include <png.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/mfc/messages.h"

// A PNG's pixels as RGB rows.
struct WindowPicture {
  int width = 0, height = 0;
  std::vector<png_byte> rgb;
  const png_byte* at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};

// False when the file cannot be read.
inline bool ReadWindowPicture(const std::string& path, WindowPicture& picture) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  image.format = PNG_FORMAT_RGB;
  picture.rgb.resize(PNG_IMAGE_SIZE(image));
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  return png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr) != 0;
}

// Whether a main-window button's caption is drawn as an enabled one's (black, where a disabled one's is
// grey) in a picture of the window; `window` and `button` are the script's where-in rectangles (screen
// pixels of the client area), and the menu bar is the picture's top.
inline bool CaptionDrawnBlack(const WindowPicture& picture, const RECT& window, const RECT& button) {
  const int menuBar = picture.height - (window.bottom - window.top);
  int black = 0;
  // The caption's half of the button, inside its frame (a focused button's frame is dark too).
  for (LONG y = (button.top + button.bottom) / 2; y < button.bottom - 4; ++y) {
    for (LONG x = button.left + 4; x < button.right - 4; ++x) {
      const int px = x - window.left, py = y - window.top + menuBar;
      if (px < 0 || py < 0 || px >= picture.width || py >= picture.height) continue;
      const png_byte* p = picture.at(px, py);
      if (std::max({p[0], p[1], p[2]}) < 64) ++black;
    }
  }
  return black >= 10;
}
