#pragma once
/*
 * The AppKit classes of the installer application, state first: the application object with its
 * delegate and run loop, windows with text fields and buttons made from an interface description,
 * sheets, and alerts.
 *
 * Promises:
 * - The state of every window and control is the truth (title, texts, enabled, visible, attached
 *   sheet); without a display nothing else exists, and a renderer may only mirror it.
 * - Button::performClick runs the button's action on the caller's thread, only while the button is
 *   enabled, as a click does.
 * - Alert::runModal asks the alert responder, which answers as a person would (tests and scripted runs
 *   install one); the default responder answers with the first button. The answer is
 *   NSAlertFirstButtonReturn + the button's index.
 * - Application::run calls applicationDidFinishLaunching: from the run loop, then runs it until
 *   terminate(), reaping ended child processes on every pass; terminate() calls
 *   applicationWillTerminate: once and stops the loop.
 * Does not: draw anything, lay out controls, or nest run loops for modal alerts (the responder answers
 * at once).
 */
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/run_loop.h"

namespace appkit {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

class View {
 public:
  View(std::string name, Rect frame) : name_(std::move(name)), frame_(frame) {}
  virtual ~View() = default;
  const std::string& name() const { return name_; }
  Rect frame() const { return frame_; }

 private:
  std::string name_;
  Rect frame_;
};

class TextField : public View {
 public:
  using View::View;
  const std::string& stringValue() const { return text_; }
  void setStringValue(std::string text) { text_ = std::move(text); }

 private:
  std::string text_;
};

class Button : public View {
 public:
  using View::View;
  const std::string& title() const { return title_; }
  void setTitle(std::string title) { title_ = std::move(title); }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  void setAction(std::function<void()> action) { action_ = std::move(action); }
  // Whether the action ran.
  bool performClick();

 private:
  std::string title_;
  bool enabled_ = true;
  std::function<void()> action_;
};

enum class ControlKind { TextField, Button };

struct ControlDescription {
  ControlKind kind;
  std::string name;
  Rect frame;
  std::string text;
};

struct WindowDescription {
  std::string name;
  std::string title;
  Rect frame;
  bool visibleAtLaunch = true;
  std::vector<ControlDescription> controls;
};

class Window {
 public:
  explicit Window(const WindowDescription& description);
  const std::string& name() const { return name_; }
  const std::string& title() const { return title_; }
  void setTitle(std::string title) { title_ = std::move(title); }
  Rect frame() const { return frame_; }
  bool isVisible() const { return visible_; }
  void makeKeyAndOrderFront() { visible_ = true; }
  void orderOut() { visible_ = false; }

  // The control of that name and kind; null when the description has none.
  TextField* textField(const std::string& name) const;
  Button* button(const std::string& name) const;
  const std::vector<std::unique_ptr<View>>& views() const { return views_; }

  // Sheets: one at a time, shown attached to this window.
  bool beginSheet(Window& sheet);
  void endSheet(Window& sheet);
  Window* attachedSheet() const { return sheet_; }
  Window* sheetParent() const { return parent_; }

 private:
  std::string name_;
  std::string title_;
  Rect frame_;
  bool visible_;
  std::vector<std::unique_ptr<View>> views_;
  Window* sheet_ = nullptr;
  Window* parent_ = nullptr;
};

constexpr long NSAlertFirstButtonReturn = 1000;

class Alert {
 public:
  std::string messageText;
  std::string informativeText;
  void addButtonWithTitle(std::string title) { buttons_.push_back(std::move(title)); }
  const std::vector<std::string>& buttons() const { return buttons_; }
  long runModal() const;

 private:
  std::vector<std::string> buttons_;
};

using AlertResponder = std::function<long(const Alert&)>;
// Installs a responder and gives back the previous one (empty: the default, the first button).
AlertResponder setAlertResponder(AlertResponder responder);

class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  virtual void applicationDidFinishLaunching() {}
  virtual void applicationWillTerminate() {}
  virtual bool applicationShouldHandleReopen(bool /*hasVisibleWindows*/) { return true; }
};

class Application {
 public:
  Application() = default;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  void setDelegate(ApplicationDelegate* delegate) { delegate_ = delegate; }
  RunLoop& runLoop() { return loop_; }
  // Launches (posts the did-finish-launching call); run() or the test's passes deliver it.
  void finishLaunching();
  void run();
  void terminate();
  bool terminated() const { return terminated_; }
  // A click on the Dock icon: the delegate decides.
  bool reopen(bool hasVisibleWindows);

  // Test and script helpers on the run loop: every pass that has work, without waiting; and passes
  // for realMs of real time or until the predicate holds.
  void settle();
  bool runUntil(const std::function<bool()>& done, int realMs);

 private:
  RunLoop loop_;
  ApplicationDelegate* delegate_ = nullptr;
  bool launched_ = false;
  bool terminated_ = false;
};

}  // namespace appkit
