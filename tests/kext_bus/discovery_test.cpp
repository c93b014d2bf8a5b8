// Discovery: the box's announcements and boot-up datagram through the real helper on the discovery port,
// the buses they make, the host's address table deciding which of them may be connected, and the bound
// on buses a flood of announcements can make.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kext/byte_order.h"
#include "kext/kext_globals.h"
#include "kext/udp_receive.h"
#include "platform/iokit/clock.h"
#include "platform/iokit/io_connect.h"
#include "testbed/announce/box_datagram.h"
#include "tests/kext_bus/bus_fixture.h"

namespace {

using namespace std::chrono_literals;

uint16_t freeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Whether a UDP socket on this host is bound to `port` (the helper's, for the kext's receiver).
bool udpPortBound(uint16_t port) {
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local;
      fields >> slot >> local;
      const auto colon = local.rfind(':');
      if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port) return true;
    }
  }
  return false;
}

class Discovery : public BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    discoveryPort_ = freeUdpPort();
    config_.announceAddress = "127.0.0.1";
    config_.announcePort = discoveryPort_;
    config_.announcement.serverName = "Studio Box";
    config_.announcement.modelName = "SB-9";
    config_.announcement.fwVersion = "2.1.3";
    config_.announcement.announceValue2 = 0x01020304;
    extraHelperArguments_ = {"--bind-port",
                             std::to_string(gBroadcastPort) + "=" + std::to_string(discoveryPort_)};
  }
  void TearDown() override {
    udpReceiveStop();
    BusFixture::TearDown();
  }
  // The receiver started and bound, then one announcement: one sent before the bind is lost, and
  // announcements repeated until the bus appeared left some on their way, which made the bus again after
  // a test had taken it away.
  TcpBus* heardBus() {
    EXPECT_TRUE(udpReceiveStart());
    EXPECT_TRUE(eventually([&] { return udpPortBound(discoveryPort_); }, 60s));
    EXPECT_TRUE(box_->sendAnnouncementNow());
    TcpBus* bus = nullptr;
    EXPECT_TRUE(eventually([&] {
      bus = TcpBus::findBus(kBoxAddress);
      return bus != nullptr;
    }));
    bus_ = bus;
    return bus;
  }
  uint16_t discoveryPort_ = 0;
};

TEST_F(Discovery, AnAnnouncementMakesAnUnconnectedBusThatSelectorTwoConnects) {
  startWorld();
  TcpBus* bus = heardBus();
  ASSERT_NE(bus, nullptr);
  EXPECT_FALSE(bus->connected());
  EXPECT_STREQ(bus->name, "Studio Box");
  EXPECT_STREQ(bus->modelName, "SB-9");
  EXPECT_STREQ(bus->fwVersion, "2.1.3");
  EXPECT_EQ(bus->announceValue2, 0x01020304u);
  EXPECT_EQ(bus->location.load(), kLocationSameSubnet);
  // Another announcement makes no second bus.
  box_->sendAnnouncementNow();
  ManagementClient client;
  uint64_t address = kBoxAddress;
  ASSERT_EQ(IOConnectCallScalarMethod(client.connect, 2, &address, 1, nullptr, nullptr), kIOReturnSuccess);
  EXPECT_TRUE(bus->connected());
  EXPECT_EQ(TcpBus::busCount(), 1u);

  // The box restarts: its boot-up datagram ends the bus, its next announcement makes a new one.
  box_->sendBootupNow();
  ASSERT_TRUE(eventually([&] { return bus->terminating != 0; }));
  bus_ = nullptr;
  bus->decRef("test", __LINE__);
  ASSERT_TRUE(eventually([&] {
    TcpBus* again = TcpBus::findBus(kBoxAddress);
    if (again == nullptr) box_->sendAnnouncementNow();
    bus_ = again;
    return again != nullptr;
  }));
  EXPECT_FALSE(bus_->connected());
}

TEST_F(Discovery, AnOtherSubnetBoxIsConnectedOnlyWhenAddedAsAWideAreaServer) {
  startWorld();
  reportTable(0x1401A8C0, 0x00FFFFFF);  // 192.168.1.20/24
  TcpBus* bus = heardBus();
  ASSERT_NE(bus, nullptr);
  EXPECT_EQ(bus->location.load(), kLocationOtherSubnet);
  ManagementClient client;
  uint64_t address = kBoxAddress;
  EXPECT_EQ(IOConnectCallScalarMethod(client.connect, 2, &address, 1, nullptr, nullptr),
            static_cast<IOReturn>(-3));
  EXPECT_TRUE(box_->record().connections().empty());
  bus_ = nullptr;
  bus->decRef("test", __LINE__);
  ASSERT_TRUE(eventually([] { return !TcpBus::isBusExist(kBoxAddress); }));

  EXPECT_EQ(IOConnectCallScalarMethod(client.connect, 14, &address, 1, nullptr, nullptr), kIOReturnSuccess);
  EXPECT_EQ(IOConnectCallScalarMethod(client.connect, 14, &address, 1, nullptr, nullptr),
            static_cast<IOReturn>(-10));
  bus_ = TcpBus::findBus(kBoxAddress);
  ASSERT_NE(bus_, nullptr);
  EXPECT_EQ(bus_->location.load(), kLocationWideArea);
  EXPECT_TRUE(bus_->connected());
  // A new address table leaves the wide-area server where it is, connected.
  reportTable(0x0A00000A, 0x000000FF);
  EXPECT_EQ(bus_->location.load(), kLocationWideArea);
  EXPECT_TRUE(bus_->connected());
}

