/*
 * Runs the application's launch, loop and shutdown, and holds the logic of its windows, sheets and
 * alerts. Launching posts the delegate's first call to the loop; run() then alternates loop passes
 * with reapChildren() until terminate() stops the loop. An attached sheet is a pair of pointers,
 * one in each window, set and cleared together. The alert responder is shared by the whole
 * process, behind its own lock.
 */
#include "platform/appkit/application.h"

#include <chrono>
#include <mutex>

#include "platform/appkit/authorization.h"

namespace appkit {
namespace {

std::mutex gResponderLock;
AlertResponder gResponder;

}  // namespace

bool Button::performClick() {
  if (!enabled_ || !action_) return false;
  auto action = action_;  // the action may change the button's action
  action();
  return true;
}

Window::Window(const WindowDescription& description)
    : name_(description.name), title_(description.title), frame_(description.frame), visible_(description.visibleAtLaunch) {
  for (const ControlDescription& control : description.controls) {
    if (control.kind == ControlKind::TextField) {
      auto field = std::make_unique<TextField>(control.name, control.frame);
      field->setStringValue(control.text);
      views_.push_back(std::move(field));
    } else {
      auto button = std::make_unique<Button>(control.name, control.frame);
      button->setTitle(control.text);
      views_.push_back(std::move(button));
    }
  }
}

// The first view with the name decides: if it is of the other kind the cast gives null, and later
// views are not tried.
TextField* Window::textField(const std::string& name) const {
  for (const auto& view : views_)
    if (view->name() == name) return dynamic_cast<TextField*>(view.get());
  return nullptr;
}

Button* Window::button(const std::string& name) const {
  for (const auto& view : views_)
    if (view->name() == name) return dynamic_cast<Button*>(view.get());
  return nullptr;
}

bool Window::beginSheet(Window& sheet) {
  if (sheet_ != nullptr || sheet.parent_ != nullptr || &sheet == this) return false;
  sheet_ = &sheet;
  sheet.parent_ = this;
  sheet.visible_ = true;
  return true;
}

void Window::endSheet(Window& sheet) {
  if (sheet_ != &sheet) return;
  sheet_ = nullptr;
  sheet.parent_ = nullptr;
  sheet.visible_ = false;
}

long Alert::runModal() const {
  AlertResponder responder;
  {
    // Copied out so that the responder runs without the lock and may itself call setAlertResponder
    // or show another alert.
    std::lock_guard<std::mutex> guard(gResponderLock);
    responder = gResponder;
  }
  return responder ? responder(*this) : NSAlertFirstButtonReturn;
}

AlertResponder setAlertResponder(AlertResponder responder) {
  std::lock_guard<std::mutex> guard(gResponderLock);
  std::swap(gResponder, responder);
  return responder;
}

void Application::finishLaunching() {
  if (launched_) return;
  launched_ = true;
  // The delegate is looked up when the pass runs, so it may be set after this call; a terminate()
  // before that pass suppresses the call.
  loop_.post([this] {
    if (delegate_ && !terminated_) delegate_->applicationDidFinishLaunching();
  });
}

void Application::run() {
  finishLaunching();
  while (!loop_.stopped()) {
    loop_.runOnce(clock().manual() ? 50 : 200);
    reapChildren();
  }
}

void Application::terminate() {
  if (terminated_) return;
  // Set before the delegate is called, so a terminate() from inside applicationWillTerminate
  // returns at once.
  terminated_ = true;
  if (delegate_) delegate_->applicationWillTerminate();
  loop_.stop();
}

bool Application::reopen(bool hasVisibleWindows) {
  return delegate_ ? delegate_->applicationShouldHandleReopen(hasVisibleWindows) : true;
}

void Application::settle() {
  while (!terminated_ && loop_.runOnce(0)) reapChildren();
}

bool Application::runUntil(const std::function<bool()>& done, int realMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
  while (!done()) {
    // The predicate is asked once more on giving up, so the last pass still counts. With realMs 0
    // no pass runs.
    if (terminated_ || std::chrono::steady_clock::now() >= deadline) return done();
    loop_.runOnce(20);
    reapChildren();
  }
  return true;
}

}  // namespace appkit
