// Hub Desk on a virtual display, used as a person uses it: the mouse and the keyboard go through the X
// server's own input (XTEST), clicks held about 100 ms and keys typed one by one. --script only waits,
// tells where things are on the display, and keeps pictures (in this test's folder of the build).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "platform/mfc/messages.h"
#include "platform/sysroot/registry_fixture.h"
#include "platform/sysroot/sysroot.h"
#include "tests/hubdesk_ui/program_fixture.h"
#include "tests/mfc_fltk/x_person.h"
#include "tests/mfc_fltk/xvfb.h"

namespace {

using namespace std::chrono_literals;

constexpr int kConnectButton = 1070;
constexpr int kDisconnectButton = 1072;
constexpr int kMessageBoxText = 0xFFFF;
constexpr int kOk = 1;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

POINT middle(const RECT& r) {
  return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

class PersonRoadTest : public ScriptedProgramTest {
 protected:
  void SetUp() override {
    // The name the driver gives the box as this computer's.
    ASSERT_EQ(
        tethra::sysroot::loadRegistryFixture(
            *tethra::sysroot::registry(),
            "HKLM\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName | ComputerName | "
            "REG_SZ | SCRIPT-PC"),
        tethra::sysroot::RegistryResult::Ok);
    ScriptedProgramTest::SetUp();
    std::string why;
    if (!display_.Start(why)) GTEST_SKIP() << why;
    person_ = XPerson(display_.name());
    ASSERT_TRUE(person_.Available(why)) << why;
  }

  void start() { startScripted({"DISPLAY=" + display_.name()}); }

  // Where a where or where-in step finds something; false when it is not on the display (asked again
  // for a while when it is there but not drawn yet: the display draws at its own pace).
  bool where(const std::string& what, RECT& at, std::chrono::seconds patience = 60s) {
    const std::string ok = "script: ok " + what + ": ";
    std::string report;
    WaitFor(
        [&] {
          report = step(what);
          return report.rfind(ok, 0) == 0 || !contains(report, "not shown on the display");
        },
        patience);
    if (report.rfind(ok, 0) != 0) return false;
    std::istringstream numbers(report.substr(ok.size()));
    LONG x = 0, y = 0, w = 0, h = 0;
    if (!(numbers >> x >> y >> w >> h)) return false;
    at = RECT{x, y, x + w, y + h};
    return true;
  }

  // A person's click (or right click) in the middle of what `what` finds.
  bool clickOn(const std::string& what, int button = 1) {
    RECT at{};
    if (!where(what, at)) return false;
    const POINT m = middle(at);
    return person_.Click(m.x, m.y, button);
  }

  // Keeps the main window's picture in the test's folder of the build.
  void keepPicture(const std::string& name) {
    const std::string path = (std::filesystem::current_path() / name).string();
    EXPECT_EQ(step("screenshot " + path), "script: ok screenshot " + path);
  }

  bool mainWindowShown() {
    RECT at{};
    return where("where-in Hub Desk 0", at, 0s);
  }

  VirtualDisplay display_;
  XPerson person_;
};

TEST_F(PersonRoadTest, SelectADeviceAndConnectItWithTheMouseAfterAContextMenuClosedWithEscape) {
  auto& box = addBox("Office", {"printer-epson-l100"});
  const std::string product = box.devices().at(0).product;
  start();
  ASSERT_EQ(step("wait-tree " + product), "script: ok wait-tree " + product);
  ASSERT_TRUE(clickOn("where " + product));
  // The device's context menu, closed again with Escape: the window's buttons still take clicks. The
  // menu is an unnamed window of its own while it is up.
  const int before = person_.ShownUnnamedWindows();
  ASSERT_TRUE(clickOn("where " + product, 3));
  ASSERT_TRUE(WaitFor([&] { return person_.ShownUnnamedWindows() == before + 1; }, 10s)) << "no menu came up";
  ASSERT_TRUE(person_.Key("Escape"));
  ASSERT_TRUE(WaitFor([&] { return person_.ShownUnnamedWindows() == before; }, 10s))
      << "Escape left the menu up";
  ASSERT_TRUE(clickOn("where-in Hub Desk " + std::to_string(kConnectButton)));
  EXPECT_EQ(step("wait-tree SCRIPT-PC"), "script: ok wait-tree SCRIPT-PC");
  keepPicture("person_connected.png");
  EXPECT_EQ(step("exit"), "script: ok exit");
  EXPECT_EQ(waitForHubDeskExit(60s), 0);
}

TEST_F(PersonRoadTest, ADiskConnectedAndDisconnectedWithTheMouseIsEjectedAndGivenBack) {
  auto& box = addBox("Office", {"msc-flash-kingston-dt20"});
  const std::string product = box.devices().at(0).product;
  start();
  ASSERT_EQ(step("wait-tree " + product), "script: ok wait-tree " + product);
  ASSERT_TRUE(clickOn("where " + product));
  ASSERT_TRUE(clickOn("where-in Hub Desk " + std::to_string(kConnectButton)));
  ASSERT_EQ(step("wait-tree SCRIPT-PC"), "script: ok wait-tree SCRIPT-PC");
  ASSERT_TRUE(clickOn("where " + product));
  ASSERT_TRUE(clickOn("where-in Hub Desk " + std::to_string(kDisconnectButton)));
  // Given back: the tree no longer names this computer, and no notice said the eject failed.
  EXPECT_TRUE(WaitFor(
      [&] { return !contains(waitForTree([](const std::string&) { return true; }), "SCRIPT-PC"); }, 60s));
  RECT notice{};
  EXPECT_FALSE(where("where-in could not be disconnected 0", notice, 0s));
  keepPicture("person_disconnected.png");
  EXPECT_EQ(step("exit"), "script: ok exit");
  EXPECT_EQ(waitForHubDeskExit(60s), 0);
}

TEST_F(PersonRoadTest, EscapeHidesTheWindowIntoTheTrayAndADoubleClickThereBringsItBack) {
  auto& box = addBox("Office", {"printer-epson-l100"});
  const std::string product = box.devices().at(0).product;
  start();
  ASSERT_EQ(step("wait-tree " + product), "script: ok wait-tree " + product);
  ASSERT_TRUE(clickOn("where " + product));
  ASSERT_TRUE(person_.Key("Escape"));
  ASSERT_TRUE(WaitFor([&] { return !mainWindowShown(); })) << "Escape did not hide the window";
  // The tray's face sits at the screen's bottom right corner (800 x 600 on the virtual display).
  ASSERT_TRUE(person_.DoubleClick(800 - 12, 600 - 12));
  ASSERT_TRUE(WaitFor([&] { return mainWindowShown(); })) << "the tray icon did not bring the window back";
  // Closed by its close box, as a person closes it, it goes to the tray again.
  EXPECT_EQ(step("exit"), "script: ok exit");
  EXPECT_EQ(waitForHubDeskExit(60s), 0);
}

TEST_F(PersonRoadTest, ALongNoticeIsReadableCentredOnTheWindowAndItsOkTakesAPersonsClick) {
  // A box in server mode: Connect of its disk is refused with a notice.
  auto& box = addBox("Office", {"msc-flash-kingston-dt20"}, [](tethra::serverbox::ServerBoxConfig& config) {
    config.announcement.announceValue = 0;
  });
  const std::string product = box.devices().at(0).product;
  start();
  ASSERT_EQ(step("wait-tree " + product), "script: ok wait-tree " + product);
  ASSERT_TRUE(clickOn("where " + product));
  RECT window{}, notice{}, text{}, ok{};
  ASSERT_TRUE(where("where-in Hub Desk 0", window));
  ASSERT_TRUE(clickOn("where-in Hub Desk " + std::to_string(kConnectButton)));
  ASSERT_EQ(step("wait-dialog Server mode"), "script: ok wait-dialog Server mode");
  ASSERT_TRUE(where("where-in Server mode 0", notice));
  ASSERT_TRUE(where("where-in Server mode " + std::to_string(kMessageBoxText), text));
  ASSERT_TRUE(where("where-in Server mode " + std::to_string(kOk), ok));
  // The whole text lies inside the box, above its button, and the box sits in the middle of the window.
  EXPECT_GE(text.left, notice.left);
  EXPECT_LE(text.right, notice.right);
  EXPECT_LT(text.bottom, ok.top);
  EXPECT_LE(ok.bottom, notice.bottom);
  EXPECT_NEAR(middle(notice).x, middle(window).x, 2);
  // The window's rectangle is its client area with its menu; the menu bar (22 pixels) is drawn above it.
  EXPECT_NEAR(middle(notice).y, middle(window).y, 12);
  const POINT press = middle(ok);
  ASSERT_TRUE(person_.Click(press.x, press.y));
  EXPECT_EQ(step("wait-hidden Server mode"), "script: ok wait-hidden Server mode");
  EXPECT_EQ(step("exit"), "script: ok exit");
  EXPECT_EQ(waitForHubDeskExit(60s), 0);
}

TEST_F(PersonRoadTest, EachMenuCommandOpensItsWindowFromTheMenuBar) {
  auto& box = addBox("Office", {"printer-epson-l100"});
  const std::string product = box.devices().at(0).product;
  start();
  ASSERT_EQ(step("wait-tree " + product), "script: ok wait-tree " + product);
  RECT window{};
  ASSERT_TRUE(where("where-in Hub Desk 0", window));
  struct Command {
    int menu;  // titles to the right of System
    int item;  // items below the first
    const char* shows;
  };
  const Command commands[] = {{1, 0, "Start Hub Desk when Windows starts"},
                              {1, 1, "Auto-Connect Printer List"},
                              {2, 0, "About Hub Desk"}};
  for (const Command& c : commands) {
    SCOPED_TRACE(c.shows);
    // The menu bar's first title, System, then the keyboard along the bar and down its menu, each key
    // once the menu it is meant for is up (a popup without a name), as a person waits to see it: a key
    // that comes before goes to a menu that is on its way out.
    const int shown = person_.ShownUnnamedWindows();
    ASSERT_TRUE(person_.Click(window.left + 20, window.top + 11));
    ASSERT_TRUE(WaitFor([&] { return person_.ShownUnnamedWindows() > shown; }, 60s));
    for (int i = 0; i < c.menu; ++i) {
      const std::string before = person_.ShownUnnamedWindowIds();
      ASSERT_TRUE(person_.Key("Right"));
      ASSERT_TRUE(WaitFor(
          [&] {
            const std::string now = person_.ShownUnnamedWindowIds();
            return now != before && std::count(now.begin(), now.end(), '\n') > shown;
          },
          60s));
    }
    for (int i = 0; i <= c.item; ++i) ASSERT_TRUE(person_.Key("Down"));
    ASSERT_TRUE(person_.Key("Return"));
    ASSERT_EQ(step(std::string("wait-dialog ") + c.shows), std::string("script: ok wait-dialog ") + c.shows);
    RECT dialog{};
    ASSERT_TRUE(where(std::string("where-in ") + c.shows + " 0", dialog));
    // In the middle of the window (whose rectangle has the 22-pixel menu bar above its client area).
    EXPECT_NEAR(middle(dialog).x, middle(window).x, 2);
    EXPECT_NEAR(middle(dialog).y, middle(window).y, 12);
    keepPicture(std::string("person_menu_") + std::to_string(c.menu) + std::to_string(c.item) + ".png");
    // Escape closes it as its Cancel.
    ASSERT_TRUE(
        person_.Run({"mousemove", std::to_string(middle(dialog).x), std::to_string(middle(dialog).y)}));
    ASSERT_TRUE(person_.Key("Escape"));
    ASSERT_EQ(step(std::string("wait-hidden ") + c.shows), std::string("script: ok wait-hidden ") + c.shows);
  }
  EXPECT_EQ(step("exit"), "script: ok exit");
  EXPECT_EQ(waitForHubDeskExit(60s), 0);
}

}  // namespace
