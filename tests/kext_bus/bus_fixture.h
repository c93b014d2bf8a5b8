#pragma once
// The extension in the test process, the real socket helper as a child process holding real loopback
// sockets, and a simulated box on 127.0.0.1 in the test process: the helper turns the extension's
// connects to port 20005 into connects to the box's ephemeral port.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kext/tcp_bus.h"
#include "testbed/serverbox/server_box.h"
#include "tests/kext/kext_fixture.h"

class BusFixture : public KextFixture {
 public:
  // Waits (real time, bounded) for the condition.
  static bool eventually(const std::function<bool()>& condition,
                         std::chrono::milliseconds limit = std::chrono::seconds(60));

 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the box (config_ as the test left it) and the helper; reports 127.0.0.0/8 as this host's.
  void startWorld();
  // A bus for the box, unconnected, with a reference the fixture drops.
  TcpBus* makeBus();
  // makeBus, buildConnection (0 expected) and the box's devices in their slots.
  TcpBus* connectedBus();
  void reportTable(uint32_t address, uint32_t netmask);

  static constexpr uint32_t kBoxAddress = 0x0100007F;  // 127.0.0.1 as it stands in memory

  tethra::serverbox::ServerBoxConfig config_;
  std::unique_ptr<tethra::serverbox::ServerBox> box_;
  TcpBus* bus_ = nullptr;
  pid_t helper_ = -1;
  std::vector<std::string> extraHelperArguments_;
};
