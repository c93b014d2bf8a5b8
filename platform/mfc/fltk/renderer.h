#pragma once
/*
 * Mirrors a top-level CWnd and its children into an FLTK window, and turns FLTK input back into the
 * window's own messages.
 *
 * Promises:
 * - The CWnd state stays the truth: Sync copies text, rectangle, visible and enabled flags and the tree
 *   nodes (text, expanded) into the FLTK widgets; nothing flows the other way except user input.
 * - A press on a button child posts WM_COMMAND (id, BN_CLICKED) with the button's handle to the parent's
 *   queue; a mouse press on a tree node goes through CTreeCtrl::Click as NM_CLICK, NM_DBLCLK or NM_RCLICK
 *   (all but the right button select it), a keyboard selection through SelectItem; opening or
 *   closing a node in FLTK expands or collapses it in the CTreeCtrl; a user's move or resize of the window
 *   becomes MoveWindow, closing it posts WM_CLOSE. FLTK never dispatches messages:
 *   WaitAndPump runs FLTK for at most the given time, then the CWinThread's queue.
 * - Post wakes a waiting FLTK loop with Fl::awake, so a worker's message is dispatched at once.
 * - Text is drawn in DejaVu Sans, the font the system uses in place of Verdana.
 * - The paint records of the top-level window and of its pages (child dialogs) are drawn behind their
 *   controls (paint_replay.h), again whenever the window paints; opening the display sets the screen's metrics (screen.h) to the display's.
 * Does not: open a display (DisplayAvailable says whether one opens; without one, run headless and
 * construct no Renderer), render menus or the paint records of children other than pages, or outlive the top-level CWnd object it
 * mirrors (a destroyed window is hidden).
 * Children that are not tree controls are shown as push buttons with their text.
 */
#include <memory>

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

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Writes the top-level window's pixels as an RGB PNG; false when the window is not shown or the file
// cannot be written.
bool SaveWindowPng(Renderer& renderer, const CWnd& top, const char* path);

}  // namespace mfc_fltk
