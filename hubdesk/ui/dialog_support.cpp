#include "hubdesk/ui/dialog_support.h"

#include "hubdesk/core/settings_file.h"
#include "platform/mfc/gdi.h"
#include "platform/mfc/screen.h"

std::string LanguageText(const char* key) {
  return GetLanguageTexts().GetString(key, "VALUE");
}

POINT CentredOnScreen(const RECT& window, int screenWidth, int screenHeight) {
  return POINT{(screenWidth - (window.Width() + 1)) / 2, (screenHeight - (window.Height() + 1)) / 2};
}

void CentreOnScreen(CWnd& window) {
  const RECT& r = window.GetWindowRect();
  const POINT at = CentredOnScreen(r, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
  window.MoveWindow(RECT{at.x, at.y, at.x + r.Width(), at.y + r.Height()});
}

SmallProgramIcon::~SmallProgramIcon() {
  if (icon_ != nullptr) DestroyIcon(icon_);
}

void SmallProgramIcon::SetOn(CWnd& window) {
  if (icon_ == nullptr) {
    icon_ = static_cast<HICON>(
        LoadImage(nullptr, mfc::ResourcePath("ZEV_logo.ico"), IMAGE_ICON, 16, 16, LR_LOADFROMFILE));
  }
  if (icon_ != nullptr) window.SetIcon(icon_, FALSE);
}
