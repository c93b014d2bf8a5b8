#pragma once
/*
 * Dialog templates as tables in code: the dialog's caption, style and size, and one row per control
 * (kind, id, text, style, rectangle), all in dialog units.
 *
 * Promises:
 * - One fixed mapping from dialog units to pixels for every dialog: the base units of the system's
 *   8-point dialog font, 6 pixels across and 13 down, so a horizontal unit is 6/4 pixel and a vertical
 *   unit 13/8 pixel. Each coordinate is mapped on its own and rounded to the nearest pixel, halves away
 *   from zero (as the platform's MulDiv does): a rectangle x, y, cx, cy in units becomes the pixels
 *   [MapX(x), MapY(y)] to [MapX(x + cx), MapY(y + cy)].
 * - A row's style holds the window styles (WS_GROUP, WS_TABSTOP, WS_DISABLED) and the control's own bits
 *   (BS_, ES_, SS_, CBS_, LVS_); `hidden` creates it invisible, as a row without WS_VISIBLE does on the
 *   platform. A template with WS_CHILD makes a child dialog (a page inside a tab control).
 * Does not: carry fonts (every dialog uses the one font above) or menus.
 */
#include <string>
#include <vector>

#include "platform/mfc/messages.h"

enum class ControlKind {
  Static,     // CStatic: text, or a picture with SS_BITMAP / SS_ICON
  Button,     // CButton: push, default push, check box, radio, group box (by its BS_ style)
  Edit,       // CEdit
  ComboBox,   // CComboBox, a drop-down list
  Tab,        // CTabCtrl
  IPAddress,  // CIPAddressCtrl
  Progress,   // CProgressCtrl
  ListView,   // CListCtrl in report view
  TreeView,   // CTreeCtrl
};

struct DialogItem {
  ControlKind kind;
  UINT id;
  std::string text;
  DWORD style;
  int x;
  int y;
  int cx;
  int cy;
  bool hidden = false;
};

struct DialogTemplate {
  std::string caption;
  DWORD style;
  int x;
  int y;
  int cx;
  int cy;
  std::vector<DialogItem> items;
};

// The fixed base units of the mapping above.
constexpr int kDialogBaseUnitX = 6;
constexpr int kDialogBaseUnitY = 13;

// One coordinate in dialog units to pixels, rounded to the nearest (halves away from zero).
constexpr LONG DialogUnitsToPixelsX(int units) {
  long long scaled = static_cast<long long>(units) * kDialogBaseUnitX;
  return static_cast<LONG>(scaled >= 0 ? (scaled + 2) / 4 : -((-scaled + 2) / 4));
}
constexpr LONG DialogUnitsToPixelsY(int units) {
  long long scaled = static_cast<long long>(units) * kDialogBaseUnitY;
  return static_cast<LONG>(scaled >= 0 ? (scaled + 4) / 8 : -((-scaled + 4) / 8));
}

// A rectangle given as left, top, width and height in dialog units, in pixels.
constexpr RECT DialogUnitsToPixels(int x, int y, int cx, int cy) {
  return RECT{DialogUnitsToPixelsX(x), DialogUnitsToPixelsY(y), DialogUnitsToPixelsX(x + cx),
              DialogUnitsToPixelsY(y + cy)};
}

// The platform's MapDialogRect: each field of a rectangle in dialog units mapped to pixels.
constexpr void MapDialogRect(RECT& rect) {
  rect = RECT{DialogUnitsToPixelsX(rect.left), DialogUnitsToPixelsY(rect.top),
              DialogUnitsToPixelsX(rect.right), DialogUnitsToPixelsY(rect.bottom)};
}
