// HubDeskInstaller: the macOS installer application of the kernel extension.
//
// Without options it runs until the person ends it. For scripted runs (tests, the demo):
//   --press BUTTON      clicks InstallBtn, CancelBtn, GotoBtn or FinishBtn once the application is
//                       ready for a person's next click (repeatable, in order)
//   --alert-answer N    answers every alert with its N-th button (1 = first, the default)
//   --exit-when-idle    ends once the presses are made and nothing is under way
//   --timeout SECONDS   ends with status 1 when the script has not finished by then (default 120)
//   --screenshot PNG    on a display: saves the window as the script ends
// With an X display (DISPLAY) the window is drawn and clicks on it work; without one it runs headless.
// A scripted run prints the window's state as it ends.
#include <chrono>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <string>

#include "platform/appkit/application.h"
#include "platform/appkit/authorization.h"
#include "platform/appkit/fltk/renderer.h"
#include "platform/appkit/foundation.h"
#include "platform/sysroot/sysroot.h"
#include "tools/HubDeskInstaller/app_delegate.h"

using namespace appkit;
using hubdesk_installer::AppDelegate;

namespace {

void printState(const AppDelegate& delegate) {
  auto button = [](const Button* b) { return "\"" + b->title() + "\"" + (b->isEnabled() ? "" : " (disabled)"); };
  std::cout << "window: \"" << delegate.MainWindow()->title() << "\"\n"
            << "TextField1: \"" << delegate.TextField1()->stringValue() << "\"\n"
            << "TextField2: \"" << delegate.TextField2()->stringValue() << "\"\n"
            << "CancelBtn: " << button(delegate.CancelBtn()) << "\nInstallBtn: " << button(delegate.InstallBtn()) << "\n"
            << "sheet: " << (delegate.MainWindow()->attachedSheet() ? "BlockWindow" : "none") << std::endl;
}

int usage() {
  std::cerr << "usage: HubDeskInstaller [--press BUTTON]... [--alert-answer N] [--exit-when-idle] [--timeout SECONDS]"
               " [--screenshot PNG]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (!tethra::sysroot::usableRoot("HubDeskInstaller")) return 1;
  std::string myPath = argc > 0 && argv[0] ? std::string(argv[0]).substr(0, 511) : std::string();
  NSLog("argv[0]:" + myPath + " ");

  std::deque<std::string> presses;
  long answer = 1;
  bool exitWhenIdle = false;
  int timeoutSeconds = 120;
  std::string screenshot;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool hasValue = i + 1 < argc;
    if (arg == "--press" && hasValue) {
      presses.push_back(argv[++i]);
    } else if (arg == "--alert-answer" && hasValue) {
      answer = std::atol(argv[++i]);
      if (answer < 1) return usage();
    } else if (arg == "--exit-when-idle") {
      exitWhenIdle = true;
    } else if (arg == "--screenshot" && hasValue) {
      screenshot = argv[++i];
    } else if (arg == "--timeout" && hasValue) {
      timeoutSeconds = std::atoi(argv[++i]);
      if (timeoutSeconds < 1) return usage();
    } else {
      return usage();
    }
  }
  bool scripted = !presses.empty() || exitWhenIdle;
  if (answer != 1)
    setAlertResponder([answer](const Alert& alert) {
      std::cout << "alert: \"" << alert.informativeText << "\" answered with button " << answer << std::endl;
      return NSAlertFirstButtonReturn + answer - 1;
    });

  Application app;
  AppDelegate delegate(app, myPath);
  app.setDelegate(&delegate);
  app.finishLaunching();
  std::unique_ptr<appkit_fltk::Renderer> renderer;
  if (appkit_fltk::DisplayAvailable())
    renderer = std::make_unique<appkit_fltk::Renderer>(app, *delegate.MainWindow(), *delegate.BlockWindow());
  // One pass of the application: its run loop, ended children, and the display when there is one.
  auto pass = [&](int waitMs) {
    app.runLoop().runOnce(renderer ? 0 : waitMs);
    reapChildren();
    if (renderer) renderer->pump(waitMs / 1000.0);
  };
  if (!scripted) {
    while (!app.terminated()) pass(100);
    return 0;
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  bool launched = false;
  app.runLoop().post([&] { launched = true; });
  int status = 0;
  while (!app.terminated()) {
    pass(100);
    bool idle = launched && !delegate.busy() && app.runLoop().pendingTimers() == 0;
    if (!idle) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::cout << "script: timed out" << std::endl;
        status = 1;
        break;
      }
      continue;
    }
    if (!presses.empty()) {
      std::string name = presses.front();
      presses.pop_front();
      Button* button = name == "InstallBtn"  ? delegate.InstallBtn()
                       : name == "CancelBtn" ? delegate.CancelBtn()
                       : name == "GotoBtn"   ? delegate.GotoBtn()
                       : name == "FinishBtn" ? delegate.FinishBtn()
                                             : nullptr;
      bool clicked = button && button->performClick();
      std::cout << "script: " << (clicked ? "ok " : "failed ") << name << std::endl;
    } else if (exitWhenIdle) {
      if (!screenshot.empty()) {
        bool saved = renderer && renderer->savePng(screenshot);
        std::cout << "screenshot: " << (saved ? "saved " + screenshot : std::string("no display")) << std::endl;
      }
      app.terminate();
    }
  }
  printState(delegate);
  return status;
}
