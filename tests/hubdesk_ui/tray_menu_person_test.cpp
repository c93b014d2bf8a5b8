// The tray icon's menu at each edge and corner of the screen, as a person meets it on a virtual display.
// The tray's face sits at the screen's bottom right only, so the menu is opened at the other places as
// the tray opens it for a right click on its icon: the cursor moved there and the icon's message posted
// to Hub Desk's hidden main window. The person's pointer rests there, and the person picks Open in the
// menu through the X server's input (a click held about 100 ms) while Hub Desk's thread runs the menu.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/mfc/fltk/renderer.h"
#include "platform/mfc/screen.h"
#include "platform/mfc/tray.h"
#include "tests/hubdesk_ui/main_dialog_fixture.h"
#include "tests/mfc_fltk/display_suite.h"
#include "tests/mfc_fltk/x_person.h"

namespace {

using namespace std::chrono_literals;

// Polls `done` (bounded in real time); `between` runs between the looks.
bool waitFor(const std::function<bool()>& done, const std::function<void()>& between,
             std::chrono::seconds limit) {
  for (const auto deadline = std::chrono::steady_clock::now() + limit; !done();) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    between();
  }
  return true;
}

struct ShownWindow {
  std::string id;
  RECT at;
};

class TrayMenuPersonTest : public OnDisplay<MainDialogTest> {
 protected:
  void SetUp() override {
    if (!skipReason().empty()) GTEST_SKIP() << skipReason();
    MainDialogTest::SetUp();
    std::string why;
    ASSERT_TRUE(person_.Available(why)) << why;
    ASSERT_TRUE(open());
    dialog_->ShowWindow(TRUE);
    renderer_ = std::make_unique<mfc_fltk::Renderer>(*dialog_);
  }
  void TearDown() override {
    if (!skipReason().empty()) return;
    renderer_.reset();
    MainDialogTest::TearDown();
  }

  // Runs the window (FLTK and the queue) until `done` holds; false when it did not in a minute.
  bool pumpUntil(const std::function<bool()>& done) {
    return waitFor(
        done, [&] { renderer_->WaitAndPump(0.02); }, 60s);
  }

  // The display's shown top-level windows without a name (the tray's face and popups among them).
  std::vector<ShownWindow> unnamedWindows() const {
    std::vector<ShownWindow> shown;
    std::istringstream ids(person_.ShownUnnamedWindowIds());
    for (std::string id; std::getline(ids, id);) {
      std::string geometry;
      if (id.empty() || !person_.Run({"getwindowgeometry", "--shell", id}, &geometry)) continue;
      const auto field = [&](const std::string& name) {
        const size_t p = geometry.find(name + "=");
        return p == std::string::npos ? -1 : std::atoi(geometry.c_str() + p + name.size() + 1);
      };
      const int x = field("X"), y = field("Y"), w = field("WIDTH"), h = field("HEIGHT");
      if (w > 0 && h > 0) shown.push_back({id, RECT{x, y, x + w, y + h}});
    }
    return shown;
  }

  // An unnamed window shown now that was not among `before`.
  std::optional<RECT> newUnnamedWindow(const std::vector<ShownWindow>& before) const {
    for (const ShownWindow& w : unnamedWindows()) {
      bool known = false;
      for (const ShownWindow& b : before) known = known || b.id == w.id;
      if (!known) return w.at;
    }
    return std::nullopt;
  }

  std::unique_ptr<mfc_fltk::Renderer> renderer_;
  XPerson person_;
};

TEST_F(TrayMenuPersonTest, AtEachEdgeAndCornerTheMenuOpensBesideThePointerOnTheScreenAndTakesAClick) {
  ASSERT_TRUE(pumpUntil([&] {
    RECT at{};
    return renderer_->ScreenRect(*dialog_, nullptr, at);
  })) << "the main window never showed";
  const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
  // The tray's face: one icon's square at the screen's bottom right.
  const RECT face{width - 24, height - 24, width, height};
  struct Place {
    const char* name;
    POINT pointer;  // the middle of a 24-pixel icon against the edge
  };
  const Place places[] = {{"top left", {12, 12}},
                          {"top", {width / 2, 12}},
                          {"top right", {width - 12, 12}},
                          {"left", {12, height / 2}},
                          {"right", {width - 12, height / 2}},
                          {"bottom left", {12, height - 12}},
                          {"bottom", {width / 2, height - 12}}};
  for (const Place& place : places) {
    SCOPED_TRACE(place.name);
    const POINT p = place.pointer;
    // Into the tray as Escape puts it; the person sees the tray's face before the menu opens.
    dialog_->PostMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    std::vector<ShownWindow> before;
    ASSERT_TRUE(pumpUntil([&] {
      if (dialog_->IsWindowVisible() || !tray::find(dialog_->GetSafeHwnd(), dialog_->m_nid.uID)) return false;
      before = unnamedWindows();
      for (const ShownWindow& w : before)
        if (w.at.left == face.left && w.at.top == face.top && w.at.right == face.right &&
            w.at.bottom == face.bottom)
          return true;
      return false;
    })) << "the window did not go into the tray";
    ASSERT_TRUE(person_.Run({"mousemove", std::to_string(p.x), std::to_string(p.y)}));

    // The person's hand: once the menu is up, a click on its first item, Open. Should the menu never
    // show, Escape ends whatever popup is up so that the menu's loop returns.
    std::optional<RECT> menu;
    bool clicked = false;
    std::atomic<bool> handDone{false};
    std::thread hand([&] {
      waitFor([&] { return (menu = newUnnamedWindow(before)).has_value(); },
              [] { std::this_thread::sleep_for(50ms); }, 60s);
      if (menu.has_value()) {
        clicked = person_.Click((menu->left + menu->right) / 2, menu->top + (menu->bottom - menu->top) / 4);
      } else {
        person_.Key("Escape");
      }
      handDone = true;
    });
    // As the tray does for a right click on its icon.
    SetCursorPos(p.x, p.y);
    dialog_->PostMessage(dialog_->m_nid.uCallbackMessage, dialog_->m_nid.uID, WM_RBUTTONDOWN);
    const bool opened = pumpUntil([&] { return handDone && dialog_->IsWindowVisible(); });
    if (!handDone) person_.Key("Escape");
    hand.join();

    ASSERT_TRUE(menu.has_value()) << "no menu came up";
    EXPECT_FALSE(p.x >= menu->left && p.x < menu->right && p.y >= menu->top && p.y < menu->bottom)
        << "the menu " << menu->left << "," << menu->top << " " << menu->right << "," << menu->bottom
        << " lies under the pointer at " << p.x << "," << p.y;
    EXPECT_GE(menu->left, 0);
    EXPECT_GE(menu->top, 0);
    EXPECT_LE(menu->right, width);
    EXPECT_LE(menu->bottom, height);
    EXPECT_TRUE(clicked);
    ASSERT_TRUE(opened) << "the person's Open did not bring the window back";
    EXPECT_FALSE(tray::find(dialog_->GetSafeHwnd(), dialog_->m_nid.uID).has_value());
  }
}

}  // namespace
