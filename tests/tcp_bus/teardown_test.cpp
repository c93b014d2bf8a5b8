// Ending buses at every stage, from outside (disconnectAllTcpBus, a disconnect through a reference)
// and from the server's side, with references held elsewhere. Run under ThreadSanitizer too.
#include <thread>

#include "driver/bus_list.h"
#include "driver/bus_reaper.h"
#include "platform/kernel/wsk.h"
#include "testbed/serverbox/hostile_script.h"
#include "tests/tcp_bus/bus_test_support.h"

namespace tcp_bus_testing {
namespace {

using tethra::serverbox::HostileScript;

const ULONG kServer = ipv4(127, 0, 0, 2);

enum class Ending { kDisconnectAll, kDisconnectThroughReference };

void endFromOutside(Ending ending, ULONG serverIp) {
  if (ending == Ending::kDisconnectAll) {
    disconnectAllTcpBus();
  } else {
    const BusRef bus(getBusByIp(serverIp));
    ASSERT_TRUE(bus);
    bus->disconnectSession();
  }
}

class TcpBusTeardown : public TcpBusTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(TcpBusTeardown, WhileConnecting) {
  kernel::wskStallNext(kernel::WskCall::kSocketConnect);
  ASSERT_EQ(createBus(kServer), STATUS_SUCCESS);
  ASSERT_TRUE(log.waitFor("TCPTunnel::start try version:5"));
  endFromOutside(GetParam(), kServer);
  ASSERT_TRUE(waitAllBusesDestroyed());
  EXPECT_EQ(log.count("TCPTunnel::start try version"), 1u);  // no fall-back after a deliberate end
  EXPECT_EQ(seams.busListPosts(), 1);
}

TEST_P(TcpBusTeardown, DuringTheHandshake) {
  ServerBoxConfig config;
  config.script = HostileScript::parse("hello stall");
  ServerBox& box = startBox(kServer, config);
  ASSERT_EQ(createBus(kServer), STATUS_SUCCESS);
  ASSERT_TRUE(box.record().waitFor([](const auto& c) { return !c.empty() && c[0].version == 5; }, 60s));
  endFromOutside(GetParam(), kServer);
  ASSERT_TRUE(waitAllBusesDestroyed());
  EXPECT_EQ(box.record().connections().size(), 1u);
  EXPECT_FALSE(log.contains("TCPTunnel::start try version:3"));
  EXPECT_EQ(seams.busListPosts(), 1);
}

TEST_P(TcpBusTeardown, WhileStreaming) {
  ServerBoxConfig config;
  config.keepAliveInterval = std::chrono::milliseconds(1);
  ServerBox& box = startBox(kServer, config);
  ASSERT_EQ(createBus(kServer), STATUS_SUCCESS);
  ASSERT_TRUE(waitTunnelUp(kServer));
  endFromOutside(GetParam(), kServer);
  ASSERT_TRUE(waitAllBusesDestroyed());
  EXPECT_TRUE(box.record().waitFor([](const auto& c) { return c[0].ended; }, 60s));
  EXPECT_EQ(seams.busListPosts(), 2);
  EXPECT_TRUE(log.contains("_sendAckThreadProc exit"));
  EXPECT_TRUE(log.contains("_sendIrpThreadProc thread end"));
  EXPECT_TRUE(log.contains("tcpbus main thread end"));
}

INSTANTIATE_TEST_SUITE_P(Ways, TcpBusTeardown,
                         ::testing::Values(Ending::kDisconnectAll, Ending::kDisconnectThroughReference),
                         [](const auto& info) {
                           return std::string(info.param == Ending::kDisconnectAll ? "DisconnectAll"
                                                                                   : "ThroughReference");
                         });

TEST_F(TcpBusTest, TcpBusServerGoneWhileStreamingEndsTheBusByItself) {
  ServerBoxConfig config;
  config.keepAliveInterval = std::chrono::milliseconds(1);
  ServerBox& box = startBox(kServer, config);
  ASSERT_EQ(createBus(kServer), STATUS_SUCCESS);
  ASSERT_TRUE(waitTunnelUp(kServer));
  box.stop();
  ASSERT_TRUE(waitAllBusesDestroyed());
  EXPECT_TRUE(log.contains("dispatchThread: recv op error"));
  EXPECT_EQ(seams.busListPosts(), 2);
  EXPECT_EQ(gBusList, nullptr);
}

TEST_F(TcpBusTest, TcpBusHeldReferenceKeepsAnEndedBusUntilDropped) {
  ServerBox& box = startBox(kServer);
  ASSERT_EQ(createBus(kServer), STATUS_SUCCESS);
  ASSERT_TRUE(waitTunnelUp(kServer));
  TcpBus* bus = getBusByIp(kServer);
  ASSERT_NE(bus, nullptr);

  box.stop();
  ASSERT_TRUE(seams.waitForBusListPosts(2));  // the main thread has ended the bus
  EXPECT_EQ(gBusList, nullptr);
  EXPECT_FALSE(bus->tunnelIsUp());
  EXPECT_EQ(BusReaper::liveBuses(), 1);
  EXPECT_FALSE(log.contains("Tcpbus 0200007F dtor"));

  // The last reference goes on this thread; the reaper destroys the bus on its own.
  bus->decRef("test", __LINE__);
  ASSERT_TRUE(waitAllBusesDestroyed());
  EXPECT_TRUE(log.contains("Tcpbus 0200007F dtor"));
  EXPECT_TRUE(log.contains("Tcpbus dtor:fin"));
}

TEST_F(TcpBusTest, TcpBusDisconnectAllWithoutBusesSaysNothing) {
  disconnectAllTcpBus();
  EXPECT_FALSE(log.contains("disconnect bus"));
}

// Buses at every stage at once, ended together, over several rounds (the reaper restarts each round).
TEST_F(TcpBusTest, TcpBusManyBusesEndTogether) {
  ServerBoxConfig streaming;
  streaming.keepAliveInterval = std::chrono::milliseconds(1);
  ServerBoxConfig stalled;
  stalled.script = HostileScript::parse("hello stall");
  ServerBoxConfig refusing;
  refusing.script = HostileScript::parse("refuse");
  ServerBoxConfig falling;
  falling.script = HostileScript::parse("hello close version=5");
  const ServerBoxConfig* kinds[] = {&streaming, &stalled, &refusing, &falling};
  constexpr int kBuses = 12;
  for (int i = 0; i < kBuses; ++i) startBox(ipv4(127, 0, 1, static_cast<UCHAR>(i + 1)), *kinds[i % 4]);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < kBuses; ++i) {
      ASSERT_EQ(createBus(ipv4(127, 0, 1, static_cast<UCHAR>(i + 1))), STATUS_SUCCESS);
    }
    if (round == 1) std::this_thread::sleep_for(20ms);  // let some reach the message stream
    disconnectAllTcpBus();
    EXPECT_EQ(gBusList, nullptr);
    EXPECT_EQ(BusReaper::liveBuses(), 0);
    EXPECT_EQ(kernel::activeSystemThreadCount(), 0u);
  }
}

}  // namespace
}  // namespace tcp_bus_testing