TEST_F(Discovery, ATableThatMovesAConnectedBoxOutOfTheSubnetsDisconnectsIt) {
  startWorld();
  TcpBus* bus = connectedBus();
  ASSERT_NE(bus, nullptr);
  reportTable(0x1401A8C0, 0x00FFFFFF);
  EXPECT_EQ(bus->location.load(), kLocationOtherSubnet);
  EXPECT_TRUE(eventually([&] { return bus->terminating != 0; }));
}

// Without the helper: datagrams handed straight to the receiver's handler.
class DiscoveryHandler : public KextFixture {
 protected:
  void TearDown() override {
    TcpBus::shutdown();
    KextFixture::TearDown();
  }
  static std::vector<uint8_t> announcement(const std::string& name = "Box") {
    tethra::announce::Announcement a;
    a.serverName = name;
    return tethra::announce::encodeAnnouncement(a);
  }
};

TEST_F(DiscoveryHandler, AFloodOfAnnouncementsMakesAtMostTheBoundOfUnconnectedBuses) {
  const auto datagram = announcement();
  for (uint32_t i = 0; i < 3 * kMaxUnconnectedBuses; ++i) {
    handleDiscoveryDatagram(datagram.data(), datagram.size(), htonl(0x0A000000 + i));
  }
  EXPECT_EQ(TcpBus::busCount(), kMaxUnconnectedBuses);
}

TEST_F(DiscoveryHandler, OtherDatagramsAreIgnoredAndTheDescriptionCanNameTheBus) {
  const std::vector<uint8_t> junk = {'Q', 'A', 'N', 'N', 'O', 'U', 1, 2};
  handleDiscoveryDatagram(junk.data(), junk.size(), htonl(0x0A000001));
  EXPECT_EQ(TcpBus::busCount(), 0u);
  tethra::announce::Announcement a;
  a.serverName = "name";
  a.description = "the description";
  const auto datagram = tethra::announce::encodeAnnouncement(a);
  gUse_server_description_for_server_name = 1;
  handleDiscoveryDatagram(datagram.data(), datagram.size(), htonl(0x0A000001));
  gUse_server_description_for_server_name = 0;
  TcpBus* bus = TcpBus::findBus(htonl(0x0A000001));
  ASSERT_NE(bus, nullptr);
  EXPECT_STREQ(bus->name, "the description");
  bus->decRef("test", __LINE__);
}

// The one monitor deletes an other-subnet bus after more than three silent periods of 10 s; an
// announcement starts the count again.
TEST_F(DiscoveryHandler, AnOtherSubnetBusThatStopsAnnouncingIsDeleted) {
  iokit::ScopedManualClock clock;
  const auto datagram = announcement();
  const uint32_t address = htonl(0x0A000001);
  handleDiscoveryDatagram(datagram.data(), datagram.size(), address);
  ASSERT_TRUE(TcpBus::isBusExist(address));
  auto missed = [&] {
    TcpBus* bus = TcpBus::findBus(address);
    const uint32_t n = bus != nullptr ? bus->missedPeriods_.load() : 99;
    if (bus != nullptr) bus->decRef("test", __LINE__);
    return n;
  };
  // The clock moves in the monitor's 500 ms steps until the condition holds; the seconds it took.
  auto secondsUntil = [&](const std::function<bool()>& condition) {
    const AbsoluteTime start = clock->uptime();
    EXPECT_TRUE(BusFixture::eventually([&] {
      if (condition()) return true;
      if (clock->timedWaiters() > 0) {
        const uint64_t before = clock->departures();
        clock->advance(500ms);
        // The woken monitor counts as waiting until it has run: step again only once it has left its
        // wait, so it never misses a step.
        const auto limit = std::chrono::steady_clock::now() + 2s;
        while (clock->departures() == before && std::chrono::steady_clock::now() < limit) {
          std::this_thread::yield();
        }
      }
      return false;
    }));
    return (clock->uptime() - start) / kSecondScale;
  };
  // (The clock may step while the monitor is between two sleeps: a step or so of slack.)
  const uint64_t three = secondsUntil([&] { return missed() == 3; });
  EXPECT_GE(three, 30u);
  EXPECT_LE(three, 35u);
  handleDiscoveryDatagram(datagram.data(), datagram.size(), address);  // heard again: count from 0
  EXPECT_EQ(missed(), 0u);
  const uint64_t silent = secondsUntil([&] { return !TcpBus::isBusExist(address); });
  EXPECT_GT(silent, 30u);
  EXPECT_LE(silent, 45u);
}

}  // namespace
