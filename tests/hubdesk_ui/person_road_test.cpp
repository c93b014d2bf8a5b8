// Hub Desk on a virtual display, used as a person uses it: the mouse and the keyboard go through the X
// server's own input (XTEST), clicks held about 100 ms and keys typed one by one. --script only waits,
// tells where things are on the display, and keeps pictures (in this test's folder of the build).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/mfc/messages.h"
#include "platform/sysroot/registry_fixture.h"
#include "platform/sysroot/sysroot.h"
#include "platform/win32/profile.h"
#include "tests/hubdesk_ui/program_fixture.h"
#include "tests/hubdesk_ui/window_picture.h"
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

  // Whether the main window's button is drawn enabled in a picture of the window taken now.
  bool buttonDrawnEnabled(int id, const std::string& picturePath) {
    RECT window{}, button{};
    WindowPicture picture;
    return where("where-in Hub Desk 0", window) && where("where-in Hub Desk " + std::to_string(id), button) &&
           step("screenshot " + picturePath) == "script: ok screenshot " + picturePath &&
           ReadWindowPicture(picturePath, picture) && CaptionDrawnBlack(picture, window, button);
  }

  // The display's shown top-level windows without a name (popups among them), by id.
  std::vector<std::string> unnamedWindows() {
    std::string found;
    person_.Run({"search", "--onlyvisible", "--maxdepth", "1", "--name", "^$"}, &found);
    std::vector<std::string> ids;
    std::istringstream lines(found);
    for (std::string id; std::getline(lines, id);)
      if (!id.empty()) ids.push_back(id);
    return ids;
  }

  // Where an unnamed window shown since `before` is; false while there is none.
  bool newUnnamedWindow(const std::vector<std::string>& before, RECT& at) {
    for (const std::string& id : unnamedWindows()) {
      if (std::find(before.begin(), before.end(), id) != before.end()) continue;
      std::string geometry;
      if (!person_.Run({"getwindowgeometry", "--shell", id}, &geometry)) continue;
      const auto field = [&](const std::string& name) {
        const size_t p = geometry.find(name + "=");
        return p == std::string::npos ? -1 : std::atoi(geometry.c_str() + p + name.size() + 1);
      };
      const int x = field("X"), y = field("Y"), w = field("WIDTH"), h = field("HEIGHT");
      if (w <= 0 || h <= 0) continue;
      at = RECT{x, y, x + w, y + h};
      return true;
    }
    return false;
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
  ASSERT_TRUE(WaitFor([&] { return person_.ShownUnnamedWindows() == before + 1; }, 60s)) << "no menu came up";
  ASSERT_TRUE(person_.Key("Escape"));
  ASSERT_TRUE(WaitFor([&] { return person_.ShownUnnamedWindows() == before; }, 60s))
      << "Escape left the menu up";
  ASSERT_TRUE(clickOn("where-in Hub Desk " + std::to_string(kConnectButton)));
  EXPECT_EQ(step("wait-tree SCRIPT-PC"), "script: ok wait-tree SCRIPT-PC");
  keepPicture("person_connected.png");
  EXPECT_EQ(step("exit"), "script: ok exit");
  EXPECT_EQ(waitForHubDeskExit(60s), 0);
}

