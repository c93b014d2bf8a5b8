// Device commands end to end over loopback against the simulated box: claim, lock, unlock, release,
// refusals, request to use in both directions, and a box that never answers.
#include <future>
#include <thread>

#include "driver/bus_list.h"
#include "driver/device_commands.h"
#include "driver/device_table.h"
#include "driver/local_id.h"
#include "tests/device_table/device_table_support.h"
#include "tests/tcp_bus/bus_test_support.h"

namespace device_table_testing {
namespace {

using namespace std::chrono_literals;
using tcp_bus_testing::BusRef;
using tethra::serverbox::ServerBox;
using tethra::serverbox::ServerBoxConfig;

const ULONG kServer = ipv4(10, 9, 8, 7);

template <typename Predicate>
bool pollUntil(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class DeviceCommands : public tcp_bus_testing::TcpBusTest {
 protected:
  void SetUp() override {
    TcpBusTest::SetUp();
    setBusSeams(&events);
    setVirtualHubs(&hubs);
  }
  void TearDown() override {
    TcpBusTest::TearDown();
    EXPECT_TRUE(hubs.shown().empty());
    setVirtualHubs(nullptr);
  }

  // A box without the receive time-out, so that a manual clock only moves the command time-outs.
  ServerBox& startBoxAndBus(ServerBoxConfig config = {}) {
    config.optionMask &= ~wire::TUNNEL_OPTION_RECV_TIMEOUT;
    const ULONG lastDevNO = config.devices.back().devNO;
    const int eventsBefore = events.deviceListEvents();
    ServerBox& box = startBox(kServer, std::move(config));
    EXPECT_EQ(createBus(kServer), STATUS_SUCCESS);
    EXPECT_TRUE(waitTunnelUp(kServer));
    EXPECT_TRUE(waitForDevice(lastDevNO));
    // The event that follows the box's device list.
    EXPECT_TRUE(events.waitForDeviceListEvents(eventsBefore + 1));
    return box;
  }
  bool waitForDevice(ULONG devNO) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      const BusRef bus(getBusByIp(kServer));
      if (bus) {
        const DeviceRef d(bus->getAndIncRefUsbDeviceByNo(devNO, "test", __LINE__));
        if (d) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  EventSeams events;
  FakeHubs hubs;
};

TEST_F(DeviceCommands, ClaimLockUnlockRelease) {
  ServerBox& box = startBoxAndBus();
  const BusRef bus(getBusByIp(kServer));
  ASSERT_EQ(bus->_claimOccupiedDevice(1), device_commands::kClaimed);
  {
    const DeviceRef d(bus->getAndIncRefUsbDeviceByNo(1, "test", __LINE__));
    EXPECT_EQ(d->reportMe.load(), 1);
    EXPECT_GT(d->hubPort.load(), 0);
  }
  // The box's claim notice (op 9) names us: the device stays shown and becomes occupied.
  ASSERT_TRUE(events.waitForDeviceListEvents(3));  // the list and two more
  EXPECT_TRUE(bus->_lockDevice(1, 30, 2));
  EXPECT_TRUE(bus->_unlockDevice(1, 0, 2));
  EXPECT_EQ(hubs.shown().size(), 1u);
  EXPECT_EQ(bus->_releaseDevice(1), device_commands::kReleased);
  EXPECT_TRUE(hubs.shown().empty());
  EXPECT_EQ(tcp_bus_testing::countMessages(box, 1, wire::USB_OUT_LOCK_DEVICE_REQUEST), 1u);
  EXPECT_EQ(tcp_bus_testing::countMessages(box, 1, wire::USB_OUT_RELEASE_DEVICE_REQUEST), 1u);
  EXPECT_TRUE(log.contains("LockDeviceResponse devNO:1 status:1"));

  // Not held and not shown: nothing is sent.
  EXPECT_EQ(bus->_releaseDevice(99), device_commands::kReleaseNoDevice);
  EXPECT_EQ(bus->_claimOccupiedDevice(99), device_commands::kClaimFailed);
  EXPECT_FALSE(bus->_lockDevice(99, 0, 0));
  EXPECT_FALSE(bus->_unlockDevice(99, 0, 0));
}

// Command messages come from the pool: without memory each command fails before anything changes or
// reaches the wire, and works again once memory is back.
TEST_F(DeviceCommands, CommandsWithoutMessageMemoryFailCleanly) {
  ServerBox& box = startBoxAndBus();
  const BusRef bus(getBusByIp(kServer));
  ASSERT_EQ(bus->_claimOccupiedDevice(1), device_commands::kClaimed);
  ASSERT_TRUE(events.waitForDeviceListEvents(3));  // the list and two more
  const auto sent = [&box](uint8_t op) { return tcp_bus_testing::countMessages(box, 1, op); };
  const size_t claimsBefore = sent(wire::USB_OUT_CLAIM_DEVICE_REQUEST);

  kernel::poolFailTag(device_commands::kCommandMessageTag);
  EXPECT_EQ(bus->_claimOccupiedDevice(2), device_commands::kClaimFailed);
  EXPECT_FALSE(bus->_lockDevice(1, 30, 2));
  EXPECT_FALSE(bus->_unlockDevice(1, 0, 2));
  EXPECT_FALSE(bus->_requestToUseDevice(1, 1, ipv4(10, 1, 1, 1)));
  const UCHAR devices[wire::kDeviceBlockSize] = {1};
  EXPECT_FALSE(
      bus->_requestToUseMutipleDevice(wire::kRequestToUseCmdSeveralDevices, 1, ipv4(10, 1, 1, 1), devices));
  EXPECT_EQ(bus->_releaseDevice(1), device_commands::kReleaseSendFailed);
  kernel::poolClearFailures();
  EXPECT_TRUE(log.contains("TcpBus::_claimOccupiedDevice"));
  EXPECT_TRUE(log.contains("TcpBus::_releaseDevice"));
  {
    // The release changed nothing: the device is still ours and shown.
    const DeviceRef d(bus->getAndIncRefUsbDeviceByNo(1, "test", __LINE__));
    EXPECT_EQ(d->reportMe.load(), 1);
    EXPECT_GT(d->hubPort.load(), 0);
  }
  EXPECT_EQ(hubs.shown().size(), 1u);

  // Nothing of the failed commands reached the box; the next ones go through.
  EXPECT_TRUE(bus->_lockDevice(1, 30, 2));
  EXPECT_EQ(bus->_releaseDevice(1), device_commands::kReleased);
  EXPECT_EQ(sent(wire::USB_OUT_CLAIM_DEVICE_REQUEST), claimsBefore);
  EXPECT_EQ(sent(wire::USB_OUT_LOCK_DEVICE_REQUEST), 1u);
  EXPECT_EQ(sent(wire::USB_OUT_UNLOCK_DEVICE_REQUEST), 0u);
  EXPECT_EQ(sent(wire::USB_OUT_REQUEST_TO_USE), 0u);
  EXPECT_EQ(sent(wire::USB_OUT_RELEASE_DEVICE_REQUEST), 1u);
  EXPECT_EQ(kernel::poolUsage(device_commands::kCommandMessageTag), kernel::PoolUsage{});
}

// The hub's port change starts an enumeration that looks the device up by its port at once: the port
// and reportMe are in place before the change is signalled.
TEST_F(DeviceCommands, AShownDeviceIsFoundByItsPortWhenTheHubSignals) {
  std::vector<int> foundAtSignal;  // devNO found at each signal, -1 for none
  hubs.onSignal = [&foundAtSignal](LONG hubPort) {
    const auto hub = static_cast<ULONG>((hubPort - 1) / VirtualHubSeam::kPortsPerHub + 1);
    const auto port = static_cast<ULONG>((hubPort - 1) % VirtualHubSeam::kPortsPerHub + 1);
    TcpBus* bus = nullptr;
    UCHAR devNO = 0;
    USBDevice* device = getDeviceByRootHubPortNumberIncRef(hub, port, &bus, &devNO);
    foundAtSignal.push_back(device != nullptr ? devNO : -1);
    if (device == nullptr) return;
    device->decRef("test", __LINE__);
    bus->decRef("test", __LINE__);
  };
  startBoxAndBus();
  const BusRef bus(getBusByIp(kServer));
  ASSERT_EQ(bus->_claimOccupiedDevice(1), device_commands::kClaimed);
  EXPECT_EQ(foundAtSignal, std::vector<int>{1});
  EXPECT_EQ(bus->_releaseDevice(1), device_commands::kReleased);
}

// The box names the holder by the identifier of the handshake; a later change of `localID` does not
// make our own claim look like another host's.
TEST_F(DeviceCommands, OwnerIsComparedWithTheIdentifierOfTheHandshake) {
  startBoxAndBus();
  const char renamed[] = "RENAMEDHOST";
  setLocalID(reinterpret_cast<const UCHAR*>(renamed), sizeof renamed);
  const BusRef bus(getBusByIp(kServer));
  ASSERT_EQ(bus->_claimOccupiedDevice(1), device_commands::kClaimed);
  ASSERT_TRUE(events.waitForDeviceListEvents(3));  // the list, the claim answer and the box's claim notice
  const DeviceRef d(bus->getAndIncRefUsbDeviceByNo(1, "test", __LINE__));
  EXPECT_EQ(d->occupied, 1);
  EXPECT_EQ(d->reportMe.load(), 1);
  EXPECT_EQ(hubs.shown().size(), 1u);
  EXPECT_EQ(bus->_releaseDevice(1), device_commands::kReleased);
}

TEST_F(DeviceCommands, ReleaseOfAFreeDeviceSendsNothing) {
  ServerBox& box = startBoxAndBus();
  const BusRef bus(getBusByIp(kServer));
  EXPECT_EQ(bus->_releaseDevice(2), device_commands::kReleaseNotHeld);
  EXPECT_TRUE(log.contains("_releaseDevice() false 2, occupied(0)"));
  EXPECT_EQ(tcp_bus_testing::countMessages(box, 1, wire::USB_OUT_RELEASE_DEVICE_REQUEST), 0u);
}

TEST_F(DeviceCommands, ClaimRefusedReturnsTheServersResult) {
  for (const uint8_t result : {uint8_t{0}, uint8_t{2}}) {
    ServerBoxConfig config;
    config.devices.at(0).answers.claimResult = result;
    startBoxAndBus(std::move(config));
    {
      const BusRef bus(getBusByIp(kServer));
      const int eventsBefore = events.deviceListEvents();
      EXPECT_EQ(bus->_claimOccupiedDevice(1), result);
      EXPECT_TRUE(hubs.shown().empty());
      EXPECT_EQ(events.deviceListEvents(), eventsBefore);
    }
    disconnectAllTcpBus();
  }
}

TEST_F(DeviceCommands, ClaimFailsWhenNoHubPortIsFree) {
  ServerBox& box = startBoxAndBus();
  hubs.setFreePorts(0, 0);
  const BusRef bus(getBusByIp(kServer));
  EXPECT_EQ(bus->_claimOccupiedDevice(1), device_commands::kClaimFailed);
  const DeviceRef d(bus->getAndIncRefUsbDeviceByNo(1, "test", __LINE__));
  EXPECT_EQ(d->reportMe.load(), 0);
  // The box holds the device for us now: it is given back, or nobody could use it.
  EXPECT_TRUE(pollUntil(
      [&] { return tcp_bus_testing::countMessages(box, 1, wire::USB_OUT_RELEASE_DEVICE_REQUEST) == 1; }));
  EXPECT_TRUE(pollUntil([&] { return box.holding(1).owner.empty(); }));
}

// An answer that comes after its command gave up is not acted on: it does not end the next command's
// wait, and a claim that succeeded too late is given back instead of shown.
TEST_F(DeviceCommands, LateAnswersAreIgnoredAndALateClaimIsReleased) {
  kernel::ManualClock& clock = useManualClock();
  ServerBoxConfig config;
  config.devices.at(0).answers.silent = true;
  ServerBox& box = startBoxAndBus(std::move(config));
  const BusRef bus(getBusByIp(kServer));
  // Timed waiters: the keep-alive's, and the command's for its answer.
  auto claim = std::async(std::launch::async, [&] { return bus->_claimOccupiedDevice(1); });
  ASSERT_TRUE(pollUntil(
      [&] { return tcp_bus_testing::countMessages(box, 1, wire::USB_OUT_CLAIM_DEVICE_REQUEST) == 1; }));
  ASSERT_TRUE(clock.waitForTimedWaiters(2));
  clock.advance(std::chrono::milliseconds(TcpBus::kCommandAnswerTimeoutMs + 1));
  ASSERT_EQ(claim.get(), device_commands::kClaimFailed);

  auto lock = std::async(std::launch::async, [&] { return bus->_lockDevice(1, 1, 1); });
  ASSERT_TRUE(pollUntil(
      [&] { return tcp_bus_testing::countMessages(box, 1, wire::USB_OUT_LOCK_DEVICE_REQUEST) == 1; }));
  ASSERT_TRUE(clock.waitForTimedWaiters(2));
  box.sendRaw({wire::USB_IN_CLAIM_DEVICE_RESPONSE, 1, 1});
  ASSERT_TRUE(log.waitFor("_handleGotSbusClaimDeviceResponse: devNO 1 answered, but nobody waits for it"));
  EXPECT_EQ(lock.wait_for(0ms), std::future_status::timeout) << "the claim's answer ended the lock's wait";
  EXPECT_TRUE(hubs.shown().empty());
  EXPECT_TRUE(pollUntil(
      [&] { return tcp_bus_testing::countMessages(box, 1, wire::USB_OUT_RELEASE_DEVICE_REQUEST) == 1; }));
  ASSERT_TRUE(clock.waitForTimedWaiters(2));
  clock.advance(std::chrono::milliseconds(TcpBus::kCommandAnswerTimeoutMs + 1));
  EXPECT_FALSE(lock.get());
}

// A writer that keeps the send lock (a keep-alive or a write the box does not take) holds the
// commands up for a bounded time only, and their failures log what the send returned.
TEST_F(DeviceCommands, CommandsWaitForTheSendLockForABoundedTime) {
  kernel::ManualClock& clock = useManualClock();
  startBoxAndBus();
  const BusRef bus(getBusByIp(kServer));
  bus->acquireSendLock();
  // Timed waiters: the keep-alive's, and the command's for the send lock.
  auto unlock = std::async(std::launch::async, [&] { return bus->_unlockDevice(1, 0, 2); });
  ASSERT_TRUE(clock.waitForTimedWaiters(2));
  clock.advance(std::chrono::milliseconds(TcpBus::kSendLockTimeoutMs));
  const bool unlocked = unlock.wait_for(60s) == std::future_status::ready && unlock.get();
  auto request = std::async(std::launch::async, [&] { return bus->_requestToUseDevice(1, 2, 0); });
  ASSERT_TRUE(clock.waitForTimedWaiters(2));
  clock.advance(std::chrono::milliseconds(TcpBus::kSendLockTimeoutMs));
  const bool requested = request.wait_for(60s) == std::future_status::ready && request.get();
  bus->releaseSendLock();
  EXPECT_FALSE(unlocked);
  EXPECT_FALSE(requested);
  EXPECT_TRUE(log.contains("unlock (tcp) ret=C00000B5"));
  EXPECT_TRUE(log.contains("_requestToUseDevice ret=C00000B5"));
  EXPECT_TRUE(bus->_lockDevice(1, 1, 1)) << "the bus still works once the lock is free";
}

// A keep-alive the box never takes ends the connection after the idle limit instead of holding the
// send lock for ever.
TEST_F(DeviceCommands, StalledKeepAliveEndsTheConnectionAndFreesWaitingCommands) {
  kernel::ManualClock& clock = useManualClock();
  startBoxAndBus();
  TcpBus* bus = getBusByIp(kServer);
  kernel::wskStallNext(kernel::WskCall::kSend);
  ASSERT_TRUE(clock.waitForTimedWaiters(1));  // the keep-alive's 3-s wait
  clock.advance(3s);
  ASSERT_TRUE(clock.waitForTimedWaiters(1));  // the keep-alive's send, stalled
  auto lock = std::async(std::launch::async, [&] { return bus->_lockDevice(1, 1, 1); });
  ASSERT_TRUE(clock.waitForTimedWaiters(2));  // and the lock command waiting for the send lock
  clock.advance(std::chrono::milliseconds(TcpBus::kReceiveTimeoutMs));
  const bool finished = lock.wait_for(60s) == std::future_status::ready;
  if (!finished) bus->disconnectSession();  // lets a stuck keep-alive go, so the test can end
  EXPECT_TRUE(finished);
  EXPECT_FALSE(lock.get());
  EXPECT_TRUE(log.waitFor("TdiTCPSession::send failed:C00000B5"));
  bus->decRef("test", __LINE__);
  EXPECT_TRUE(waitAllBusesDestroyed());
}

TEST_F(DeviceCommands, RequestToUseBothWays) {
  ServerBox& box = startBoxAndBus();
  const BusRef bus(getBusByIp(kServer));
  EXPECT_TRUE(bus->_requestToUseDevice(1, 2, 0));
  UCHAR block[64] = {};
  block[0] = 3;
  EXPECT_TRUE(bus->_requestToUseMutipleDevice(11, 2, 0, block));
  EXPECT_FALSE(bus->_requestToUseMutipleDevice(1, 2, 0, block))
      << "a block after cmd 1 would desynchronise the box";
  EXPECT_FALSE(bus->_requestToUseDevice(11, 2, 0));
  EXPECT_FALSE(bus->_requestToUseDevice(1, 99, 0));
  ASSERT_TRUE(
      pollUntil([&] { return tcp_bus_testing::countMessages(box, 1, wire::USB_OUT_REQUEST_TO_USE) == 2; }));

  ServerBox::RequestToUse asked;
  asked.cmd = 11;
  asked.devNO = 1;
  asked.remoteIp = 0x0A0B0C0D;
  asked.name = "OTHERHOST";
  asked.devices.assign(64, 0x5A);
  box.sendRequestToUse(asked, 1);
  asked.cmd = 1;
  asked.devices.clear();
  box.sendRequestToUse(asked, 1);
  asked.devNO = 120;  // no such device: no event
  box.sendRequestToUse(asked, 1);
  ASSERT_TRUE(log.waitFor("_handleRequestToUseDevice: device 120 not exist!"));
  const auto requests = events.requestEvents();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].cmd, 11);
  EXPECT_EQ(requests[0].serverIp, kServer);
  EXPECT_EQ(requests[0].remoteIp, 0x0A0B0C0Du);
  EXPECT_EQ(requests[0].name, "OTHERHOST");
  EXPECT_EQ(requests[0].devices, std::vector<uint8_t>(64, 0x5A));
  EXPECT_EQ(requests[1].devices, std::vector<uint8_t>(64, 0));
}

TEST_F(DeviceCommands, SilentDeviceTimesOutAndOthersAreStillServed) {
  kernel::ManualClock& clock = useManualClock();
  ServerBoxConfig config;
  config.devices.at(0).answers.silent = true;
  startBoxAndBus(std::move(config));
  const BusRef bus(getBusByIp(kServer));
  const size_t waitersBefore = clock.timedWaiters();
  auto claim = std::async(std::launch::async, [&] { return bus->_claimOccupiedDevice(1); });
  ASSERT_TRUE(clock.waitForTimedWaiters(waitersBefore + 1));
  // Another device's commands go on while the claim waits.
  EXPECT_TRUE(bus->_lockDevice(2, 1, 1));
  EXPECT_EQ(claim.wait_for(0ms), std::future_status::timeout);
  // On in 1 s steps until the claim gives up: the waiter counted above may have been another thread
  // between two of its waits, and the claim's own wait then starts later on the clock.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (claim.wait_for(50ms) != std::future_status::ready && std::chrono::steady_clock::now() < limit) {
    clock.advance(std::chrono::seconds(1));
  }
  ASSERT_EQ(claim.wait_for(0ms), std::future_status::ready);
  EXPECT_EQ(claim.get(), device_commands::kClaimFailed);
  EXPECT_TRUE(log.contains("_claimOccupiedDevice: no answer for devNO 1"));
}

TEST_F(DeviceCommands, RemovalWakesAWaitingCommandWithAFailure) {
  ServerBoxConfig config;
  config.devices.at(0).answers.silent = true;
  ServerBox& box = startBoxAndBus(std::move(config));
  const BusRef bus(getBusByIp(kServer));
  auto lock = std::async(std::launch::async, [&] { return bus->_lockDevice(1, 1, 1); });
  // Removed only once the box decided not to answer: removed earlier, it would answer for a device it
  // no longer has.
  ASSERT_TRUE(pollUntil([&] {
    for (const auto& line : box.record().events())
      if (line.find("devNO 1 not answered") != std::string::npos) return true;
    return false;
  }));
  box.removeDevice(1);
  EXPECT_FALSE(lock.get());
}

TEST_F(DeviceCommands, BusEndWakesAWaitingCommand) {
  ServerBoxConfig config;
  config.devices.at(0).answers.silent = true;
  ServerBox& box = startBoxAndBus(std::move(config));
  TcpBus* bus = getBusByIp(kServer);
  auto claim = std::async(std::launch::async, [&] { return bus->_claimOccupiedDevice(1); });
  ASSERT_TRUE(pollUntil(
      [&] { return tcp_bus_testing::countMessages(box, 1, wire::USB_OUT_CLAIM_DEVICE_REQUEST) == 1; }));
  bus->disconnectSession();
  EXPECT_EQ(claim.get(), device_commands::kClaimFailed);
  bus->decRef("test", __LINE__);
}

}  // namespace
}  // namespace device_table_testing
