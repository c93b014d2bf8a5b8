#include "hubdesk/ui/dialog_support.h"

#include "hubdesk/core/settings_file.h"

namespace {

// Average character width and height of the dialogs' font, in pixels.
constexpr int kBaseUnitX = 6;
constexpr int kBaseUnitY = 13;

}  // namespace

std::string LanguageText(const char* key) {
  return GetLanguageTexts().GetString(key, "VALUE");
}

RECT DialogUnits(int x, int y, int width, int height) {
  const LONG left = x * kBaseUnitX / 4;
  const LONG top = y * kBaseUnitY / 8;
  return RECT{left, top, left + width * kBaseUnitX / 4, top + height * kBaseUnitY / 8};
}

POINT CentredOnScreen(const RECT& window, int screenWidth, int screenHeight) {
  return POINT{(screenWidth - (window.Width() + 1)) / 2, (screenHeight - (window.Height() + 1)) / 2};
}

void CreateControl(CWnd& control, CWnd* dialog, UINT id, const std::string& text, const RECT& rect) {
  control.Create(text, rect, dialog, id);
}
