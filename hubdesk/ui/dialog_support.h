#pragma once
// Small pieces the Hub Desk dialogs share: their texts, dialog units and centring on the screen.
#include <string>

#include "platform/mfc/wnd.h"

// A text of the current language (section "VALUE").
std::string LanguageText(const char* key);

// A rectangle given in dialog units, in pixels of the dialogs' 8-point font (a dialog unit is a
// quarter of the font's average width across and an eighth of its height down).
RECT DialogUnits(int x, int y, int width, int height);

// The top-left corner that centres a window on a screen: its size counts one pixel more on each axis,
// and halves round towards zero.
POINT CentredOnScreen(const RECT& window, int screenWidth, int screenHeight);

// Creates a child control of a dialog at `rect` (pixels); the caller owns the object.
void CreateControl(CWnd& control, CWnd* dialog, UINT id, const std::string& text, const RECT& rect);
