#pragma once
/*
 * The FLTK renderer of the AppKit stand-in: mirrors a window, its text fields and buttons and the sheet
 * attached to it on an X display, and turns clicks back into the buttons' actions.
 *
 * Promises:
 * - DisplayAvailable opens the display named by DISPLAY once (asking Xlib first, so a missing display is
 *   false, never the end of the process).
 * - The state of the appkit objects stays the truth: sync() copies titles, texts, enabled and visible
 *   states and the attached sheet into the widgets; nothing flows back except clicks, which are posted
 *   to the application's run loop as performClick, so actions run where they always run.
 * - A sheet is drawn inside its parent window, at the top and centred, as the platform shows sheets.
 * - pump() lets FLTK handle pending events for at most the given time, then syncs.
 * - savePng writes the window as drawn (sheet included) as an RGB PNG.
 * Does not: mirror windows other than the one given and its sheet, follow a resize by the person, or
 * draw alerts (they are answered by the responder).
 */
#include <memory>
#include <string>

#include "platform/appkit/application.h"

namespace appkit_fltk {

bool DisplayAvailable();

class Renderer {
 public:
  // Shows `window` (and, while attached, `sheet`); after DisplayAvailable() returned true.
  Renderer(appkit::Application& application, appkit::Window& window, appkit::Window& sheet);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  void sync();
  void pump(double seconds);
  bool savePng(const std::string& path);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace appkit_fltk
