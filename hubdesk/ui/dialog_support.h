#pragma once
// Small pieces the Hub Desk dialogs share: their texts, the small icon and centring on the screen.
#include <string>

#include "platform/mfc/wnd.h"

// A text of the current language (section "VALUE").
std::string LanguageText(const char* key);

// The top-left corner that centres a window on a screen: its size counts one pixel more on each axis,
// and halves round towards zero.
POINT CentredOnScreen(const RECT& window, int screenWidth, int screenHeight);
// Moves a top-level window to the centre of the screen (GetSystemMetrics).
void CentreOnScreen(CWnd& window);
// Centres the window on its owner while the owner is shown, else on the screen.
void CentreOnOwner(CWnd& window, const CWnd* owner);

struct HICON__;

// "\res\ZEV_logo.ico" of the program folder at 16 x 16, set as a dialog's small icon when it loads;
// a member of the dialog, so the icon goes with it.
class SmallProgramIcon {
 public:
  SmallProgramIcon() = default;
  ~SmallProgramIcon();
  SmallProgramIcon(const SmallProgramIcon&) = delete;
  SmallProgramIcon& operator=(const SmallProgramIcon&) = delete;
  void SetOn(CWnd& window);

 private:
  HICON__* icon_ = nullptr;
};
