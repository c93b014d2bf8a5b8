// Hub Desk's commands in the real program, driven through --script as a person at the window would:
// against the real driver host (which reports what its USB stack enumerated) and a simulated box.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/sysroot/registry_fixture.h"
#include "platform/sysroot/sysroot.h"
#include "tests/hubdesk_ui/program_fixture.h"
#include "tests/mfc_fltk/display_suite.h"

namespace {

using namespace std::chrono_literals;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Polls `done` (bounded in real time): the program and the driver host are processes of their own.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
  for (const auto deadline = std::chrono::steady_clock::now() + limit; !done();) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class CommandsProgramTest : public HubDeskProgramTest {
 protected:
  CommandsProgramTest() { driverArguments_ = {"--show-devices"}; }

  void SetUp() override {
    // The name the driver gives the box as this computer's, and the one Hub Desk compares owners with.
    ASSERT_EQ(
        tethra::sysroot::loadRegistryFixture(
            *tethra::sysroot::registry(),
            "HKLM\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName | ComputerName | "
            "REG_SZ | SCRIPT-PC"),
        tethra::sysroot::RegistryResult::Ok);
    HubDeskProgramTest::SetUp();
  }
  void TearDown() override {
    if (writer_ >= 0) ::close(writer_);
    if (HasFailure()) std::fprintf(stderr, "driver host's stdout:\n%s\n", driverOutput().c_str());
    HubDeskProgramTest::TearDown();
  }

  // Starts hubdesk reading its steps from a FIFO that this test writes; environment as startHubDesk's.
  void startScripted(const std::vector<std::string>& environment = {}) {
    const std::string fifo = (sysroot_.path() / "script.fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    startHubDesk({"--script", fifo}, environment);
    // The FIFO takes a writer once hubdesk holds its reading end.
    ASSERT_TRUE(waitFor([&] {
      writer_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return writer_ >= 0;
    }));
    ASSERT_EQ(::fcntl(writer_, F_SETFL, 0), 0);
  }

  // The lines hubdesk reported for its steps so far.
  std::vector<std::string> reports() const {
    std::ifstream log(sysroot_.path() / "hubdesk.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);)
      if (line.rfind("script: ", 0) == 0) lines.push_back(line);
    return lines;
  }

  // Sends one step and waits for its report (empty when none came).
  std::string step(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(writer_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
    ++steps_;
    std::vector<std::string> seen;
    if (!waitFor([&] { return (seen = reports()).size() >= steps_; }, 120s)) return "";
    return seen[steps_ - 1];
  }

  int writer_ = -1;
  size_t steps_ = 0;
};

TEST_F(CommandsProgramTest, ConnectDisconnectAndExitWithTheDiskStillConnected) {
  auto& box = addBox("Office", {"printer-epson-l100", "msc-flash-kingston-dt20"});
  const tethra::serverbox::SimulatedDevice disk = box.devices().at(1);
  const uint8_t devNO = disk.devNO;
  // Nothing makes the disk's device node by hand: the driver host's USB stack writes it as it brings the
  // disk up, and the Disconnect's eject finds it there.
  const auto claimedAndLocked = [&] {
    const auto holding = box.holding(devNO);
    return holding.owner == "SCRIPT-PC" && holding.lockType == 2;
  };
  const auto free = [&] {
    const auto holding = box.holding(devNO);
    return holding.owner.empty() && holding.lockType == 0;
  };
  const auto stackLines = [&](const std::string& part) {
    size_t count = 0;
    const std::string out = driverOutput();
    for (size_t at = out.find("stack: "); at != std::string::npos; at = out.find("stack: ", at + 1))
      if (contains(out.substr(at, out.find('\n', at) - at), part)) ++count;
    return count;
  };

  startScripted();
  const std::string& product = disk.product;
  ASSERT_EQ(step("wait-tree " + product), "script: ok wait-tree " + product);
  EXPECT_EQ(step("select " + product), "script: ok select " + product);
  EXPECT_EQ(step("press disconnect"), "script: failed press disconnect: the button is disabled");

  // Connect: the driver claims and locks the disk, the USB stack enumerates it, the tree names the owner.
  EXPECT_EQ(step("press connect"), "script: ok press connect");
  ASSERT_TRUE(waitFor(claimedAndLocked));
  ASSERT_TRUE(waitFor([&] { return stackLines("device") >= 1; })) << "the stack did not enumerate the disk";
  EXPECT_EQ(step("wait-tree SCRIPT-PC"), "script: ok wait-tree SCRIPT-PC");
  EXPECT_EQ(step("select " + product), "script: ok select " + product);
  EXPECT_EQ(step("press connect"), "script: failed press connect: the button is disabled");

  // Disconnect: ejected, given back, removed from the stack.
  EXPECT_EQ(step("press disconnect"), "script: ok press disconnect");
  ASSERT_TRUE(waitFor(free)) << "the disk was not given back";
  EXPECT_TRUE(contains(hubDeskLog(), "ejectDevice : CM_Request_Device_Eject OK")) << hubDeskLog();
  EXPECT_TRUE(waitFor([&] { return stackLines("removed") >= 1; })) << "the stack kept the disk";

  // Connect again and exit with the disk still connected: the shut-down gives it back, the client
  // leaves the driver and the program ends by itself. Nothing here signals it.
  ASSERT_TRUE(
      waitFor([&] { return !contains(waitForTree([](const std::string&) { return true; }), "SCRIPT-PC"); }));
  EXPECT_EQ(step("select " + product), "script: ok select " + product);
  EXPECT_EQ(step("press connect"), "script: ok press connect");
  ASSERT_TRUE(waitFor(claimedAndLocked));
  EXPECT_EQ(step("exit"), "script: ok exit");
  EXPECT_EQ(waitForHubDeskExit(60s), 0);
  EXPECT_TRUE(free());
  std::ifstream driverLog(sysroot_.path() / "driver.log");
  const std::string log(std::istreambuf_iterator<char>(driverLog), {});
  EXPECT_TRUE(contains(log, "_handleAbort() called")) << "no client-exit call reached the driver";
}

// The disk's tree text in its colour (COLORREF 0x2F2F60), give or take the edges' smoothing.
bool deviceTextColour(const png_byte* pixel) {
  return std::abs(pixel[0] - 0x60) < 24 && std::abs(pixel[1] - 0x2F) < 24 && std::abs(pixel[2] - 0x2F) < 24;
}

TEST_F(CommandsProgramTest, OnADisplayTheWindowShowsTheDiskConnected) {
  VirtualDisplay display;
  std::string why;
  if (!display.Start(why)) GTEST_SKIP() << why;
  auto& box = addBox("Office", {"printer-epson-l100", "msc-flash-kingston-dt20"});
  const std::string product = box.devices().at(1).product;
  const std::string free = (sysroot_.path() / "free.png").string();
  // Kept in the test's folder of the build, for a person to look at.
  const std::string connected = (std::filesystem::current_path() / "hubdesk_connected.png").string();
  std::filesystem::remove(connected);

  startScripted({"DISPLAY=" + display.name()});
  ASSERT_EQ(step("wait-tree " + product), "script: ok wait-tree " + product);
  EXPECT_EQ(step("select " + product), "script: ok select " + product);
  EXPECT_EQ(step("screenshot " + free), "script: ok screenshot " + free);
  EXPECT_EQ(step("press connect"), "script: ok press connect");
  EXPECT_EQ(step("wait-tree SCRIPT-PC"), "script: ok wait-tree SCRIPT-PC");
  EXPECT_EQ(step("select " + product), "script: ok select " + product);
  EXPECT_EQ(step("screenshot " + connected), "script: ok screenshot " + connected);
  EXPECT_EQ(step("exit"), "script: ok exit");
  EXPECT_EQ(waitForHubDeskExit(60s), 0);

  Picture before, after;
  ASSERT_TRUE(readPng(free, before));
  ASSERT_TRUE(readPng(connected, after));
  ASSERT_EQ(after.width, before.width);
  ASSERT_EQ(after.height, before.height);
  EXPECT_GE(after.width, 600);
  EXPECT_GE(after.height, 350);
  const RECT whole{0, 0, after.width, after.height};
  // The disk's line grew by "[Connected by SCRIPT-PC]": many more pixels in the devices' text colour.
  const int textBefore = before.count(whole, deviceTextColour);
  const int textAfter = after.count(whole, deviceTextColour);
  EXPECT_GT(textBefore, 50) << "no device text drawn";
  EXPECT_GT(textAfter, textBefore + 100) << "the connected disk's text is not in the picture";
  // And the window changed nowhere but there and in the buttons: most pixels are alike.
  const int alike = after.count(whole, [&](const png_byte* pixel) {
    const size_t offset = static_cast<size_t>(pixel - after.rgb.data());
    return std::equal(pixel, pixel + 3, before.rgb.data() + offset);
  });
  EXPECT_GT(alike, after.width * after.height * 9 / 10);
}

}  // namespace
