#pragma once
/*
 * The notification area's face on a display: a small window without a frame, kept above the others at
 * the screen's bottom right, that shows each tray icon (tray.h) with its tip and plays a person's mouse
 * on it through tray::mouse (left press, double click, right press), so a window hidden into the tray
 * can be brought back by hand.
 *
 * Promises: Sync shows the icons there are now, in the order added and where tray::mouse places the
 * cursor for them (24 pixels apart, from the screen's right edge), and hides the face when there are
 * none. Clicks are handed over after FLTK returns (TakeInput), so no window handler runs inside FLTK.
 * Does not: show balloons, or the icons of other processes.
 */
#include <memory>

namespace mfc_fltk {

class TrayFace {
 public:
  TrayFace();
  ~TrayFace();
  TrayFace(const TrayFace&) = delete;
  TrayFace& operator=(const TrayFace&) = delete;

  void Sync();
  // Plays the clicks FLTK saw since the last call on their icons.
  void TakeInput();
  // True while the face is shown; for tests.
  bool Shown() const;
  // The screen position of the middle of the icon at `index`; for tests.
  void IconMiddle(int index, int& x, int& y) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace mfc_fltk
