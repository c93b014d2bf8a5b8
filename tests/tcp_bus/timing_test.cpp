// Keep-alive and receive time-out, on the manual kernel clock: nothing here waits for real seconds.
#include <atomic>
#include <thread>

#include "driver/bus_list.h"
#include "driver/tdi_tcp_session.h"
#include "platform/kernel/pool.h"
#include "testbed/serverbox/hostile_script.h"
#include "tests/tcp_bus/bus_test_support.h"

namespace tcp_bus_testing {
namespace {

using tethra::serverbox::HostileScript;

const ULONG kServer = ipv4(127, 0, 0, 2);
constexpr uint8_t kKeepAlive = 0x00;

bool keepAliveArrives(ServerBox& box, int connection, size_t count, std::chrono::milliseconds limit) {
  return box.record().waitFor(
      [&](const std::vector<ConnectionFacts>& connections) {
        if (connections.size() < static_cast<size_t>(connection)) return false;
        size_t seen = 0;
        for (const auto& message : connections[connection - 1].messages)
          seen += message.op == kKeepAlive ? 1 : 0;
        return seen >= count;
      },
      limit);
}

TEST_F(TcpBusTest, TcpBusKeepAliveOnlyOnceTheTunnelIsUpAndThenEveryThreeSeconds) {
  kernel::ManualClock& clock = useManualClock();
  // Version 5 stalls without the mask (the box reads on as if the handshake were done); the fall-back
  // to version 3 then completes after the 10-s handshake limit.
  ServerBoxConfig config;
  config.script = HostileScript::parse(
      "option send mask cut=0 version=5\n"
      "list send keepalive cut=0 version=5\n");
  ServerBox& box = startBox(kServer, config);
  ASSERT_EQ(createBus(kServer), STATUS_SUCCESS);

  ASSERT_TRUE(box.record().waitFor([](const auto& c) { return !c.empty() && c[0].offeredMask; }, 60s));
  ASSERT_TRUE(clock.waitForTimedWaiters(1));  // the handshake's receive of the mask
  clock.advance(std::chrono::seconds(9));
  EXPECT_FALSE(keepAliveArrives(box, 1, 1, 100ms)) << "keep-alive inside the handshake";

  ASSERT_TRUE(clock.waitForTimedWaiters(1));
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(waitTunnelUp(kServer));
  EXPECT_TRUE(log.contains("TCPTunnel:recv command option status="));
  EXPECT_EQ(connectionFacts(box, 2).version, 3);

  ASSERT_TRUE(clock.waitForTimedWaiters(1));  // the keep-alive's 3-s wait; version 3 has no receive limit
  clock.advance(std::chrono::milliseconds(2999));
  EXPECT_FALSE(keepAliveArrives(box, 2, 1, 100ms));
  ASSERT_TRUE(clock.waitForTimedWaiters(1));
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(keepAliveArrives(box, 2, 1, 60s));

  ASSERT_TRUE(clock.waitForTimedWaiters(1));
  clock.advance(std::chrono::seconds(3));
  EXPECT_TRUE(keepAliveArrives(box, 2, 2, 60s));
  EXPECT_EQ(countMessages(box, 1, kKeepAlive), 0u);
}

TEST_F(TcpBusTest, TcpBusKeepAliveWaitsForTheSendLock) {
  kernel::ManualClock& clock = useManualClock();
  ServerBoxConfig config;
  config.optionMask = 0x001;
  ServerBox& box = startBox(kServer, config);
  ASSERT_EQ(createBus(kServer), STATUS_SUCCESS);
  ASSERT_TRUE(waitTunnelUp(kServer));
  const BusRef bus(getBusByIp(kServer));

  // The lock is re-entrant for its holder, and no writer interleaves with a message in progress.
  bus->acquireSendLock();
  bus->acquireSendLock();
  ASSERT_TRUE(clock.waitForTimedWaiters(1));
  clock.advance(std::chrono::seconds(3));
  EXPECT_FALSE(keepAliveArrives(box, 1, 1, 100ms));
  bus->releaseSendLock();
  EXPECT_FALSE(keepAliveArrives(box, 1, 1, 50ms));
  bus->releaseSendLock();
  EXPECT_TRUE(keepAliveArrives(box, 1, 1, 60s));
}

struct ReceiveLimitCase {
  const char* name;
  uint32_t boxMask;
  bool limited;  // 10 s of silence end the connection
};

class TcpBusReceiveLimit : public TcpBusTest, public ::testing::WithParamInterface<ReceiveLimitCase> {};

TEST_P(TcpBusReceiveLimit, SilenceEndsTheConnectionOnlyWithTheOption) {
  kernel::ManualClock& clock = useManualClock();
  ServerBoxConfig config;
  config.optionMask = GetParam().boxMask;
  config.script = HostileScript::parse("stream stall");
  startBox(kServer, config);
  ASSERT_EQ(createBus(kServer), STATUS_SUCCESS);
  ASSERT_TRUE(waitTunnelUp(kServer));
  ASSERT_TRUE(seams.waitForDeviceList());                  // the last bytes before the silence
  const size_t timedWaiters = GetParam().limited ? 2 : 1;  // the keep-alive, and the limited receive

  ASSERT_TRUE(clock.waitForTimedWaiters(timedWaiters));
  clock.advance(std::chrono::milliseconds(9999));
  EXPECT_FALSE(log.waitFor("dispatchThread: recv op error", 1, 100ms));
  ASSERT_TRUE(clock.waitForTimedWaiters(timedWaiters));
  clock.advance(std::chrono::milliseconds(1));
  if (GetParam().limited) {
    EXPECT_TRUE(log.waitFor("dispatchThread: recv op error"));
    EXPECT_TRUE(waitAllBusesDestroyed());
    EXPECT_EQ(seams.busListPosts(), 2);
    return;
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.waitForTimedWaiters(timedWaiters));
    clock.advance(std::chrono::seconds(10));
  }
  EXPECT_FALSE(log.waitFor("dispatchThread: recv op error", 1, 100ms));
  EXPECT_TRUE(BusRef(getBusByIp(kServer))->tunnelIsUp());
}

INSTANTIATE_TEST_SUITE_P(Cases, TcpBusReceiveLimit,
                         ::testing::Values(ReceiveLimitCase{"WithOption40", 0x41, true},
                                           ReceiveLimitCase{"WithoutOption40", 0x01, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The real session, noting the kernel time at which each receive begins.
class TimedSession final : public TdiTCPSession {
 public:
  LONG receive(void* buffer, ULONG length, ULONG timeoutMs) override {
    lastReceiveStart = kernel::clock().interruptTime();
    return TdiTCPSession::receive(buffer, length, timeoutMs);
  }
  LONG receiveSome(void* buffer, ULONG capacity, ULONG timeoutMs) override {
    lastReceiveStart = kernel::clock().interruptTime();
    return TdiTCPSession::receiveSome(buffer, capacity, timeoutMs);
  }
  std::atomic<LONGLONG> lastReceiveStart{-1};
};

TEST_F(TcpBusTest, TcpBusTricklingBytesKeepTheConnectionAlive) {
  kernel::ManualClock& clock = useManualClock();
  std::atomic<TimedSession*> session{nullptr};
  seams.makeSession = [&session] {
    auto* made = new (NonPagedPool, kernel::poolTag("TSes")) TimedSession;
    session = made;
    return made;
  };
  ServerBoxConfig config;
  config.optionMask = 0x41;
  config.keepAliveInterval = std::chrono::milliseconds(2);  // one byte every 2 ms of real time
  startBox(kServer, config);
  ASSERT_EQ(createBus(kServer), STATUS_SUCCESS);
  ASSERT_TRUE(waitTunnelUp(kServer));

  // 24 s of kernel time in steps of 6 s; bytes arrive within each step, so no receive waits 10 s.
  for (int step = 0; step < 4; ++step) {
    const LONGLONG now = clock.interruptTime();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (session.load()->lastReceiveStart.load() < now && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(session.load()->lastReceiveStart.load(), now);
    clock.advance(std::chrono::seconds(6));
  }
  EXPECT_FALSE(log.waitFor("dispatchThread: recv op error", 1, 100ms));
  EXPECT_TRUE(BusRef(getBusByIp(kServer))->tunnelIsUp());
}

}  // namespace
}  // namespace tcp_bus_testing
