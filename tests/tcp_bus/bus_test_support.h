#pragma once
// Shared pieces of the bus tests: seams that record what a bus hands on, and a fixture that points
// buses at simulated boxes on loopback (port 20005 remapped to each box's ephemeral port), tears every
// bus down at the end and checks that nothing is left: no bus, thread, socket or pool block.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver/bus_seams.h"
#include "driver/ip_port.h"
#include "driver/tcp_bus.h"
#include "driver/wire_protocol.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/debug_print.h"
#include "platform/kernel/wsk.h"
#include "testbed/serverbox/server_box.h"

namespace tcp_bus_testing {

using namespace std::chrono_literals;
using tethra::serverbox::ConnectionFacts;
using tethra::serverbox::ServerBox;
using tethra::serverbox::ServerBoxConfig;

// An IPv4 address as the driver holds it (network order).
ULONG ipv4(UCHAR a, UCHAR b, UCHAR c, UCHAR d);

class RecordingSeams : public BusSeams {
 public:
  TdiTCPSession* createSession() override;
  void postBusListChanged() override;
  bool deleteServerRecord(const IpPort& key) override;
  // Device lists are decoded and kept; every other message goes to the default handler.
  bool handleServerMessage(TcpBus& bus, UCHAR op) override;

  int busListPosts() const;
  int sessionsCreated() const;
  std::vector<IpPort> deletedRecords() const;
  std::vector<wire::DeviceRecord> deviceList() const;
  bool waitForBusListPosts(int count, std::chrono::milliseconds limit = 60s) const;
  bool waitForDeviceList(std::chrono::milliseconds limit = 60s) const;

  // The n-th session (from 1) cannot be had; 0: every one can.
  int failSessionNumber = 0;
  // Makes the sessions when set (default: the real session).
  std::function<TdiTCPSession*()> makeSession;
  // Answer of deleteServerRecord.
  bool recordExists = true;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int posts_ = 0;
  int sessions_ = 0;
  std::vector<IpPort> deleted_;
  std::optional<std::vector<wire::DeviceRecord>> deviceList_;
};

// Holds a bus reference for a scope.
class BusRef {
 public:
  explicit BusRef(TcpBus* bus) : bus_(bus) {}
  ~BusRef() {
    if (bus_ != nullptr) bus_->decRef("BusRef", __LINE__);
  }
  BusRef(const BusRef&) = delete;
  BusRef& operator=(const BusRef&) = delete;
  TcpBus* operator->() const { return bus_; }
  explicit operator bool() const { return bus_ != nullptr; }

 private:
  TcpBus* bus_;
};

class TcpBusTest : public ::testing::Test {
 protected:
  static constexpr UCHAR kMac[TcpBus::kMacLength] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

  void SetUp() override;
  void TearDown() override;

  // A started box on 127.0.0.1 with an ephemeral port; buses for serverIp reach it on port 20005.
  ServerBox& startBox(ULONG serverIp, ServerBoxConfig config = {});
  NTSTATUS createBus(ULONG serverIp, const char* name = "box");
  // Every bus destroyed (real time, bounded).
  bool waitAllBusesDestroyed(std::chrono::milliseconds limit = 60s) const;
  bool waitTunnelUp(ULONG serverIp, std::chrono::milliseconds limit = 60s) const;
  // Installs a manual kernel clock; buses created afterwards time everything on it.
  kernel::ManualClock& useManualClock();

  kernel::DebugPrintCapture log;
  RecordingSeams seams;

 private:
  std::optional<kernel::ScopedWskTestState> wsk_;
  std::optional<kernel::ScopedManualClock> clock_;
  std::vector<std::unique_ptr<ServerBox>> boxes_;
};

// Facts of the box's n-th connection (from 1); empty facts when there is none.
ConnectionFacts connectionFacts(ServerBox& box, int id);
// Messages of connection `id` with op byte `op`.
size_t countMessages(ServerBox& box, int id, uint8_t op);

}  // namespace tcp_bus_testing
