/*
 * Looks up dialog texts, centres windows on the screen or on their owner, and gives them the small
 * program icon. The screen arithmetic sits in CentredOnScreen, which takes plain sizes, while
 * CentreOnScreen supplies the real ones and moves the window.
 */
#include "hubdesk/ui/dialog_support.h"

#include "hubdesk/core/settings_file.h"
#include "platform/mfc/gdi.h"
#include "platform/mfc/screen.h"

std::string LanguageText(const char* key) {
  return GetLanguageTexts().GetString(key, "VALUE");
}

POINT CentredOnScreen(const RECT& window, int screenWidth, int screenHeight) {
  // A 425 x 55 window on a 1920 x 1080 screen lands at (1920 - 426) / 2 = 747 and (1080 - 56) / 2
  // = 512. A window larger than the screen gets a negative corner.
  return POINT{(screenWidth - (window.Width() + 1)) / 2, (screenHeight - (window.Height() + 1)) / 2};
}

void CentreOnScreen(CWnd& window) {
  const RECT& r = window.GetWindowRect();
  const POINT at = CentredOnScreen(r, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
  window.MoveWindow(RECT{at.x, at.y, at.x + r.Width(), at.y + r.Height()});
}

void CentreOnOwner(CWnd& window, const CWnd* owner) {
  // A minimised window still counts as visible, yet its rectangle is no useful place to centre on,
  // hence the separate IsIconic test.
  if (owner == nullptr || owner->GetSafeHwnd() == nullptr || !owner->IsWindowVisible() || owner->IsIconic()) {
    CentreOnScreen(window);
    return;
  }
  const RECT& r = window.GetWindowRect();
  const RECT& around = owner->GetWindowRect();
  const LONG left = around.left + (around.Width() - r.Width()) / 2;
  const LONG top = around.top + (around.Height() - r.Height()) / 2;
  window.MoveWindow(RECT{left, top, left + r.Width(), top + r.Height()});
}

SmallProgramIcon::~SmallProgramIcon() {
  // An icon loaded from a file without LR_SHARED belongs to the caller and has to be destroyed.
  if (icon_ != nullptr) DestroyIcon(icon_);
}

void SmallProgramIcon::SetOn(CWnd& window) {
  // Loaded once and then reused. After a failed load the window keeps the icon it had, and the
  // next call tries again.
  if (icon_ == nullptr) {
    icon_ = static_cast<HICON>(
        LoadImage(nullptr, mfc::ResourcePath("ZEV_logo.ico"), IMAGE_ICON, 16, 16, LR_LOADFROMFILE));
  }
  if (icon_ != nullptr) window.SetIcon(icon_, FALSE);
}
