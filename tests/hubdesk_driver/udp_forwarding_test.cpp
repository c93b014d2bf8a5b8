// A box found the way the system finds it: the socket command opens the discovery sockets on an
// Ethernet adapter of the loopback network, the box's announcement arrives by broadcast, the UDP
// listener forwards it to the real driver, and the driver connects the box.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "hubdesk/core/command_queue.h"
#include "hubdesk/core/commands.h"
#include "hubdesk/core/driver_api.h"
#include "hubdesk/core/local_interfaces.h"
#include "hubdesk/core/program_state.h"
#include "hubdesk/core/udp_listener.h"
#include "hubdesk/core/udp_sockets.h"
#include "platform/win32/completion_port.h"
#include "platform/win32/debug_output.h"
#include "platform/win32/event.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/ip_helper.h"
#include "platform/win32/waitable_object.h"
#include "platform/win32/window.h"
#include "testbed/announce/box_datagram.h"
#include "tests/hubdesk_driver/driver_lan_fixture.h"

namespace {

using namespace std::chrono_literals;

class UdpForwardingTest : public DriverLanTest {
 protected:
  void SetUp() override {
    DriverHostTest::SetUp();
    if (HasFatalFailure()) return;
    win32::NetworkAdapter lan;
    lan.name = lan.description = "eth-lo";
    lan.device = "lo";
    lan.type = MIB_IF_TYPE_ETHERNET;
    lan.mac = {0x02, 0x54, 0x48, 0, 0, 1};
    lan.addresses = {{"127.0.0.1", "255.0.0.0"}};
    win32::setNetworkAdapters({lan});
    startLan(freePort());
  }
  void TearDown() override {
    DriverLanTest::TearDown();
    win32::useHostAdapters();
  }

  // Broadcasts the datagram from the box's address until the driver lists `count` servers, running a
  // listener pass after each; false when that did not happen in time.
  bool broadcastUntilListed(const std::string& from, const std::vector<uint8_t>& datagram, int count) {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = inet_addr(from.c_str());
    ::bind(s, reinterpret_cast<sockaddr*>(&source), sizeof(source));
    sockaddr_in all{};
    all.sin_family = AF_INET;
    all.sin_port = htons(g_discoveryPort);
    all.sin_addr.s_addr = inet_addr("127.255.255.255");
    bool listed = false;
    for (int pass = 0; pass < 100 && !listed; ++pass) {
      ::sendto(s, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&all), sizeof(all));
      ParseUdpPacket();
      BusListTexts servers;
      listed = DriverAPI::GetBusList(servers) == count;
      if (!listed) std::this_thread::sleep_for(50ms);
    }
    ::close(s);
    return listed;
  }
};

TEST_F(UdpForwardingTest, ABroadcastAnnouncementReachesTheDriverWhichConnectsTheBox) {
  CIntiSocketUDPListener(false).Execute();
  MSG m{};
  ASSERT_TRUE(PeekMessageW(&m, g_hMainWnd, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_USER_NETWORK_STATE);
  EXPECT_EQ(m.lParam, 1);  // the network is ready
  ASSERT_EQ(DiscoverySockets().size(), 1u);

  auto& plain = addBox("Plain", {}, false);
  EXPECT_TRUE(broadcastUntilListed(plain.address(),
                                   tethra::announce::encodeAnnouncement(plain.config().announcement), 1));

  // A short announcement keeps its own port bytes, so one in network order is swapped on the way.
  auto& bigEndian = addBox("Swapped", {}, false);
  auto datagram = tethra::announce::encodeAnnouncement(bigEndian.config().announcement);
  datagram.resize(150);
  datagram[6] = 0x4E;
  datagram[7] = 0x25;
  EXPECT_TRUE(broadcastUntilListed(bigEndian.address(), datagram, 2));
}

TEST_F(UdpForwardingTest, ADiscoveryPortHeldByAnotherProgramGivesEphemeralSockets) {
  const int other = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in held{};
  held.sin_family = AF_INET;
  held.sin_port = htons(g_discoveryPort);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&held), sizeof(held)), 0);
  HANDLE run = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_hUDPListenerEvent = run;
  win32::DebugOutputCapture log;
  CIntiSocketUDPListener(true).Execute();
  MSG m{};
  ASSERT_TRUE(PeekMessageW(&m, g_hMainWnd, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_USER_NETWORK_STATE);
  EXPECT_EQ(m.lParam, 0);
  EXPECT_TRUE(log.contains("[hx] Port be used by others."));
  const auto sockets = DiscoverySockets();
  ASSERT_EQ(sockets.size(), 1u);
  EXPECT_NE(BoundPort(*sockets[0].socket), g_discoveryPort.load());
  EXPECT_EQ(WaitForSingleObject(run, 0), WAIT_OBJECT_0);  // the listener runs again
  g_hUDPListenerEvent = nullptr;
  CloseHandle(run);
  ::close(other);
}

// An adapter that cannot be bound (its device is gone) fails the opening; the socket already open on
// the discovery port is this program's own and no other program's, so the working adapter keeps it.
TEST_F(UdpForwardingTest, AnUnbindableAdapterLeavesTheOthersOnTheDiscoveryPort) {
  win32::NetworkAdapter gone;
  gone.name = gone.description = "eth-gone";
  gone.device = "tethra-gone0";  // no such host device
  gone.type = MIB_IF_TYPE_ETHERNET;
  gone.mac = {0x02, 0x54, 0x48, 0, 0, 9};
  gone.addresses = {{"127.0.0.9", "255.0.0.0"}};
  std::vector<win32::NetworkAdapter> adapters = win32::networkAdapters();
  adapters.push_back(gone);
  win32::setNetworkAdapters(adapters);
  win32::DebugOutputCapture log;
  CIntiSocketUDPListener(false).Execute();
  MSG m{};
  ASSERT_TRUE(PeekMessageW(&m, g_hMainWnd, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_USER_NETWORK_STATE);
  EXPECT_EQ(m.lParam, 0);
  EXPECT_FALSE(log.contains("[hx] Port be used by others."));
  EXPECT_TRUE(log.contains("[hx] Port maybe be network is not ready!"));
  const auto sockets = DiscoverySockets();
  ASSERT_EQ(sockets.size(), 1u);
  EXPECT_EQ(sockets[0].slot, 0);
  EXPECT_EQ(BoundPort(*sockets[0].socket), g_discoveryPort.load());
}

}  // namespace
