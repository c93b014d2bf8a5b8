// Claimed devices driven end to end: the kext host (qudsorvelle) with its EHCI host driver, hub driver and
// class drivers, the real socket helper, tethra_kextctl, and a simulated box in this process. A claimed
// device appears on the virtual hub, is enumerated through the emulated schedules and put to use by the
// host's exercise options; its release, the box's connection dropped and the host's stop end every
// transfer in flight.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sysroot/scoped_sysroot.h"
#include "testbed/serverbox/mass_storage_model.h"
#include "testbed/serverbox/server_box.h"
#include "tests/kext_e2e/child_process.h"

namespace {

using kext_e2e::Child;
using kext_e2e::freePort;
using kext_e2e::run;

using namespace std::chrono_literals;

const std::string kHost = TETHRA_KEXT_HOST_PATH;
const std::string kHelper = TETHRA_SOCKETHELPER_PATH;
const std::string kCtl = TETHRA_KEXTCTL_PATH;

// The devices of the box's default set, by their number.
constexpr int kKeyboard = 1;
constexpr int kDisk = 2;
constexpr int kSpeaker = 4;

// What the host's disk check writes at block 8.
std::vector<uint8_t> diskPattern(uint32_t bytes) {
  std::vector<uint8_t> pattern(bytes);
  for (uint32_t i = 0; i < bytes; ++i) pattern[i] = static_cast<uint8_t>(i * 7 + i / 509 + 0x3C);
  return pattern;
}

class UsbRoad : public ::testing::Test {
 protected:
  // Starts the box, the host with `options`, and the helper; the box heard and connected, the virtual hub
  // configured by the host driver.
  void start(std::vector<std::string> options) {
    sysroot_ = std::make_unique<tethra::sysroot::ScopedSysroot>();
    const uint16_t discovery = freePort(SOCK_DGRAM);
    tethra::serverbox::ServerBoxConfig config;
    config.address = "127.0.0.1";
    config.port = 0;
    config.announceAddress = "127.0.0.1";
    config.announcePort = discovery;
    config.announcement.serverName = "Road Box";
    box_ = std::make_unique<tethra::serverbox::ServerBox>(config);
    box_->start();
    std::vector<std::string> arguments{kHost, "--admin-uid", std::to_string(::getuid())};
    arguments.insert(arguments.end(), options.begin(), options.end());
    host_ = std::make_unique<Child>(arguments);
    ASSERT_TRUE(host_->waitFor("^ready: ", 120s));
    helper_ = std::make_unique<Child>(
        std::vector<std::string>{kHelper, "--connect-port", "20005=" + std::to_string(box_->port()),
                                 "--bind-port", "7428=" + std::to_string(discovery)});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::string buses;
    while (buses.find("127.0.0.1") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      box_->sendAnnouncementNow();
      std::this_thread::sleep_for(100ms);
      buses = run({kCtl, "buses"});
    }
    ASSERT_NE(buses.find("127.0.0.1"), std::string::npos) << buses;
    ASSERT_EQ(run({kCtl, "connect", "127.0.0.1"}), "connect: 0x00000000\n");
    std::string devices;
    while (devices.find("devices: 5") == std::string::npos && std::chrono::steady_clock::now() < deadline)
      devices = run({kCtl, "devices", "127.0.0.1"});
    ASSERT_NE(devices.find("devices: 5"), std::string::npos) << devices;
    ASSERT_TRUE(host_->waitFor("^usb: hub at address 1, 7 ports", 60s))
        << ::testing::PrintToString(host_->lines);
  }
  void TearDown() override {
    host_.reset();
    helper_.reset();
    if (box_) box_->stop();
    box_.reset();
    sysroot_.reset();
  }
  void claim(int devNO) {
    EXPECT_EQ(run({kCtl, "claim", "127.0.0.1", std::to_string(devNO)}), "claim: 0x00000000\n");
  }
  std::string seen() const { return ::testing::PrintToString(host_->lines); }

