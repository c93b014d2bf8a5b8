#pragma once
/*
 * A person at a virtual display, through the X server's own input (XTEST, played by xdotool): the
 * pointer moves, buttons go down and up, keys are typed one by one, as a person's hand makes them.
 *
 * Promises: every call runs xdotool to its end on the display given (or DISPLAY) and answers whether it
 * succeeded; `click` holds the button about 100 ms and `type` waits between keys, a person's pace.
 * Available says why input cannot be played (no xdotool). Screen positions are the display's pixels.
 * Does not: wait for the program to react (the caller polls what it expects), or need a window manager.
 */
#include <string>
#include <vector>

class XPerson {
 public:
  // An empty display plays on DISPLAY.
  explicit XPerson(std::string display = {}) : display_(std::move(display)) {}

  // True when xdotool runs; otherwise why not.
  bool Available(std::string& why) const;
  // The pointer to x, y and the button down (and nothing else).
  bool Press(int x, int y, int button = 1) const;
  bool Release(int button = 1) const;
  // Press, hold about holdMs, release.
  bool Click(int x, int y, int button = 1, int holdMs = 100) const;
  bool DoubleClick(int x, int y) const;
  // Types the text one key after another, delayMs apart.
  bool Type(const std::string& text, int delayMs = 60) const;
  // Keys by their X names ("Escape", "Tab", "ctrl+a", "BackSpace").
  bool Key(const std::string& names) const;
  // Any xdotool command line; with `output`, what it printed is kept there.
  bool Run(const std::vector<std::string>& arguments, std::string* output = nullptr) const;
  // How many windows without a name the display shows at its top level (the root among them): an
  // unnamed popup, such as a popup menu, adds one.
  int ShownUnnamedWindows() const;
  // Those windows' ids, one a line: a popup that gives way to another (a menu bar's next menu) changes
  // them without changing their number.
  std::string ShownUnnamedWindowIds() const;

 private:
  std::string display_;
};
