// A copy of tests/tcp_bus/bus_test_support.cpp that builds next to the box's socket headers.
#include "tests/tcp_bus/bus_test_support.h"

#include <cstdlib>
#include <cstring>

#include <thread>

#include "driver/brand_profile.h"
#include "driver/bus_list.h"
#include "driver/bus_reaper.h"
#include "driver/local_id.h"
#include "driver/tdi_tcp_session.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/system_thread.h"

namespace data_path_testing {
void remapServerPort(ULONG serverIp, USHORT boxPort);
}  // namespace data_path_testing

namespace tcp_bus_testing {

namespace {

template <typename Predicate>
bool pollFor(std::chrono::milliseconds limit, Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

ULONG ipv4(UCHAR a, UCHAR b, UCHAR c, UCHAR d) {
  return static_cast<ULONG>(a) | static_cast<ULONG>(b) << 8 | static_cast<ULONG>(c) << 16 |
         static_cast<ULONG>(d) << 24;
}

TdiTCPSession* RecordingSeams::createSession() {
  int number;
  {
    std::lock_guard lock(mutex_);
    number = ++sessions_;
  }
  if (number == failSessionNumber) return nullptr;
  return makeSession ? makeSession() : BusSeams::createSession();
}

void RecordingSeams::postBusListChanged() {
  std::lock_guard lock(mutex_);
  ++posts_;
  changed_.notify_all();
}

bool RecordingSeams::deleteServerRecord(const IpPort& key) {
  std::lock_guard lock(mutex_);
  deleted_.push_back(key);
  return recordExists;
}

bool RecordingSeams::handleServerMessage(TcpBus& bus, UCHAR op) {
  if (op != wire::USB_IN_DEVICE_LIST) return BusSeams::handleServerMessage(bus, op);
  wire::CallbackSource source(
      [&bus](uint8_t* dst, size_t n) { return bus.fillBuf(dst, static_cast<ULONG>(n)); });
  wire::ServerMessage message;
  if (!wire::decodeServerMessage(op, source, bus.recordsCarryPortnum(), message)) return false;
  std::vector<wire::DeviceRecord> records(std::get<wire::DeviceListHeader>(message.body).recordCount);
  for (wire::DeviceRecord& record : records) {
    if (!wire::decodeDeviceRecord(source, bus.recordsCarryPortnum(), record)) return false;
  }
  std::lock_guard lock(mutex_);
  deviceList_ = std::move(records);
  changed_.notify_all();
  return true;
}

int RecordingSeams::busListPosts() const {
  std::lock_guard lock(mutex_);
  return posts_;
}

int RecordingSeams::sessionsCreated() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

std::vector<IpPort> RecordingSeams::deletedRecords() const {
  std::lock_guard lock(mutex_);
  return deleted_;
}

std::vector<wire::DeviceRecord> RecordingSeams::deviceList() const {
  std::lock_guard lock(mutex_);
  return deviceList_.value_or(std::vector<wire::DeviceRecord>{});
}

bool RecordingSeams::waitForBusListPosts(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return posts_ >= count; });
}

bool RecordingSeams::waitForDeviceList(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return deviceList_.has_value(); });
}

void TcpBusTest::SetUp() {
  kernel::setDebugPrintToStderr(std::getenv("TCP_BUS_TEST_LOG") != nullptr);
  wsk_.emplace();
  gBrandProfile = BrandProfile{};
  const char defaultID[] = "DefaultUser";
  setLocalID(reinterpret_cast<const UCHAR*>(defaultID), sizeof defaultID);
  setBusSeams(&seams);
  kernel::poolResetAccounting();
}

void TcpBusTest::TearDown() {
  disconnectAllTcpBus();
  EXPECT_EQ(gBusList, nullptr);
  EXPECT_EQ(BusReaper::liveBuses(), 0);
  boxes_.clear();
  clock_.reset();
  setBusSeams(nullptr);
  EXPECT_EQ(kernel::wskOpenSocketCount(), 0u);
  EXPECT_EQ(kernel::activeSystemThreadCount(), 0u);
  EXPECT_EQ(kernel::poolLeakReport(), "");
  wsk_.reset();
  gBrandProfile = BrandProfile{};
  kernel::poolClearFailures();
  kernel::setDebugPrintToStderr(true);
}

ServerBox& TcpBusTest::startBox(ULONG serverIp, ServerBoxConfig config) {
  config.address = "127.0.0.1";
  config.port = 0;
  auto box = std::make_unique<ServerBox>(std::move(config));
  box->start();
  data_path_testing::remapServerPort(serverIp, box->port());
  boxes_.push_back(std::move(box));
  return *boxes_.back();
}

NTSTATUS TcpBusTest::createBus(ULONG serverIp, const char* name) {
  const IpPort server{serverIp, serverPortNetworkOrder()};
  return TcpBus::create(server, kMac, name, static_cast<ULONG>(std::strlen(name) + 1), 0x1234);
}

bool TcpBusTest::waitAllBusesDestroyed(std::chrono::milliseconds limit) const {
  return pollFor(limit, [] { return BusReaper::liveBuses() == 0; });
}

bool TcpBusTest::waitTunnelUp(ULONG serverIp, std::chrono::milliseconds limit) const {
  return pollFor(limit, [serverIp] {
    const BusRef bus(getBusByIp(serverIp));
    return bus && bus->tunnelIsUp();
  });
}

kernel::ManualClock& TcpBusTest::useManualClock() {
  clock_.emplace();
  return **clock_;
}

ConnectionFacts connectionFacts(ServerBox& box, int id) {
  return box.record().connection(id).value_or(ConnectionFacts{});
}

size_t countMessages(ServerBox& box, int id, uint8_t op) {
  size_t count = 0;
  for (const auto& message : connectionFacts(box, id).messages) count += message.op == op ? 1 : 0;
  return count;
}

}  // namespace tcp_bus_testing
