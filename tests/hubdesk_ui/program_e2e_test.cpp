// hubdesk as a person runs it, against the real driver host and simulated boxes that broadcast on the
// loopback network: headless, and on a virtual display.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/imaging/codecs.h"
#include "platform/sysroot/registry_fixture.h"
#include "platform/sysroot/registry_store.h"
#include "platform/sysroot/sysroot.h"
#include "platform/win32/profile.h"
#include "testbed/serverbox/wire_format.h"
#include "tests/hubdesk_ui/program_fixture.h"
#include "tests/mfc_fltk/xvfb.h"

namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The number of device lines under the server line that names the address.
size_t devicesOf(const std::string& picture, const std::string& ip) {
  const size_t server = picture.find(" - " + ip + "\"");
  if (server == std::string::npos) return 0;
  size_t count = 0;
  for (size_t at = picture.find('\n', server);
       at != std::string::npos && picture.compare(at + 1, 9, "  device ") == 0;
       at = picture.find('\n', at + 1))
    ++count;
  return count;
}

TEST_F(HubDeskProgramTest, BothBoxesAndTheirDevicesAppearAndABoxThatStopsLeavesTheTree) {
  auto& office = addBox("Office", {"printer-epson-l100", "hid-keyboard-trust", "msc-flash-kingston-dt20"});
  auto& lab = addBox("Lab", {"audio-uac1-cmedia-speaker", "hid-mouse-usb-optical"});
  startHubDesk();
  std::string picture = waitForTree([&](const std::string& p) {
    return devicesOf(p, office.address()) == 3 && devicesOf(p, lab.address()) == 2;
  });
  ASSERT_EQ(devicesOf(picture, office.address()), 3u) << picture;
  ASSERT_EQ(devicesOf(picture, lab.address()), 2u) << picture;
  EXPECT_TRUE(contains(picture, "server \"Office - " + office.address() + "\" image 0 (server)")) << picture;
  EXPECT_TRUE(contains(picture, "(printer)")) << picture;
  EXPECT_TRUE(contains(picture, "(mass-storage)")) << picture;
  EXPECT_TRUE(contains(picture, "(audio)")) << picture;

  lab.stop();
  picture = waitForTree([&](const std::string& p) { return !contains(p, lab.address()); });
  EXPECT_FALSE(contains(picture, lab.address())) << picture;
  EXPECT_EQ(devicesOf(picture, office.address()), 3u) << picture;
}

