// The hub driver and the enumeration against the real schedule walker, with the transfer processors
// replaced by a scripted hub and device: the requests the hub driver makes (only those of the virtual
// hub's table), the status-change interrupt kept pending, a port reset answered 100 ms later with its
// change, a device enumerated behind it and gone again on its disconnect.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "kext/ehci_registers.h"
#include "kext/schedule_walker.h"
#include "kext/transfer_processing.h"
#include "kext/virtual_hub_jobs.h"
#include "platform/ehci/ehci_layout.h"
#include "platform/ehci/hub_driver.h"
#include "tests/ehci_host/host_fixture.h"

namespace {

using namespace ehci;
using Packet = std::array<uint8_t, 8>;

// What the scripted side knows; touched by the walker's thread (under gAsyncListLock) and the test.
struct Scripted {
  uint32_t hubAddress = 0;
  // Tells a hub still answering at address 0 from one that was given its address.
  bool hubAddressed = false;
  uint16_t status[8] = {};
  uint16_t change[8] = {};
  bool statusInPending = false;  // the hub's interrupt IN was handed over and not answered
  uint8_t latched = 0;           // a change seen while no interrupt IN was pending
  int devicePort = 0;
  // 0xFF lies outside the 7-bit USB address range, so no transfer reaches the device between its
  // plugging in and the end of its port's reset.
  uint32_t deviceAddress = 0xFF;  // 0 after its port's reset
  std::vector<Packet> hubRequests;
  std::vector<std::thread> timers;
  // Work for the walker's thread: completions are written there only, as the kext's own threads would
  // (the register poller reads its idle count outside the list lock). Run when the trigger endpoint's
  // transfer is handed over.
  std::vector<std::function<void()>> deferred;
  // Set in HubDriving::SetUp once the trigger endpoint is open; the timers and the test hand their
  // work to the walker's thread through it.
  std::function<void(std::function<void()>)> defer;
};
Scripted* scripted = nullptr;
// Must differ from the addresses the hub and the device are given, as bulkInterrupt() tells the
// trigger by its address alone.
constexpr uint32_t kTriggerAddress = 99;

const uint8_t kHubDevice[18] = {0x12, 1, 0, 2, 9, 0, 1, 0x40, 0xC5, 0xF1, 0x0A, 0, 0, 1, 0, 0, 0, 1};
const uint8_t kHubQualifier[10] = {0x0A, 6, 0, 2, 9, 0, 1, 0x40, 1, 0};
const uint8_t kHubConfiguration[25] = {9, 2, 25, 0, 1, 1, 0, 0xE0, 0x32, 9, 4, 0, 0,
                                       1, 9, 0,  0, 0, 7, 5, 0x81, 3,    1, 0, 12};
const uint8_t kHubDescriptor[11] = {0x0B, 0x29, 7, 0x60, 0, 0x32, 0x64, 0, 0, 0xFF, 0xFF};
const uint8_t kDiskDevice[18] = {0x12, 1, 0, 2, 0, 0, 0, 0x40, 0x51, 0x09, 0x65, 0x16, 0, 1, 1, 2, 3, 1};
const uint8_t kDiskConfiguration[32] = {9,    2, 32, 0, 1,    1, 0, 0x80, 50, 9, 4, 0,    0, 2, 8, 6,
                                        0x50, 0, 7,  5, 0x81, 2, 0, 2,    0,  7, 5, 0x02, 2, 0, 2, 0};

std::vector<uint8_t> stringDescriptor(const char* text) {
  // The first byte is the whole length, two bytes of header and two a character: "abc" gives 2 + 2
  // * 3 = 8. It fits one byte up to 126 characters.
  std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * std::strlen(text)), 3};
  for (const char* c = text; *c != 0; ++c) {
    d.push_back(static_cast<uint8_t>(*c));
    d.push_back(0);
  }
  return d;
}

// Ends a control transfer with success, on the IN side when there is data and on the OUT side when
// there is none. No more than the request asked for is returned: 18 bytes against a wLength of 8
// give 8.
void answer(uint32_t address, const void* data, uint32_t length, uint32_t wLength) {
  finishTransfer(address, data != nullptr ? 0x80 : 0, data, std::min(length, wLength), 0, 0);
}