TEST_F(PersonRoadTest, ABoundPrinterShowsItsMarkerBesideItsNameNotOverIt) {
  auto& box = addBox("Office", {"printer-epson-l100"});
  // The same printer on a box with another MAC address stays unbound: its row shows the whole name.
  addBox("Home", {"printer-epson-l100"},
         [](tethra::serverbox::ServerBoxConfig& config) { config.announcement.mac[5] ^= 0x40; });
  const tethra::serverbox::SimulatedDevice printer = box.devices().at(0);
  // The printer bound for auto-connect in the settings the program starts from: its section is the
  // device's vendor-product-serial key, with the box's MAC address.
  const auto& d = printer.deviceDescriptor;
  char key[64];
  std::snprintf(key, sizeof key, "%02X%02X-%02X%02X-", d[9], d[8], d[11], d[10]);
  const std::string section = key + printer.serial;
  const auto& m = box.config().announcement.mac;
  char mac[18];
  std::snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
  const std::u16string file = u"C:\\Program Files\\Tethra\\res\\HubDesk_Setting.ini";
  for (const auto& [name, value] : {std::pair<std::string, std::string>{"ConnectType", "Shared"},
                                    {"PrinterDriver", "Office Laser"},
                                    {"IP", box.address()},
                                    {"ServerMac", mac}}) {
    const std::u16string wideSection(section.begin(), section.end()), wideKey(name.begin(), name.end()),
        wideValue(value.begin(), value.end());
    ASSERT_TRUE(
        WritePrivateProfileStringW(wideSection.c_str(), wideKey.c_str(), wideValue.c_str(), file.c_str()));
  }
  start();
  waitForTree([&](const std::string& tree) {
    const size_t first = tree.find(printer.product);
    return first != std::string::npos && tree.find(printer.product, first + 1) != std::string::npos;
  });
  const std::string path = (std::filesystem::current_path() / "person_bound_printer.png").string();
  // The marker is drawn once the model has bound the printer: pictures are taken until it shows.
  WindowPicture picture;
  int markerLeft = 0, markerTop = 0, markerBottom = 0;
  const auto red = [](const png_byte* p) { return p[0] > 200 && p[1] < 40 && p[2] < 40; };
  const auto dark = [&](int x, int y) {
    const png_byte* p = picture.at(x, y);
    return !red(p) && p[0] + p[1] + p[2] < 3 * 128;
  };
  ASSERT_TRUE(WaitFor(
      [&] {
        if (step("screenshot " + path) != "script: ok screenshot " + path ||
            !ReadWindowPicture(path, picture))
          return false;
        markerLeft = picture.width, markerTop = picture.height, markerBottom = -1;
        for (int y = 0; y < picture.height; ++y) {
          for (int x = 0; x < picture.width; ++x) {
            if (!red(picture.at(x, y))) continue;
            markerLeft = std::min(markerLeft, x);
            markerTop = std::min(markerTop, y);
            markerBottom = std::max(markerBottom, y);
          }
        }
        return markerBottom >= 0;
      },
      60s))
      << "no auto-connect marker in " << path;
  // The bound row's text (its picture and name) left of the marker.
  int textLeft = picture.width;
  for (int y = markerTop; y <= markerBottom; ++y)
    for (int x = 0; x < markerLeft; ++x)
      if (dark(x, y)) textLeft = std::min(textLeft, x);
  ASSERT_LT(textLeft, markerLeft) << "no name beside the marker in " << path;
  // The unbound twin: the rows that show the same pixels from the name on up to where the marker
  // starts (the bound row's picture, 16 pixels, may differ by its tree lines).
  const int nameLeft = textLeft + 20;
  const int height = markerBottom - markerTop + 1;
  int twin = -1;
  for (int top = 0; top + height <= picture.height && twin < 0; ++top) {
    if (top > markerTop - height && top < markerBottom + 1) continue;
    bool same = true, anyDark = false;
    for (int y = 0; y < height && same; ++y) {
      for (int x = nameLeft; x < markerLeft && same; ++x) {
        same = std::equal(picture.at(x, markerTop + y), picture.at(x, markerTop + y) + 3,
                          picture.at(x, top + y));
        anyDark = anyDark || dark(x, top + y);
      }
    }
    if (same && anyDark) twin = top;
  }
  ASSERT_GE(twin, 0) << "the bound printer's name is not drawn as the unbound one's in " << path;
  // The whole name (the twin's dark pixels) ends before the marker starts.
  int nameRight = -1;
  for (int y = twin; y < twin + height; ++y)
    for (int x = nameLeft; x < picture.width - 20; ++x)
      if (dark(x, y)) nameRight = std::max(nameRight, x);
  EXPECT_LT(nameRight, markerLeft) << "the marker covers the name's end in " << path;
  EXPECT_EQ(step("exit"), "script: ok exit");
  EXPECT_EQ(waitForHubDeskExit(60s), 0);
}

TEST_F(PersonRoadTest, ADiskConnectedAndDisconnectedWithTheMouseIsEjectedAndGivenBack) {
  auto& box = addBox("Office", {"msc-flash-kingston-dt20"});
  const std::string product = box.devices().at(0).product;
  start();
  ASSERT_EQ(step("wait-tree " + product), "script: ok wait-tree " + product);
  const std::string picture = (std::filesystem::current_path() / "person_disconnected.png").string();
  // Nothing selected yet: Connect is drawn disabled.
  EXPECT_FALSE(buttonDrawnEnabled(kConnectButton, picture));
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
  // Connect follows the free disk's state with no other click on the item, and takes the next click.
  ASSERT_TRUE(WaitFor([&] { return buttonDrawnEnabled(kConnectButton, picture); }, 60s))
      << "Connect stayed disabled on the free disk: " << picture;
  ASSERT_TRUE(clickOn("where-in Hub Desk " + std::to_string(kConnectButton)));
  EXPECT_EQ(step("wait-tree SCRIPT-PC"), "script: ok wait-tree SCRIPT-PC");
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
  // Hidden again, a right click there opens the icon's menu (Open, Exit) beside the pointer at the
  // screen's bottom edge, never under it, and the Exit a person aims at ends the program.
  ASSERT_TRUE(clickOn("where " + product));
  ASSERT_TRUE(person_.Key("Escape"));
  ASSERT_TRUE(WaitFor([&] { return !mainWindowShown(); })) << "Escape did not hide the window again";
  const POINT tray{800 - 12, 600 - 12};
  const std::vector<std::string> before = unnamedWindows();
  ASSERT_TRUE(person_.Click(tray.x, tray.y, 3));
  RECT menu{};
  ASSERT_TRUE(WaitFor([&] { return newUnnamedWindow(before, menu); }, 60s)) << "no tray menu came up";
  EXPECT_FALSE(tray.x >= menu.left && tray.x < menu.right && tray.y >= menu.top && tray.y < menu.bottom)
      << "the menu " << menu.left << "," << menu.top << " " << menu.right << "," << menu.bottom
      << " lies under the pointer";
  EXPECT_LE(menu.bottom, 600);
  ASSERT_TRUE(person_.Click(middle(menu).x, menu.top + (menu.bottom - menu.top) * 3 / 4));
  EXPECT_EQ(waitForHubDeskExit(120s), 0);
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
