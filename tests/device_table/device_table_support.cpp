/*
 * Fakes and a fixture that let tests feed a bus the bytes a server would send and then look at the
 * resulting device table. The fixture installs recording event seams and fake hubs, makes an idle
 * bus per scripted stream, links it and runs its receive loop on the calling thread, so the table
 * is settled when the call returns. Hub ports and recorded events are guarded by mutexes because a
 * test may read them while a loop runs on another thread. Teardown destroys the buses first and
 * only then checks for ports still taken and for pool leaks.
 */
#include "tests/device_table/device_table_support.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "driver/brand_profile.h"
#include "driver/bus_list.h"
#include "driver/device_table.h"
#include "driver/local_id.h"
#include "platform/kernel/pool.h"
#include "testbed/serverbox/server_message_encoder.h"
#include "tests/tcp_bus/scripted_session.h"
#include "tests/tcp_bus/tcp_bus_test_peer.h"

namespace device_table_testing {

using tethra::serverbox::SimulatedDevice;

// Gives out the lowest port of a 30-port range that is not taken, or 0 when the budget in free is
// used up. With 31 and 32 taken and first = 31 the result is 33. A refused report still counts in
// reports_, but reaches neither publish nor onSignal.
LONG FakeHubs::take(LONG first, int& free, const PortPublisher& publish) {
  LONG taken = 0;
  {
    // The lock covers only the bookkeeping. Both callbacks run after it is released, so they may
    // call back into this object without deadlocking on the non-recursive mutex.
    const std::lock_guard lock(mutex_);
    ++reports_;
    for (LONG port = first; free > 0 && taken == 0 && port < first + 30; ++port) {
      if (std::find(taken_.begin(), taken_.end(), port) == taken_.end()) taken = port;
    }
    if (taken == 0) return 0;
    taken_.push_back(taken);
    --free;
  }
  if (publish) publish(taken);
  if (onSignal) onSignal(taken);
  return taken;
}

LONG FakeHubs::reportOneDeviceOnVirtualHub(const PortPublisher& publish) {
  return take(1, freeSuper_, publish);
}

LONG FakeHubs::reportOneDeviceOnVirtualHub20(ULONG speed, const PortPublisher& publish) {
  {
    const std::lock_guard lock(mutex_);
    // Recorded before a port is sought, so a refused report leaves its speed here as well.
    speeds_.push_back(speed);
  }
  return take(31, freeUsb2_, publish);
}

void FakeHubs::removeOneDeviceOnVirtualHub(LONG hubPort) {
  const std::lock_guard lock(mutex_);
  EXPECT_TRUE(hubPort >= 1 && hubPort <= 30) << hubPort;
  const auto it = std::find(taken_.begin(), taken_.end(), hubPort);
  // The assertion returns from this function on failure, which keeps erase from being called with
  // the end iterator and the free count from growing.
  ASSERT_NE(it, taken_.end()) << "port " << hubPort << " removed twice";
  taken_.erase(it);
  ++freeSuper_;
}

void FakeHubs::removeOneDeviceOnVirtualHub20(LONG hubPort) {
  const std::lock_guard lock(mutex_);
  EXPECT_TRUE(hubPort >= 31 && hubPort <= 60) << hubPort;
  const auto it = std::find(taken_.begin(), taken_.end(), hubPort);
  ASSERT_NE(it, taken_.end()) << "port " << hubPort << " removed twice";
  taken_.erase(it);
  ++freeUsb2_;
}

void FakeHubs::setFreePorts(int superSpeed, int usb2) {
  const std::lock_guard lock(mutex_);
  // Ports already taken are left alone: the counts say how many more may be given out, and each
  // removal adds one back.
  freeSuper_ = superSpeed;
  freeUsb2_ = usb2;
}

std::vector<LONG> FakeHubs::shown() const {
  const std::lock_guard lock(mutex_);
  return taken_;
}

int FakeHubs::reports() const {
  const std::lock_guard lock(mutex_);
  return reports_;
}

std::vector<ULONG> FakeHubs::speeds() const {
  const std::lock_guard lock(mutex_);
  return speeds_;
}

void EventSeams::postDeviceListChanged(ULONG serverIp) {
  const std::lock_guard lock(mutex_);
  deviceListPosts_.push_back(serverIp);
}

void EventSeams::postRequestToUseDevice(UCHAR cmd, UCHAR devNO, ULONG serverIp, ULONG remoteIp,
                                        const UCHAR* name, ULONG nameLength, const UCHAR* devices) {
  RequestToUseEventRecord record{cmd,
                                 devNO,
                                 serverIp,
                                 remoteIp,
                                 std::string(reinterpret_cast<const char*>(name), nameLength),
                                 std::vector<uint8_t>(64, 0)};
  if (devices != nullptr) std::memcpy(record.devices.data(), devices, 64);
  const std::lock_guard lock(mutex_);
  requests_.push_back(std::move(record));
}

int EventSeams::deviceListEvents() const {
  const std::lock_guard lock(mutex_);
  return static_cast<int>(deviceListPosts_.size());
}

std::vector<RequestToUseEventRecord> EventSeams::requestEvents() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

bool EventSeams::waitForDeviceListEvents(int count) const {
  // Events may be posted from another thread, so this polls with a generous limit. A broken test
  // then fails after a minute instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (deviceListEvents() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

SimulatedDevice catalogueDevice(const std::string& name, uint8_t devNO) {
  SimulatedDevice device = tethra::serverbox::buildDeviceSet({name}).at(0);
  device.devNO = devNO;
  device.portnum = devNO;
  return device;
}

Bytes deviceListMessage(const std::vector<SimulatedDevice>& devices) {
  return tethra::serverbox::encode::deviceList(devices, true);
}

Bytes newDeviceMessage(const SimulatedDevice& device) {
  return tethra::serverbox::encode::newDeviceAttached(device, true);
}

Bytes RawRecord::encode() const {
  Bytes out{devNO, 0};
  out.insert(out.end(), descriptor.begin(), descriptor.end());
  // Pads or cuts the descriptor to 18 bytes, so the configuration length is at offset 20 whatever
  // the test supplied.
  out.resize(2 + 18);
  const auto le16 = [&out](uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  const auto le32 = [&out](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // The length field holds 16 bits while the four texts below have 32-bit lengths, so a
  // configuration must stay below 65536 bytes to be described correctly.
  le16(static_cast<uint32_t>(configuration.size()));
  out.insert(out.end(), configuration.begin(), configuration.end());
  for (const std::string* text : {&owner, &manufacturer, &product, &serial}) {
    le32(static_cast<uint32_t>(text->size()));
    out.insert(out.end(), text->begin(), text->end());
  }
  le32(portnum);
  return out;
}

ULONG ipv4(UCHAR a, UCHAR b, UCHAR c, UCHAR d) {
  return static_cast<ULONG>(a) | static_cast<ULONG>(b) << 8 | static_cast<ULONG>(c) << 16 |
         static_cast<ULONG>(d) << 24;
}

void ScriptedBusTest::SetUp() {
  kernel::setDebugPrintToStderr(std::getenv("DEVICE_TABLE_TEST_LOG") != nullptr);
  gBrandProfile = BrandProfile{};
  const char defaultID[] = "DefaultUser";
  // sizeof counts the terminator, so the identifier is 12 bytes long and owner names derived from
  // it end in a NUL.
  setLocalID(reinterpret_cast<const UCHAR*>(defaultID), sizeof defaultID);
  setBusSeams(&events);
  setVirtualHubs(&hubs);
  // Comes last so that allocations made earlier in the setup are not counted against the test.
  kernel::poolResetAccounting();
}

void ScriptedBusTest::TearDown() {
  // Each bus leaves the global list before it is destroyed, so no lookup can find a dying one. The
  // fake hubs must still be installed here, because they take back the ports of devices that are
  // still shown.
  for (TcpBus* bus : buses_) {
    unlinkBus(bus);
    TcpBusTestPeer::destroy(bus);
  }
  buses_.clear();
  EXPECT_TRUE(hubs.shown().empty()) << "a device stayed on a hub port";
  setBusSeams(nullptr);
  setVirtualHubs(nullptr);
  EXPECT_EQ(kernel::poolLeakReport(), "");
  gBrandProfile = BrandProfile{};
  kernel::setDebugPrintToStderr(true);
}

TcpBus* ScriptedBusTest::run(const Bytes& stream, ULONG serverIp, ULONG options) {
  auto* session = new (NonPagedPool, kernel::poolTag("TSes")) ScriptedSession(stream);
  TcpBus* bus = TcpBusTestPeer::makeIdleBus(serverIp, session, options, true);
  linkBus(bus);
  buses_.push_back(bus);
  // The log is shared by all runs of a test, so only an increase over this count belongs to the
  // current run.
  const size_t endsBefore = log.count("dispatchThread: recv op error");
  TcpBusTestPeer::runReceiveLoop(*bus);
  consumed_ = session->consumed();
  // The loop reads one more op after the last message and fails there when every message was taken.
  completedAll_ = log.count("dispatchThread: recv op error") > endsBefore;
  return bus;
}

std::string ScriptedBusTest::serialOf(TcpBus* bus, ULONG devNO) const {
  const DeviceRef d = device(bus, devNO);
  if (!d) return "<none>";
  // The stored length is used as it is, so a terminator kept with the serial is part of the
  // returned string.
  return std::string(reinterpret_cast<const char*>(d->serial), d->serialStrLength);
}

std::string ScriptedBusTest::classOf(TcpBus* bus, ULONG devNO) const {
  const DeviceRef d = device(bus, devNO);
  if (!d) return "<none>";
  return guessDeviceType(*d.get());
}

}  // namespace device_table_testing
