// Apart from the renderer: Xft's headers name types (Picture) that other code uses for its own.
#include <FL/Fl.H>
#include <FL/fl_draw.H>
#include <FL/fl_utf8.h>
#include <FL/x.H>
#include <X11/Xft/Xft.h>

#include <algorithm>

#include "platform/mfc/fltk/font.h"

// FLTK's Xft font of the last fl_font call; its header declares it only for FLTK's own sources.
extern void* fl_xftfont;

namespace mfc_fltk {

std::u32string MissingGlyphs(const std::string& text) {
  std::u32string missing;
  fl_font(FaceFor(text), FontSize());
  auto* font = static_cast<XftFont*>(fl_xftfont);
  for (size_t i = 0; i < text.size();) {
    int used = 0;
    const unsigned ch = fl_utf8decode(text.data() + i, text.data() + text.size(), &used);
    i += static_cast<size_t>(std::max(used, 1));
    if (ch < 0x20 || ch == 0x7F) continue;
    if (font == nullptr || !XftCharExists(fl_display, font, ch)) missing += static_cast<char32_t>(ch);
  }
  return missing;
}

}  // namespace mfc_fltk