// A box with many devices: the driver announces the box before its device list has arrived, and the
// list's own event makes Hub Desk read it again, so every device reaches the tree.
TEST_F(HubDeskProgramTest, EveryDeviceOfABoxWithManyDevicesAppears) {
  const std::vector<std::string> catalogue = {"audio-uac1-cmedia-speaker",
                                              "cdc-acm-cobolt",
                                              "displaylink-dl165",
                                              "hid-keyboard-trust",
                                              "hid-mouse-usb-optical",
                                              "hub-usb2-smsc-4port-mtt",
                                              "mfp-hp-psc2400",
                                              "msc-flash-kingston-dt20",
                                              "printer-epson-l100",
                                              "uas-enclosure-asmedia-asm1153e"};
  std::vector<std::string> devices;
  for (int round = 0; round < 3; ++round) devices.insert(devices.end(), catalogue.begin(), catalogue.end());
  auto& office = addBox("Office", devices);
  startHubDesk();
  const std::string picture =
      waitForTree([&](const std::string& p) { return devicesOf(p, office.address()) == devices.size(); });
  EXPECT_EQ(devicesOf(picture, office.address()), devices.size()) << picture;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// On a network where nothing announces, the listeners sit in their waits (6 s, 5 s for the companion
// port). The stop must wake them: each case asks for the end just after a pass began, then sends SIGTERM;
// the pass must end by the stop, not run out its wait (which the listener logs as "skRetVal(0)"). The
// program's own limit on its shut-down is raised, so a loaded machine cannot end it with status 1.
TEST_F(HubDeskProgramTest, OnAQuietNetworkTheShutDownWakesTheListeners) {
  struct Case {
    const char* name;
    bool companionPort;
    bool exitFirst;  // Exit from the window (the script) before the signal
  } cases[] = {
      {"SIGTERM", false, false},
      {"SIGTERM with the companion port", true, false},
      {"Exit with the companion port", true, true},
  };
  const std::filesystem::path log = sysroot_.path() / "hubdesk.log";
  const auto logText = [&] {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WritePrivateProfileStringW(u"HUBDESKSETTING", u"APP", c.companionPort ? u"1" : u"0",
                               u"C:\\Program Files\\Tethra\\res\\HubDesk_Setting.ini");
    const std::string fifo = (sysroot_.path() / "script.fifo").string();
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    startHubDesk({"--script", fifo}, {"TETHRA_STOP_BUDGET_MS=60000"});
    int writer = -1;
    for (int attempt = 0; attempt < 600 && writer < 0; ++attempt) {
      writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(writer, 0) << "hubdesk did not open its script";
    // A pass just began: the UDP listener's first silent pass ended, or the companion listener's
    // second pass started (its first starts with the program).
    const std::string mark = c.companionPort ? "ListenForAppPacket start" : "[UDPListener] skRetVal(0)";
    const std::string ranOut = c.companionPort ? "[AppListener] skRetVal(0)" : "[UDPListener] skRetVal(0)";
    const size_t wanted = c.companionPort ? 2 : 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (occurrences(logText(), mark) < wanted && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(occurrences(logText(), mark), wanted) << logText();
    if (c.exitFirst) {
      ASSERT_EQ(::write(writer, "exit\n", 5), 5);
    }
    const size_t ranOutBefore = occurrences(logText(), ranOut);
    ASSERT_TRUE(signalHubDesk(SIGTERM));
    EXPECT_EQ(waitForHubDeskExit(std::chrono::seconds(120)), 0) << logText();
    EXPECT_EQ(occurrences(logText(), ranOut), ranOutBefore) << "a pass waited out its time after the stop\n"
                                                            << logText();
    ::close(writer);
  }
}

// A connect waits on a box that does not answer the claim while a disk of another box is connected: a
// stop signal still ends the program cleanly (status 0, inside the time it allows), and the disk is given
// back on its box. The claim is never answered, so the driver gives it up only after its 15 s; the
// program is allowed 10 s here (3 s on a person's computer, more room for a loaded machine), so a
// shut-down that waited behind the claim would still end with status 1.
class StalledClaimTest : public ScriptedProgramTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(
        tethra::sysroot::loadRegistryFixture(
            *tethra::sysroot::registry(),
            "HKLM\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName | ComputerName | "
            "REG_SZ | STOP-PC"),
        tethra::sysroot::RegistryResult::Ok);
    ScriptedProgramTest::SetUp();
  }
};

TEST_F(StalledClaimTest, AStopSignalEndsCleanlyAndTheOtherBoxsDiskIsGivenBack) {
  auto& disks = addBox("Disks", {"msc-flash-kingston-dt20"});
  auto& stalled = addBox("Stalled", {"printer-epson-l100"});
  const std::string disk = disks.devices().at(0).product;
  const std::string printer = stalled.devices().at(0).product;
  const uint8_t diskNo = disks.devices().at(0).devNO;
  startScripted({"TETHRA_STOP_BUDGET_MS=10000"});
  ASSERT_EQ(step("wait-tree " + disk), "script: ok wait-tree " + disk);
  ASSERT_EQ(step("wait-tree " + printer), "script: ok wait-tree " + printer);
  // The window enables Connect for a selection once it has the device's state.
  const auto connect = [&](const std::string& product) {
    return WaitFor([&] {
      return step("select " + product) == "script: ok select " + product &&
             step("press connect") == "script: ok press connect";
    });
  };
  ASSERT_TRUE(connect(disk));
  ASSERT_TRUE(WaitFor([&] { return disks.holding(diskNo).owner == "STOP-PC"; }, std::chrono::seconds(60)));

  tethra::serverbox::CommandAnswers silent;
  silent.silent = true;
  stalled.setCommandAnswers(stalled.devices().at(0).devNO, silent);
  ASSERT_TRUE(connect(printer));
  ASSERT_TRUE(stalled.record().waitFor(
      [](const std::vector<tethra::serverbox::ConnectionFacts>& connections) {
        for (const auto& c : connections) {
          for (const auto& m : c.messages) {
            if (m.op == tethra::serverbox::wire::kOutClaimDeviceRequest) return true;
          }
        }
        return false;
      },
      std::chrono::seconds(60)));

  ASSERT_TRUE(signalHubDesk(SIGTERM));
  EXPECT_EQ(waitForHubDeskExit(std::chrono::seconds(60)), 0) << hubDeskLog();
  EXPECT_TRUE(WaitFor([&] { return disks.holding(diskNo).owner.empty(); }, std::chrono::seconds(60)));
  EXPECT_EQ(disks.holding(diskNo).lockCounter, 0);
}

// Network Scanner on a connected multi-function device whose scanner function is a still-image
// interface: the USB stack's enumeration makes it a scanner of this computer, its device dialog and the
// wizard are answered through the program's own surfaces, and the page on the glass is saved where the
// wizard says. Headless, and on a virtual display, where both dialogs must be on the screen.
class NetworkScanProgramTest : public ScriptedProgramTest, public testing::WithParamInterface<bool> {};

TEST_P(NetworkScanProgramTest, NetworkScannerScansTheGlassIntoThePicturesFolder) {
  const bool onDisplay = GetParam();
  VirtualDisplay display;
  if (onDisplay) {
    std::string why;
    if (!display.Start(why)) GTEST_SKIP() << why;
  }
  // What lies on the glass: four flat quarters, so the saved JPEG keeps their colours closely.
  imaging::Image glass = imaging::Image::filled(64, 48, 0xF0, 0xF0, 0xF0);
  const uint8_t quarters[4][3] = {
      {0xE0, 0x20, 0x20}, {0x20, 0xC0, 0x20}, {0x20, 0x20, 0xD0}, {0x30, 0x30, 0x30}};
  for (int y = 0; y < glass.height; ++y)
    for (int x = 0; x < glass.width; ++x) {
      const uint8_t* colour = quarters[(y < glass.height / 2 ? 0 : 2) + (x < glass.width / 2 ? 0 : 1)];
      std::copy(colour, colour + 3, glass.pixel(x, y));
    }
  const std::filesystem::path glassFile = sysroot_.path() / "Scanner" / "glass";
  std::filesystem::create_directories(glassFile.parent_path());
  ASSERT_TRUE(imaging::SavePng(glassFile, glass));

  auto& box = addBox("Office", {"mfp-stillimage-psc2400"});
  const std::string mfp = box.devices().at(0).product;
  const uint8_t devNO = box.devices().at(0).devNO;
  startScripted(onDisplay ? std::vector<std::string>{"DISPLAY=" + display.name()}
                          : std::vector<std::string>{});
  ASSERT_EQ(step("wait-tree " + mfp), "script: ok wait-tree " + mfp);
  // On the display a dialog is where the person sees it: the renderer has it on the screen.
  const auto seen = [&](const std::string& text) {
    return !onDisplay ||
           step("where-in " + text + " 0").rfind("script: ok where-in " + text + " 0: ", 0) == 0;
  };
  ASSERT_TRUE(WaitFor([&] {
    return step("select " + mfp) == "script: ok select " + mfp &&
           step("press connect") == "script: ok press connect";
  }));
  // Connected: the USB stack has enumerated it and plug and play knows its still-image function by the
  // device id of its driver key (written last).
  const auto scannerKnown = [] {
    auto store = tethra::sysroot::registry();
    tethra::sysroot::KeyId key = 0;
    tethra::sysroot::RegistryValue id;
    return store &&
           store->openKey(
               tethra::sysroot::hiveKey(tethra::sysroot::Hive::LocalMachine),
               "SYSTEM\\CurrentControlSet\\Control\\Class\\{6bdd1fc6-810f-11d0-bec7-08002be2092f}\\0000",
               key) == tethra::sysroot::RegistryResult::Ok &&
           store->getValue(key, "DeviceID", id) == tethra::sysroot::RegistryResult::Ok;
  };
  ASSERT_TRUE(WaitFor(scannerKnown)) << hubDeskLog();

  ASSERT_EQ(step("press scan"), "script: ok press scan") << hubDeskLog();
  // The scanner's device dialog, then the wizard: its first page with the default name and type (a JPEG
  // in the Pictures folder), Next, and Finish once the page is scanned.
  ASSERT_EQ(step("wait-dialog Scan using"), "script: ok wait-dialog Scan using") << hubDeskLog();
  EXPECT_TRUE(WaitFor([&] { return seen("Scan using"); }, std::chrono::seconds(60)));
  ASSERT_EQ(step("click Scan using 1"), "script: ok click Scan using 1");
  ASSERT_EQ(step("wait-dialog Choose the name"), "script: ok wait-dialog Choose the name") << hubDeskLog();
  EXPECT_TRUE(WaitFor([&] { return seen("Choose the name"); }, std::chrono::seconds(60)));
  ASSERT_EQ(step("click Network Scanner 12324"), "script: ok click Network Scanner 12324");
  ASSERT_TRUE(WaitFor([&] {
    return step("click Network Scanner 12325") == "script: ok click Network Scanner 12325";
  })) << hubDeskLog();
  ASSERT_EQ(step("wait-hidden Choose the name"), "script: ok wait-hidden Choose the name");

  const std::filesystem::path saved = sysroot_.path() / "Pictures" / "Picture.jpg";
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(saved); })) << hubDeskLog();
  std::string why;
  const imaging::Image page = imaging::LoadPicture(saved, &why);
  ASSERT_EQ(page.width, glass.width) << why;
  ASSERT_EQ(page.height, glass.height);
  // Each quarter's middle keeps its colour (JPEG moves flat colours by a few steps at most).
  for (int q = 0; q < 4; ++q) {
    const int x = (q % 2) * glass.width / 2 + glass.width / 4;
    const int y = (q / 2) * glass.height / 2 + glass.height / 4;
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(page.pixel(x, y)[c], glass.pixel(x, y)[c], 8) << "quarter " << q << " channel " << c;
  }
  // The job's end undoes the scan's lock; the device stays this computer's.
  EXPECT_TRUE(WaitFor([&] { return box.holding(devNO).lockType != 1; }, std::chrono::seconds(60)));
  ASSERT_EQ(step("exit"), "script: ok exit");
  EXPECT_EQ(waitForHubDeskExit(std::chrono::seconds(60)), 0) << hubDeskLog();
}