// Caller holds gAsyncListLock.
void postChange(uint8_t port) {
  // Bit n stands for port n, so port 3 reports 0x08.
  const uint8_t bitmap = static_cast<uint8_t>(1u << port);
  if (!scripted->statusInPending) {
    // Without a pending interrupt IN there is nothing to complete. The bit is kept, merged with
    // those of other ports, until bulkInterrupt() sees the next one.
    scripted->latched |= bitmap;
    return;
  }
  scripted->statusInPending = false;
  finishTransfer(scripted->hubAddress, 0x81, &bitmap, 1, 0, 1);
}

// Plays the hub's endpoint 0: records the request, then answers by the first prefix that matches.
// All requests are finished before it returns except a port reset, which a timer completes later.
// The result 0 means the transfer was taken.
int hubControl(uint32_t address, const uint8_t* s, const uint8_t*, uint32_t) {
  Scripted& h = *scripted;
  h.hubRequests.push_back({s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]});
  const uint32_t wLength = s[6] | s[7] << 8;
  const uint8_t port = s[4];
  // Compares only the bytes given, so a short prefix such as {0x23, 3} leaves the feature and port
  // to the branch. A prefix may have at most 8 bytes, the size of a setup packet.
  auto is = [&](std::initializer_list<int> prefix) {
    size_t i = 0;
    for (int b : prefix)
      if (s[i++] != b) return false;
    return true;
  };
  if (is({0x00, 0x05})) {
    h.hubAddress = s[2];
    h.hubAddressed = true;
    // The completion goes to the address the request came in on, while the next request must
    // already use the new one.
    finishTransfer(address, 0x80, nullptr, 0, 0, 0);
  } else if (is({0x80, 6, 0, 1, 0, 0})) {
    answer(address, kHubDevice, 18, wLength);
  } else if (is({0x80, 6, 0, 6, 0, 0})) {
    answer(address, kHubQualifier, 10, wLength);
  } else if (is({0x80, 6, 0, 2, 0, 0}) || is({0x80, 6, 0, 7, 0, 0})) {
    answer(address, kHubConfiguration, 25, wLength);
  } else if (is({0x80, 8, 0, 0, 0, 0})) {
    const uint8_t one = 1;
    answer(address, &one, 1, wLength);
  } else if (is({0x00, 9, 1, 0, 0, 0}) || is({0x00, 3, 1, 0, 0, 0}) || is({0x02, 1})) {
    answer(address, nullptr, 0, 0);
  } else if (is({0xA0, 6, 0, 0x29, 0, 0})) {
    answer(address, kHubDescriptor, 11, wLength);
  } else if (is({0x80, 0, 0, 0, 0, 0})) {
    const uint8_t selfPowered[2] = {1, 0};
    answer(address, selfPowered, 2, wLength);
  } else if (is({0xA0, 0, 0, 0, 0, 0})) {
    const uint8_t zero[4] = {};
    answer(address, zero, 4, wLength);
  } else if (is({0x23, 3}) && port >= 1 && port <= 7) {
    // Feature 8 is the port's power and shows as bit 8 of its status.
    if (s[2] == 8) h.status[port] |= 0x0100;
    if (s[2] != 4) {
      answer(address, nullptr, 0, 0);
    } else {
      h.status[port] |= 0x0002;
      h.change[port] |= 0x0010;
      // The reset ends 100 ms later: the device waits at address 0, the change goes out, then the answer.
      h.timers.emplace_back([address, port] {
        IOSleep(100);
        scripted->defer([address, port] {
          // The device may have been unplugged or moved to another port during the 100 ms; then
          // nothing appears at address 0.
          if (scripted->devicePort == port) scripted->deviceAddress = 0;
          postChange(port);
          finishTransfer(address, 0, nullptr, 0, 0, 0);
        });
      });
    }
  } else if (is({0xA3, 0, 0, 0}) && port >= 1 && port <= 7) {
    // Status word first, then change word, each low byte first. A high-speed device just plugged
    // in has status 0x0501 and change 0x0001, sent as 01 05 01 00.
    const uint8_t words[4] = {static_cast<uint8_t>(h.status[port]), static_cast<uint8_t>(h.status[port] >> 8),
                              static_cast<uint8_t>(h.change[port]),
                              static_cast<uint8_t>(h.change[port] >> 8)};
    answer(address, words, 4, wLength);
  } else if (is({0x23, 1}) && port >= 1 && port <= 7) {
    // Features 16 and 20 clear change bits 0 and 4, the feature number less 16. A change stays set
    // until the driver clears it this way.
    if (s[2] == 16) h.change[port] &= ~0x0001;
    if (s[2] == 20) h.change[port] &= ~0x0010;
    answer(address, nullptr, 0, 0);
  } else {
    // Requests the script does not know are stalled in the direction of the setup packet's top
    // bit, so they fail at once and do not hang.
    finishTransfer(address, (s[0] & 0x80) != 0 ? 0x80 : 0, nullptr, 0, kPipeStalledCode, 0);
  }
  return 0;
}