  std::unique_ptr<tethra::sysroot::ScopedSysroot> sysroot_;
  std::unique_ptr<tethra::serverbox::ServerBox> box_;
  std::unique_ptr<Child> host_;
  std::unique_ptr<Child> helper_;
};

TEST_F(UsbRoad, AClaimedDiskIsEnumeratedWrittenAndReadBackAndGoneAfterItsRelease) {
  start({"--disk-check", "1048576"});
  claim(kDisk);
  std::string device;
  ASSERT_TRUE(host_->waitFor("^usb: port [1-7]: device address ", 60s, &device)) << seen();
  EXPECT_NE(device.find("high speed, 0951:1665"), std::string::npos) << device;
  EXPECT_NE(device.find("interface 0.0 class 08/06/50 (2 endpoints)"), std::string::npos) << device;
  ASSERT_TRUE(host_->waitFor("^disk: (1048576 bytes|write|.*differ|.*not ready)", 120s)) << seen();
  // The box's disk holds 1 MiB: all of it is written, from block 0.
  EXPECT_TRUE(host_->waitFor("^disk: 1048576 bytes written at block 0 and read back equal$", 1s)) << seen();
  // The box's image holds what was written.
  const std::vector<uint8_t> pattern = diskPattern(1048576);
  bool equal = false;
  box_->withModel(kDisk, [&](tethra::serverbox::DeviceModel& model) {
    auto& disk = dynamic_cast<tethra::serverbox::MassStorageModel&>(model);
    const auto image = disk.disk();
    equal = image.size() >= pattern.size() && std::equal(pattern.begin(), pattern.end(), image.begin());
  });
  EXPECT_TRUE(equal);
  EXPECT_EQ(run({kCtl, "release", "127.0.0.1", std::to_string(kDisk)}), "release: 0x00000000\n");
  EXPECT_TRUE(host_->waitFor("^usb: port [1-7]: device at address 2 gone$", 60s)) << seen();
  EXPECT_EQ(host_->terminate(), 0);
}

TEST_F(UsbRoad, KeyboardReportsAndSpeakerAudioReachTheirEnds) {
  start({"--keyboard-reports", "2", "--audio-ms", "1000"});
  claim(kKeyboard);
  ASSERT_TRUE(host_->waitFor("^usb: port [1-7]: device .*interface 0.0 class 03/01/01", 60s)) << seen();
  ASSERT_TRUE(host_->waitFor("^keyboard: ", 60s)) << seen();
  EXPECT_TRUE(host_->waitFor("^keyboard: report 00 00 04 00 00 00 00 00$", 1s)) << seen();
  EXPECT_TRUE(host_->waitFor("^keyboard: report 00 00 00 00 00 00 00 00$", 60s)) << seen();
  claim(kSpeaker);
  std::string speaker;
  ASSERT_TRUE(host_->waitFor("^usb: port [1-7]: device .*0d8c:0001", 60s, &speaker)) << seen();
  EXPECT_NE(speaker.find("full speed"), std::string::npos) << speaker;
  std::string audio;
  ASSERT_TRUE(host_->waitFor("^audio: ", 120s, &audio)) << seen();
  // Every frame is served or missed; a busy machine can make the emulated controller miss a few, as late
  // hardware would, and a missed isochronous frame is never sent again. What was served reaches the box.
  unsigned served = 0, missed = 0, status = 1;
  ASSERT_EQ(std::sscanf(audio.c_str(), "audio: %u frames of 192 bytes served, %u missed: 0x%x", &served,
                        &missed, &status),
            3)
      << audio;
  EXPECT_EQ(status, 0u) << audio;
  EXPECT_EQ(served + missed, 1000u) << audio;
  EXPECT_GT(served, 0u) << audio;
  const bool arrived = box_->record().waitFor(
      [served](const std::vector<tethra::serverbox::ConnectionFacts>& connections) {
        for (const auto& c : connections) {
          auto out = c.isocOut.find(kSpeaker);
          if (out != c.isocOut.end() && out->second.packets >= served) return true;
        }
        return false;
      },
      30000ms);
  EXPECT_TRUE(arrived);
  for (const auto& c : box_->record().connections()) {
    auto out = c.isocOut.find(kSpeaker);
    if (out == c.isocOut.end()) continue;
    EXPECT_EQ(out->second.packets, served);
    EXPECT_EQ(out->second.bytes, served * 192u);
    EXPECT_EQ(out->second.malformed, 0u);
  }
  EXPECT_EQ(host_->terminate(), 0);
}

TEST_F(UsbRoad, AReleaseMidTransferEndsTheReadsAndTheDiskLeavesTheHub) {
  start({"--disk-stream"});
  claim(kDisk);
  ASSERT_TRUE(host_->waitFor("^disk: reading without end$", 60s)) << seen();
  std::this_thread::sleep_for(300ms);  // some reads under way; nothing waits on it
  EXPECT_EQ(run({kCtl, "release", "127.0.0.1", std::to_string(kDisk)}), "release: 0x00000000\n");
  EXPECT_TRUE(host_->waitFor("^disk: the reads ended after [0-9]+ of 64 KiB: 0x", 60s)) << seen();
  EXPECT_TRUE(host_->waitFor("^usb: port [1-7]: device at address 2 gone$", 60s)) << seen();
  EXPECT_EQ(host_->terminate(), 0);
}

TEST_F(UsbRoad, TheBoxDroppedMidTransferCompletesEveryTransfer) {
  start({"--disk-stream"});
  claim(kDisk);
  ASSERT_TRUE(host_->waitFor("^disk: reading without end$", 60s)) << seen();
  std::this_thread::sleep_for(300ms);
  box_->stop();
  EXPECT_TRUE(host_->waitFor("^disk: the reads ended after [0-9]+ of 64 KiB: 0x", 60s)) << seen();
  EXPECT_TRUE(host_->waitFor("^usb: port [1-7]: device at address 2 gone$", 60s)) << seen();
  EXPECT_EQ(host_->terminate(), 0);
}

TEST_F(UsbRoad, TheKextStopsWithDevicesAttachedAndTransfersInFlight) {
  start({"--disk-stream"});
  claim(kDisk);
  claim(kKeyboard);
  ASSERT_TRUE(host_->waitFor("^disk: reading without end$", 60s)) << seen();
  ASSERT_TRUE(host_->waitFor("^usb: port [1-7]: device .*class 03/01/01", 60s)) << seen();
  EXPECT_EQ(host_->terminate(), 0);
  EXPECT_EQ(helper_->wait(), 0);  // its user client closed
}

}  // namespace
