// A hand-over between two computers as the owner's person meets it: computer A's Hub Desk on a virtual
// display, used through the X server's input (clicks held about 100 ms), computer B's headless and
// scripted. A's person takes the disk and accepts B's request; A's buttons then show the disk as held
// by another computer with no other click on the item, and the person's Request gets it back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "hubdesk/ui/main_dialog.h"
#include "hubdesk/ui/receive_request_dlg.h"
#include "tests/hubdesk_requests_e2e/two_computers.h"
#include "tests/hubdesk_ui/window_picture.h"
#include "tests/mfc_fltk/x_person.h"
#include "tests/mfc_fltk/xvfb.h"

namespace {

using namespace std::chrono_literals;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class HandOverPersonTest : public TwoComputersTest {
 protected:
  void SetUp() override {
    TwoComputersTest::SetUp();
    if (HasFatalFailure()) return;
    std::string why;
    if (!display_.Start(why)) GTEST_SKIP() << why;
    person_ = XPerson(display_.name());
    ASSERT_TRUE(person_.Available(why)) << why;
    startBox({"msc-flash-kingston-dt20"});
    a_->startHubDesk(true, display_.name());
    b_->startHubDesk(true);
    for (auto* computer : {a_.get(), b_.get()}) {
      const std::string picture =
          computer->waitForTree([&](const std::string& p) { return !deviceLine(p, "mass-storage").empty(); });
      disk_ = itemText(deviceLine(picture, "mass-storage"));
      ASSERT_FALSE(disk_.empty()) << computer->name() << " never showed the box's disk:\n" << picture;
    }
  }

  bool heldBy(const std::string& host) {
    return waitUntil([&] {
      const auto holding = box_->holding(kDiskNo);
      return holding.owner == host && holding.lockType == 2;
    });
  }

  // Where A's where or where-in step finds something on the display (asked again while it is not
  // drawn yet: the display draws at its own pace); false when it is not there.
  bool where(const std::string& what, RECT& at) {
    const std::string ok = "script: ok " + what + ": ";
    std::string report;
    waitUntil([&] {
      report = a_->step(what);
      return report.starts_with(ok) || !contains(report, "not shown on the display");
    });
    std::istringstream numbers(report.starts_with(ok) ? report.substr(ok.size()) : "");
    LONG x = 0, y = 0, w = 0, h = 0;
    if (!(numbers >> x >> y >> w >> h)) return false;
    at = RECT{x, y, x + w, y + h};
    return true;
  }

  // A's person clicks in the middle of what the step finds.
  bool clickOn(const std::string& what) {
    RECT at{};
    return where(what, at) && person_.Click((at.left + at.right) / 2, (at.top + at.bottom) / 2);
  }

  // How A's main-window buttons are drawn in a picture of the window taken now (kept in the test's
  // folder of the build): "enabled" or "disabled" for each, by name; nothing when no picture could be
  // taken.
  std::optional<std::string> drawn(const std::vector<std::pair<UINT, std::string>>& buttons) {
    const std::string path = (std::filesystem::current_path() / "person_hand_over.png").string();
    RECT window{};
    WindowPicture picture;
    if (!where("where-in Hub Desk 0", window) ||
        a_->step("screenshot " + path) != "script: ok screenshot " + path ||
        !ReadWindowPicture(path, picture))
      return std::nullopt;
    std::string states;
    for (const auto& [id, name] : buttons) {
      RECT button{};
      if (!where("where-in Hub Desk " + std::to_string(id), button)) return std::nullopt;
      states += name + (CaptionDrawnBlack(picture, window, button) ? " enabled" : " disabled") + "; ";
    }
    return states;
  }

  static constexpr uint8_t kDiskNo = 1;
  VirtualDisplay display_;
  XPerson person_;
  std::string disk_;
};

TEST_F(HandOverPersonTest, AfterAcceptingARequestTheOwnersButtonsFollowAndItsRequestGetsTheDiskBack) {
  // A's person selects the disk and, once Connect shows enabled, connects it.
  ASSERT_TRUE(clickOn("where " + disk_));
  ASSERT_TRUE(waitUntil([&] { return drawn({{IDC_BTN_CONNECT, "Connect"}}) == "Connect enabled; "; }));
  ASSERT_TRUE(clickOn("where-in Hub Desk " + std::to_string(IDC_BTN_CONNECT)));
  ASSERT_TRUE(heldBy("HOST-A")) << "the box never had the disk locked by A";
  ASSERT_TRUE(b_->ok("wait-tree [Connected by HOST-A]"));

  // B asks for it; A's person accepts in the window that shows the request.
  ASSERT_TRUE(b_->ok("select " + disk_));
  ASSERT_TRUE(b_->ok("press request"));
  ASSERT_TRUE(a_->ok("wait-dialog Reply to Request"));
  ASSERT_TRUE(clickOn("where-in Reply to Request " + std::to_string(IDC_RECEIVE_ACCEPT)));
  ASSERT_TRUE(heldBy("HOST-B")) << "the box never had the disk locked by B";
  ASSERT_TRUE(a_->ok("wait-tree [Connected by HOST-B]"));
  ASSERT_TRUE(a_->ok("wait-hidden Reply to Request"));

  // The disk is still A's selection, now held by another computer: Request and Connect are drawn
  // enabled and Disconnect disabled, with no other click on the item.
  const std::string held = "Request enabled; Connect enabled; Disconnect disabled; ";
  std::optional<std::string> seen;
  ASSERT_TRUE(waitUntil([&] {
    seen = drawn(
        {{IDC_BTN_REQUEST, "Request"}, {IDC_BTN_CONNECT, "Connect"}, {IDC_BTN_DISCONNECT, "Disconnect"}});
    return seen == held;
  })) << "after the hand-over the buttons are drawn: "
      << seen.value_or("(no picture)");

  // The person's click on Request asks B, whose acceptance gives the disk back to A.
  ASSERT_TRUE(clickOn("where-in Hub Desk " + std::to_string(IDC_BTN_REQUEST)));
  ASSERT_TRUE(a_->ok("wait-dialog Waiting for the response"));
  ASSERT_TRUE(b_->ok("wait-dialog Reply to Request"));
  ASSERT_TRUE(b_->ok("click Reply to Request " + std::to_string(IDC_RECEIVE_ACCEPT)));
  EXPECT_TRUE(a_->ok("wait-dialog The device is now connected to this computer."));
  EXPECT_TRUE(heldBy("HOST-A")) << "the box never had the disk locked by A again";
}

}  // namespace