// Plays the disk's endpoint 0 in the same way, but acknowledges an unknown request with no data
// where the hub would stall it.
int deviceControl(uint32_t address, const uint8_t* s, const uint8_t*, uint32_t) {
  Scripted& h = *scripted;
  const uint32_t wLength = s[6] | s[7] << 8;
  if (s[0] == 0x00 && s[1] == 5) {
    h.deviceAddress = s[2];
    finishTransfer(address, 0x80, nullptr, 0, 0, 0);
  } else if (s[0] == 0x80 && s[1] == 6 && s[3] == 1) {
    answer(address, kDiskDevice, 18, wLength);
  } else if (s[0] == 0x80 && s[1] == 6 && s[3] == 2) {
    answer(address, kDiskConfiguration, 32, wLength);
  } else if (s[0] == 0x80 && s[1] == 6 && s[3] == 3) {
    const char* texts[] = {"\x09\x04", "Kingston", "DataTraveler 2.0", "0123456789"};
    // Index 0 asks for the language list, which has no text. An index above 3 gets a descriptor of
    // the 2 header bytes alone.
    const std::vector<uint8_t> d =
        s[2] == 0 ? std::vector<uint8_t>{4, 3, 9, 4} : stringDescriptor(s[2] <= 3 ? texts[s[2]] : "");
    answer(address, d.data(), static_cast<uint32_t>(d.size()), wLength);
  } else {
    answer(address, nullptr, 0, 0);
  }
  return 0;
}

int control(uint32_t address, const uint8_t setup[8], const uint8_t* data, uint32_t length) {
  // The hub answers at 0 until it is addressed and at its own address afterwards. From then on
  // address 0 is free for a device whose port was just reset, so the two never compete for a
  // request.
  if (address == scripted->hubAddress && (scripted->hubAddressed || address == 0) &&
      !(address == 0 && scripted->hubAddressed))
    return hubControl(address, setup, data, length);
  if (scripted->devicePort != 0 && address == scripted->deviceAddress)
    return deviceControl(address, setup, data, length);
  return -1;  // nobody there: the transfer stays pending
}

int bulkInterrupt(uint32_t address, uint32_t endpointId, const uint8_t*, uint32_t length, int) {
  if (address == kTriggerAddress) {
    std::vector<std::function<void()>> work;
    // The list is emptied before the work runs, so one trigger may do the work of several defer()
    // calls and a later one then finds nothing, which does no harm.
    work.swap(scripted->deferred);
    for (auto& w : work) w();
    finishTransfer(address, endpointId, nullptr, length, 0, 0);
    return 0;
  }
  if (scripted->hubAddressed && address == scripted->hubAddress && endpointId == 0x81) {
    scripted->statusInPending = true;
    // Changes latched meanwhile go out at once in a single bitmap: ports 1 and 3 together give
    // 0x0A. The transfer is then used up and no longer counts as pending.
    if (scripted->latched != 0) {
      const uint8_t bitmap = scripted->latched;
      scripted->latched = 0;
      scripted->statusInPending = false;
      finishTransfer(address, 0x81, &bitmap, 1, 0, 1);
    }
  }
  return 0;
}

