#pragma once
/*
 * Mirrors a top-level CWnd and its children into an FLTK window, and turns FLTK input back into the
 * window's own messages.
 *
 * Promises:
 * - The CWnd state stays the truth: Sync copies every window below the top one (children, their pages
 *   and the pages' controls, placed in the top window's client area) into FLTK widgets: text, rectangle,
 *   visible and enabled flags, the tree's nodes, and each dialog control's own state through its view
 *   (control_views.h; a password edit gives only its password characters). Nothing flows the other way
 *   except user input.
 * - The top-level windows the mirrored window owns (its dialogs, modal or not) are mirrored too, each in
 *   a window of its own at the place the window's rectangle gives, for as long as they exist; each has
 *   a frame drawn over the outer three pixels of its client area (a dark line and a raised edge).
 * - The thread's first renderer also mirrors, the same way, the thread's shown dialogs that no window
 *   owns (a wizard or a message box run without owner), as the desktop shows every top-level window,
 *   unless a renderer of their own shows them; the one that came up last takes the keyboard. Other
 *   windows without owner (hidden helpers) are not drawn.
 * - Input becomes the messages a person's action sends, posted to the queue: BM_CLICK to a button
 *   (a child of plain CWnd posts WM_COMMAND, id and BN_CLICKED, to its parent), kInputSelect to a combo
 *   box or tab control, kInputClick to a list, WM_KEYDOWN and WM_CHAR to the focused window (the top
 *   window when the focus lies elsewhere). A click into an edit gives it the focus. A mouse press on a
 *   tree node goes through CTreeCtrl::Click as NM_CLICK, NM_DBLCLK or NM_RCLICK (all but the right
 *   button select it), a keyboard selection through SelectItem; opening or closing a node in FLTK
 *   expands or collapses it in the CTreeCtrl; a user's move or resize of the window becomes MoveWindow,
 *   its close box posts WM_CLOSE (a dialog takes that as Cancel). A disabled window (the owner of a modal
 *   dialog) takes no input.
 * - FLTK never dispatches messages: WaitAndPump runs FLTK for at most the given time, then the
 *   CWinThread's queue. While a Renderer exists, the thread's modal loops (DoModal) run FLTK in their
 *   waits, so a modal dialog is drawn and takes input.
 * - TrackPopupMenu shows an FLTK popup menu while a Renderer exists and no ScriptedUser is on the
 *   thread.
 * - Post wakes a waiting FLTK loop with Fl::awake, so a worker's message is dispatched at once.
 * - Text is drawn in DejaVu Sans, the font the system uses in place of Verdana.
 * - The top window's menu (CWnd::GetMenu) is a menu bar above its client area, which moves down by the
 *   bar's height (the FLTK window is that much taller); a pick posts WM_COMMAND (the id, code 0) to the
 *   window. Tree nodes show their image list's pictures, push buttons their picture above the text, the
 *   window its icon; a window the program minimises is iconised, and shown again when restored. Mouse
 *   input moves the cursor (screen.h), Shift is reported as WM_KEYDOWN / WM_KEYUP of VK_SHIFT.
 * - The paint records of the top-level window and of its pages (child dialogs) are drawn behind their
 *   controls (paint_replay.h), again whenever the window paints; opening the display sets the screen's
 *   metrics (screen.h) to the display's.
 * Does not: open a display (DisplayAvailable says whether one opens; without one, run headless and
 * construct no Renderer), render the paint records of children other than pages, or outlive
 * the top-level CWnd object it mirrors in use (a destroyed window is hidden; a Renderer whose CWnd
 * object is gone may only be destroyed, which reads nothing of it).
 */
#include <memory>

#include "platform/mfc/tree_ctrl.h"
#include "platform/mfc/wnd.h"

class Fl_Widget;

namespace mfc_fltk {

// Opens the X display named by DISPLAY once; false when there is none.
bool DisplayAvailable();
// Closes the display before the server that serves it goes away; no Renderer may be left.
void CloseDisplay();

class Renderer {
 public:
  // On the window's thread, after DisplayAvailable() returned true.
  explicit Renderer(CWnd& top);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Copies the CWnd state into the FLTK widgets, creating and removing widgets as children come and go.
  void Sync();
  // Runs FLTK's event loop for at most `seconds` (less when input or Fl::awake arrives), dispatches the
  // CWinThread's queue, and syncs; returns how many messages were dispatched.
  int WaitAndPump(double seconds);
  // Any thread: posts to the window's queue and wakes the FLTK loop.
  static BOOL Post(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  // The widget mirroring a window (the top-level window or a child), or nullptr; for tools and tests.
  Fl_Widget* WidgetFor(const CWnd& wnd) const;
  // Where a window (item null) or a tree's node is drawn on the display, in screen pixels; false when it
  // is not shown. For tools that play a person's mouse.
  bool ScreenRect(const CWnd& wnd, HTREEITEM item, RECT& out) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Writes the top-level window's pixels as an RGB PNG; false when the window is not shown or the file
// cannot be written.
bool SaveWindowPng(Renderer& renderer, const CWnd& top, const char* path);

}  // namespace mfc_fltk
