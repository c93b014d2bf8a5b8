#pragma once
/*
 * The FLTK side of the dialog controls (controls.h, list_ctrl.h), used by the renderer only.
 *
 * Promises: a view copies its control's state at Sync and draws only that copy, so a control that goes
 * between two syncs is never read. A person's input becomes the message the control takes from a person
 * (BM_CLICK, kInputSelect, kInputClick), posted to the control; a click into a control that takes typing
 * asks for the focus through the renderer (Focus). A password edit hands the view only its display text.
 * Does not: own its widget (the window does), or dispatch anything.
 */
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/mfc/wnd.h"

#include <FL/Fl_Image.H>
#include <FL/Fl_Multi_Label.H>

class Fl_Widget;
struct Fl_Menu_Item;
class CMenu;

namespace mfc_fltk {

// What the renderer does for a view on a person's click into a control.
using FocusRequest = std::function<void(HWND control)>;

class ControlView {
 public:
  virtual ~ControlView() = default;
  Fl_Widget* widget() const { return widget_; }
  // Copies the control's state (the CWnd is the one the view was made for).
  virtual void Sync(CWnd& control) = 0;

 protected:
  Fl_Widget* widget_ = nullptr;
};

// A view for a control of the classes above, made in the current FLTK group at x, y, w, h; nullptr for
// any other window.
std::unique_ptr<ControlView> MakeControlView(CWnd& control, int x, int y, int w, int h, FocusRequest focus);

// Shows the menu as an FLTK popup at x, y of the window and answers the command picked, or 0. It opens
// below and right of the point, above it when it does not fit below, and moves left to fit the screen:
// never under the point.
UINT PopupMenu(const CMenu& menu, int x, int y);

// What menu items point at: their texts, and the pictures an item shows beside its text.
struct MenuStorage {
  std::deque<std::string> texts;
  std::deque<std::unique_ptr<Fl_Image>> pictures;
  std::deque<Fl_Multi_Label> labels;
};

// A menu as FLTK menu items (terminated), each command item's user data its command id; an item with
// bitmaps (SetMenuItemBitmaps) shows the one for its check state before its text. What the items point
// at lives in `storage`, which must outlive them. Returns a text that changes whenever what is shown
// changes.
std::string MenuItems(const CMenu& menu, std::vector<Fl_Menu_Item>& items, MenuStorage& storage);

}  // namespace mfc_fltk