int isoc(uint32_t, uint32_t, const uint8_t*, uint32_t, uint32_t) {
  return 0;
}
int cancel(uint32_t, uint32_t) {
  return 0;
}

// Puts the scripted hub and disk in place of the transfer processors and gives the test plug() and
// unplug(). Both only queue work, so their effect comes later, on the walker's thread.
class HubDriving : public HostFixture {
 protected:
  void SetUp() override {
    // The script and the processors must be in place before the base SetUp, which starts the
    // controller whose walker calls them.
    scripted = &state_;
    saved_ = gTransferProcessors;
    gTransferProcessors = {control, bulkInterrupt, isoc, cancel};
    HostFixture::SetUp();
    // A bulk endpoint with no device behind it; a transfer on it serves only to get the walker's
    // thread into bulkInterrupt().
    EndpointInfo trigger;
    trigger.address = kTriggerAddress;
    trigger.number = 1;
    trigger.type = kBulk;
    trigger.maxPacket = 512;
    trigger_ = driver_->openEndpoint(trigger);
    ASSERT_NE(trigger_, nullptr);
    state_.defer = [this](std::function<void()> work) {
      IOLockLock(gAsyncListLock);
      // The work is stored before the trigger is queued, so it is there when the walker hands the
      // transfer over.
      state_.deferred.push_back(std::move(work));
      IOLockUnlock(gAsyncListLock);
      // The test and the reset timers can both call defer(), so the list of triggers needs its own
      // lock.
      std::lock_guard guard(triggerLock_);
      triggers_.push_back(trigger_->enqueueOut({0}));
    };
  }
  void TearDown() override {
    if (hubs_) hubs_->stop();
    hubs_.reset();
    // The timers still use defer and the trigger endpoint, so they are joined before it is closed.
    for (auto& t : state_.timers) t.join();
    if (trigger_) driver_->closeEndpoint(trigger_);
    trigger_.reset();
    HostFixture::TearDown();
    // Restored only after the base TearDown has stopped the controller, as its walker may call the
    // scripted processors until then.
    gTransferProcessors = saved_;
    scripted = nullptr;
  }
  void plug(uint8_t port, uint16_t speedBits) {
    state_.defer([this, port, speedBits] {
      state_.devicePort = port;
      // 0x0101 is connected and powered; speedBits adds the speed, 0x0400 for high speed and so
      // 0x0501 in all.
      state_.status[port] = 0x0101 | speedBits;
      state_.change[port] |= 0x0001;
      postChange(port);
    });
  }
  void unplug(uint8_t port) {
    state_.defer([this, port] {
      state_.devicePort = 0;
      state_.deviceAddress = 0xFF;
      // Only the power bit is left: the port is empty and disabled, but the hub keeps it powered
      // for the next device.
      state_.status[port] = 0x0100;
      state_.change[port] |= 0x0001;
      postChange(port);
    });
  }
  std::vector<Packet> hubRequests() {
    // The walker's thread may still be adding requests, so the test works on a copy taken under
    // the list lock.
    IOLockLock(gAsyncListLock);
    std::vector<Packet> copy = state_.hubRequests;
    IOLockUnlock(gAsyncListLock);
    return copy;
  }

  std::string notes() {
    std::lock_guard guard(notesLock_);
    return ::testing::PrintToString(notes_);
  }

  Scripted state_;
  std::shared_ptr<EndpointQueue> trigger_;
  std::mutex triggerLock_;
  std::vector<std::shared_ptr<Transfer>> triggers_;
  std::mutex notesLock_;
  std::vector<std::string> notes_;
  TransferProcessors saved_{};
  std::unique_ptr<HubDriver> hubs_;
};