INSTANTIATE_TEST_SUITE_P(HeadlessAndOnADisplay, NetworkScanProgramTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("OnADisplay") : std::string("Headless");
                         });

// Counts the distinct colours of an RGB PNG and the pixels that are dark (text).
bool readPng(const std::string& path, std::set<uint32_t>& colours, size_t& dark, int& width, int& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  image.format = PNG_FORMAT_RGB;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return false;
  width = static_cast<int>(image.width);
  height = static_cast<int>(image.height);
  for (size_t i = 0; i + 2 < pixels.size(); i += 3) {
    colours.insert(static_cast<uint32_t>(pixels[i] << 16 | pixels[i + 1] << 8 | pixels[i + 2]));
    if (pixels[i] + pixels[i + 1] + pixels[i + 2] < 300) ++dark;
  }
  return true;
}

TEST_F(HubDeskProgramTest, OnADisplayTheMainWindowRendersTheTree) {
  VirtualDisplay display;
  std::string why;
  if (!display.Start(why)) GTEST_SKIP() << why;
  auto& office = addBox("Office", {"printer-epson-l100", "hid-keyboard-trust", "msc-flash-kingston-dt20"});
  const std::string png = (sysroot_.path() / "hubdesk.png").string();
  startHubDesk({"--screenshot", png}, {"DISPLAY=" + display.name()});
  ASSERT_EQ(waitForHubDeskExit(std::chrono::seconds(90)), 0) << "no screenshot";
  // The picture is taken once the tree shows a device and has been still for 3 s: on a loaded machine
  // that can come before the box's last device (the other test waits for all of them).
  EXPECT_GE(devicesOf(waitForTree([](const std::string&) { return true; }), office.address()), 1u);
  std::set<uint32_t> colours;
  size_t dark = 0;
  int width = 0;
  int height = 0;
  ASSERT_TRUE(readPng(png, colours, dark, width, height));
  EXPECT_GE(width, 600);
  EXPECT_GE(height, 350);
  // Not blank: the buttons, the tree's coloured text and its lines give many colours and dark pixels.
  EXPECT_GT(colours.size(), 8u);
  EXPECT_GT(dark, 200u);
  // The server line is drawn in the server colour (0x934848 as COLORREF: red 0x48, green 0x48, blue 0x93).
  EXPECT_TRUE(colours.count(0x484893) != 0) << "no pixel in the server's colour";
}

}  // namespace