// Follows one device from hub enumeration through connect, reset and disconnect, then checks the
// recorded requests. The waits in between matter: unplugging before the disk is enumerated would
// change the counts expected at the end.
TEST_F(HubDriving, TheHubIsEnumeratedWithItsOwnRequestsAndADeviceComesAndGoesBehindIt) {
  hubs_ = std::make_unique<HubDriver>(*driver_, [this](const std::string& line) {
    std::lock_guard guard(notesLock_);
    notes_.push_back(line);
  });
  ASSERT_TRUE(hubs_->start(20000));
  ASSERT_TRUE(eventually([&] { return hubs_->hubConfigured(); }, std::chrono::seconds(120))) << notes();
  EXPECT_EQ(hubs_->hubPorts(), 7);
  plug(3, 0x0400);
  const auto disk = hubs_->waitForDevice([](const UsbDevice&) { return true; }, 60000);
  ASSERT_NE(disk, nullptr) << notes();
  EXPECT_EQ(disk->hubPort(), 3);
  // The hub took address 1, so the first device behind it gets 2.
  EXPECT_EQ(disk->address(), 2);
  EXPECT_EQ(disk->speed(), kSpeedHigh);
  EXPECT_EQ(
      disk->describe(),
      "address 2, hub port 3, high speed, 0951:1665, USB 2.00, \"Kingston\" \"DataTraveler 2.0\" serial "
      "\"0123456789\", configuration 1 of 32 bytes, interface 0.0 class 08/06/50 (2 endpoints)");
  unplug(3);
  EXPECT_TRUE(hubs_->waitForPortEmpty(3, 60000));
  // The test still holds its reference, so the object outlives the disconnect and can be asked
  // whether it was closed.
  EXPECT_TRUE(disk->closed());

  // Every request to the hub is one of its table's; the port's connect, reset and their changes were
  // handled on port 3, and each port was powered.
  const std::vector<Packet> requests = hubRequests();
  const std::vector<std::vector<uint8_t>> table = {{0x00, 0x05},
                                                   {0x80, 6, 0, 1, 0, 0},
                                                   {0x80, 6, 0, 6, 0, 0},
                                                   {0x80, 6, 0, 2, 0, 0},
                                                   {0x80, 6, 0, 7, 0, 0},
                                                   {0x80, 8, 0, 0, 0, 0},
                                                   {0x00, 9, 1, 0, 0, 0},
                                                   {0x00, 3, 1, 0, 0, 0},
                                                   {0xA0, 6, 0, 0x29, 0, 0},
                                                   {0x80, 0, 0, 0, 0, 0},
                                                   {0xA0, 0, 0, 0, 0, 0},
                                                   {0x23, 3},
                                                   {0xA3, 0, 0, 0},
                                                   {0x23, 1},
                                                   {0x02, 1}};
  for (const Packet& r : requests) {
    bool known = false;
    // Only as many bytes as the table entry has are compared; values, ports and lengths beyond
    // them are left to the exact counts below.
    for (const auto& t : table) known = known || std::equal(t.begin(), t.end(), r.begin());
    EXPECT_TRUE(known) << ::testing::PrintToString(r);
  }
  auto count = [&](Packet r) { return std::count(requests.begin(), requests.end(), r); };
  EXPECT_EQ(count({0x00, 5, 1, 0, 0, 0, 0, 0}), 1);  // SET_ADDRESS 1, once
  for (uint8_t port = 1; port <= 7; ++port) EXPECT_EQ(count({0x23, 3, 8, 0, port, 0, 0, 0}), 1) << int{port};
  EXPECT_EQ(count({0x23, 3, 4, 0, 3, 0, 0, 0}), 1);   // PORT_RESET
  EXPECT_EQ(count({0x23, 1, 16, 0, 3, 0, 0, 0}), 2);  // C_PORT_CONNECTION: the connect and the disconnect
  EXPECT_EQ(count({0x23, 1, 20, 0, 3, 0, 0, 0}), 1);  // C_PORT_RESET
  // A lower bound, unlike the exact counts above, because the driver may read the port's status
  // more often than it has changes to handle.
  EXPECT_GE(count({0xA3, 0, 0, 0, 3, 0, 4, 0}), 3);   // GET_STATUS of the port
}

}  // namespace
