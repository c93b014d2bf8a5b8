// The per-interface sockets and the UDP listener on loopback: the interface table is installed with
// Ethernet adapters on the `lo` device, so the sockets hear loopback broadcasts as they would hear a LAN's.
#include "hubdesk/core/udp_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hubdesk/core/app_listener.h"
#include "hubdesk/core/command_queue.h"
#include "hubdesk/core/commands.h"
#include "hubdesk/core/config_exchange.h"
#include "hubdesk/core/discovery.h"
#include "hubdesk/core/driver_api.h"
#include "hubdesk/core/driver_listener.h"
#include "hubdesk/core/local_interfaces.h"
#include "hubdesk/core/program_state.h"
#include "hubdesk/core/server_model.h"
#include "hubdesk/core/udp_sockets.h"
#include "lan_fixture.h"
#include "platform/win32/clock.h"
#include "platform/win32/completion_port.h"
#include "platform/win32/debug_output.h"
#include "platform/win32/event.h"
#include "platform/win32/failure_injection.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/ip_helper.h"
#include "platform/win32/thread.h"
#include "platform/win32/waitable_object.h"
#include "platform/win32/window.h"
#include "testbed/serverbox/box_lan_service.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A plain host socket standing for a server box at `ip`.
class Box {
 public:
  explicit Box(const char* ip) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(ip);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  ~Box() { ::close(fd_); }
  void send(const Bytes& datagram, const char* to, uint16_t port) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = inet_addr(to);
    ASSERT_EQ(::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)),
              static_cast<ssize_t>(datagram.size()));
  }

 private:
  int fd_;
};

Bytes announcement(size_t size = kAnnounceSize) {
  Bytes d(size, 0);
  std::memcpy(d.data(), "QANNOU", 6);
  d[6] = 0x25;
  d[7] = 0x4E;
  const BYTE mac[6] = {0x00, 0x1C, 0x42, 0xAB, 0xCD, 0xEF};
  std::memcpy(d.data() + 13, mac, 6);
  std::memcpy(d.data() + 19, "Office", 6);
  std::memcpy(d.data() + 35, "SB-4", 4);
  std::memcpy(d.data() + 55, "Second floor", 12);
  std::memcpy(d.data() + 87, "1.2.3", 5);
  std::memcpy(d.data() + 95, "rack", 4);
  for (size_t i = 105; i < size; ++i) d[i] = static_cast<uint8_t>(i);
  return d;
}

TEST_F(LanTest, EachKindOfDatagramIsBroughtIntoTheAnnouncementForm) {
  Bytes reply = announcement();
  std::memcpy(reply.data(), "THIS IS QV300", 13);
  Bytes shortAnnouncement = announcement(120);
  shortAnnouncement[6] = 0x4E;  // port 20005 in network order: left for the forwarding to swap
  shortAnnouncement[7] = 0x25;
  shortAnnouncement[9] = 0x77;
  Bytes bootup = {'Q', 'B', 'O', 'O', 'T', 'U', 'P', 'x', 'y'};
  Bytes longModel = announcement();
  std::memset(longModel.data() + 35, 'M', 20);  // fills its field: no terminator before the description

  struct Case {
    const char* what;
    Bytes datagram;
    bool accepted;
    UdpDatagramKind kind;
    size_t length;
  };
  const std::vector<Case> cases = {
      {"discovery reply", reply, true, UdpDatagramKind::DiscoveryReply, 173},
      {"discovery reply one short", Bytes(reply.begin(), reply.end() - 1), false, {}, 0},
      {"announcement", announcement(), true, UdpDatagramKind::Announcement, 173},
      {"short announcement", shortAnnouncement, true, UdpDatagramKind::Announcement, 173},
      {"boot-up", bootup, true, UdpDatagramKind::Bootup, 7},
      {"leading zero byte", Bytes{0, 'Q', 'A', 'N', 'N', 'O', 'U'}, false, {}, 0},
      {"nothing known", Bytes{'W', 'H', 'E', 'R', 'E'}, false, {}, 0},
      {"empty", Bytes{}, false, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto accepted = AcceptUdpDatagram(c.datagram);
    ASSERT_EQ(accepted.has_value(), c.accepted);
    if (!accepted) continue;
    EXPECT_EQ(accepted->kind, c.kind);
    EXPECT_EQ(accepted->payload.size(), c.length);
  }

  const Bytes fromReply = AcceptUdpDatagram(reply)->payload;
  EXPECT_EQ(Bytes(fromReply.begin(), fromReply.begin() + 13),
            (Bytes{'Q', 'A', 'N', 'N', 'O', 'U', 0x25, 0x4E, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(fromReply.begin() + 13, fromReply.begin() + 125),
            Bytes(reply.begin() + 13, reply.begin() + 125));
  EXPECT_EQ(Bytes(fromReply.begin() + 125, fromReply.end()), Bytes(48, 0));

  const Bytes fromShort = AcceptUdpDatagram(shortAnnouncement)->payload;
  EXPECT_EQ(Bytes(fromShort.begin(), fromShort.begin() + 120), shortAnnouncement);  // own bytes 6 to 12 kept
  EXPECT_EQ(Bytes(fromShort.begin() + 120, fromShort.end()), Bytes(53, 0));

  EXPECT_EQ(AcceptUdpDatagram(bootup)->payload, Bytes(bootup.begin(), bootup.begin() + 7));

  const auto texts = AcceptUdpDatagram(longModel);
  EXPECT_EQ(texts->modelName, std::string(20, 'M'));
  EXPECT_EQ(texts->description, "Second floor");
  EXPECT_EQ(texts->fwVersion, "1.2.3");
  EXPECT_EQ(texts->extraInfo, "rack");
}

TEST_F(LanTest, OneSocketPerInterfaceAndNoneLeftBehindByAReopen) {
  useInterfaces({loopbackAdapter("127.0.0.1", 1), loopbackAdapter("127.0.0.1", 2)});
  ASSERT_EQ(LocalInterfaces().count, 2);
  ASSERT_TRUE(OpenSocket(false));
  EXPECT_TRUE(g_discoveryReady.load());
  auto first = DiscoverySockets();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(BoundPort(*first[0].socket), g_discoveryPort.load());

  // Reopening closes what the slots held; a socket a listener still holds stays usable until let go.
  const winsock::SOCKET held = first[0].socket->get();
  ASSERT_TRUE(OpenSocket(false));
  EXPECT_EQ(DiscoverySockets().size(), 2u);
  first.clear();
  EXPECT_EQ(winsock::closesocket(held), winsock::SOCKET_ERROR);  // already closed with its last holder

  // The companion sockets are apart from the discovery ones.
  g_appPort = freePort();
  ASSERT_TRUE(OpenAppSocket());
  EXPECT_EQ(AppSockets().size(), 2u);
  CloseSockets();
  EXPECT_TRUE(DiscoverySockets().empty());
  EXPECT_EQ(HighestDiscoverySocket(), -1);
  EXPECT_EQ(AppSockets().size(), 2u);
}

TEST_F(LanTest, AFailedOpeningKeepsWhatOpenedBeforeAndTheEphemeralRetryBindsElsewhere) {
  win32::NetworkAdapter gone = loopbackAdapter("127.0.0.2", 2);
  gone.device = "tethra-none0";  // no such host interface: its bind fails
  useInterfaces({loopbackAdapter("127.0.0.1", 1), gone});
  win32::DebugOutputCapture log;
  EXPECT_FALSE(OpenSocket(false));
  EXPECT_FALSE(g_discoveryReady.load());
  EXPECT_EQ(DiscoverySockets().size(), 1u);
  EXPECT_TRUE(log.contains("bind call failed! [broadcast]"));

  useInterfaces({loopbackAdapter("127.0.0.1", 1), loopbackAdapter("127.0.0.1", 2)});
  win32::failNext(win32::FailurePoint::Socket);
  EXPECT_FALSE(OpenSocket(false));
  EXPECT_TRUE(DiscoverySockets().empty());  // the slot was closed before its socket was made again
  EXPECT_TRUE(log.contains("OpenSocket() : socket call failed! [broadcast] !"));

  // Another program holds the discovery port: the plain bind fails, the ephemeral one does not.
  CloseSockets();
  const int other = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(g_discoveryPort);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  EXPECT_FALSE(OpenSocket(false));
  EXPECT_TRUE(DiscoverySockets().empty());
  EXPECT_TRUE(OpenSocket(true));
  for (const auto& open : DiscoverySockets()) EXPECT_NE(BoundPort(*open.socket), g_discoveryPort.load());
  ::close(other);

  useInterfaces({});
  EXPECT_FALSE(OpenSocket(false));
  EXPECT_TRUE(DiscoverySockets().empty());
}

// Two Hub Desks on one computer (two programs): the first holds the discovery port on the adapter, so
// the second one's bind fails as on the platform, and it moves to a port of its own, where its
// configuration replies reach it; the first keeps the port.
TEST_F(LanTest, ASecondProgramCannotBindTheDiscoveryPortAndGetsItsRepliesOnItsOwn) {
  // ready: the first program tells its bind and then its login's outcome; go: the box's identity, once
  // the second program holds its own socket; done: the first program may end.
  int ready[2], go[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t first = ::fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    // The first program: its discovery socket on the adapter, and a login of its own while the second
    // program runs beside it.
    ::close(ready[0]);
    ::close(go[1]);
    ::close(done[1]);
    useInterfaces({loopbackAdapter("127.0.0.1", 1)});
    char bound = OpenSocket(false) ? 'B' : 'F';
    if (bound == 'B' && BoundPort(*DiscoverySockets()[0].socket) != g_discoveryPort) bound = 'P';
    if (::write(ready[1], &bound, 1) != 1) ::_exit(1);
    char identify[7] = {};
    if (::read(go[0], identify, 6) == 6) {
      const char login = CheckUserPassword(identify, "admin", "admin") == 0 ? 'L' : 'X';
      if (::write(ready[1], &login, 1) != 1) ::_exit(1);
    }
    char unused;
    [[maybe_unused]] auto r = ::read(done[0], &unused, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  ::close(done[0]);
  char bound = 0;
  ASSERT_EQ(::read(ready[0], &bound, 1), 1);
  ASSERT_EQ(bound, 'B') << "the first program did not get the discovery port";

  useInterfaces({loopbackAdapter("127.0.0.1", 1)});
  EXPECT_FALSE(OpenSocket(false)) << "the second program took the port the first one holds";
  ASSERT_TRUE(OpenSocket(true));
  const auto sockets = DiscoverySockets();
  ASSERT_EQ(sockets.size(), 1u);
  EXPECT_NE(BoundPort(*sockets[0].socket), g_discoveryPort.load());
  tethra::serverbox::BoxLanConfig config;
  config.address = "127.0.0.1";
  config.port = g_discoveryPort;
  config.announcement.mac = {0x00, 0x1C, 0x42, 0x12, 0x34, 0xAB};
  tethra::serverbox::BoxLanService box(std::move(config));
  EXPECT_EQ(CheckUserPassword(box.identify(), "admin", "admin"), 0);

  // The first program, its socket still beside the second's, gets the replies to its own exchange.
  const std::string identify = box.identify();
  ASSERT_EQ(identify.size(), 6u);
  ASSERT_EQ(::write(go[1], identify.data(), 6), 6);
  char login = 0;
  ASSERT_EQ(::read(ready[0], &login, 1), 1);
  EXPECT_EQ(login, 'L') << "the first program's login got no reply while the second program ran";
  // And the second program still gets its own.
  EXPECT_EQ(CheckUserPassword(box.identify(), "admin", "admin"), 0);

  // Once the first program has ended, the port is free again.
  ::close(done[1]);
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  ::close(ready[0]);
  EXPECT_TRUE(OpenSocket(false));
}

TEST_F(LanTest, APassHearsABoxAndTheModelTakesItsTexts) {
  useInterfaces({loopbackAdapter("127.0.0.1", 1)});
  ASSERT_TRUE(OpenSocket(false));
  {
    std::lock_guard lock(g_csServerList);
    AddServer("127.0.0.1", "Office", "1", "", "1");
  }
  g_nReOpenSocketCount = 4;
  Box box("127.0.0.1");
  box.send(announcement(), "127.255.255.255", g_discoveryPort);
  win32::DebugOutputCapture log;
  ParseUdpPacket();
  EXPECT_EQ(g_nReOpenSocketCount.load(), 0);
  EXPECT_TRUE(log.contains("[DriverAPI] [ParseUdpPacket] Invalid Master Bus"));  // not forwarded
  std::lock_guard lock(g_csServerList);
  const CServer* server = FindServerByIp("127.0.0.1");
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->modelName, "SB-4");
  EXPECT_EQ(server->description, "Second floor");
  EXPECT_EQ(server->identify, "ABCDEF");
}

TEST_F(LanTest, WithoutSocketsAPassWaitsItsSixSecondsAndTheEleventhSilentPassReopens) {
  win32::ScopedManualClock clock;
  useInterfaces({});
  std::thread passes([] {
    for (int i = 0; i < 11; ++i) ParseUdpPacket();
  });
  for (int i = 0; i < 11; ++i) {
    ASSERT_TRUE(clock->waitForTimedWaiters(1));
    EXPECT_TRUE(queued().empty());
    clock->advance(std::chrono::milliseconds(kUdpWaitMs));
  }
  passes.join();
  const std::vector<CCommand*> commands = queued();
  ASSERT_EQ(commands.size(), 1u);
  auto* reopen = dynamic_cast<CIntiSocketUDPListener*>(commands[0]);
  ASSERT_NE(reopen, nullptr);
  EXPECT_TRUE(reopen->reopen);
  EXPECT_EQ(g_nReOpenSocketCount.load(), 0);
  delete commands[0];
}

// Both listeners run passes while their event is set, and the shut-down's stop ends a pass at once: the
// clock never moves here, so a pass sitting out its wait (6 s, 5 s) would never end. (With sockets the
// stop closes them, which wakes the wait; the program's quiet-network test shows that case.)
TEST_F(LanTest, TheListenerThreadsRunPassesWhileTheirEventIsSetAndAStopEndsThePassAtOnce) {
  useInterfaces({});
  g_hMainWnd = win32::createWindow();
  CUDPListener udp;
  CAppListener app;
  struct Listener {
    const char* name;
    HANDLE& thread;
    HANDLE& runEvent;
    HANDLE& quitEvent;
    DWORD (*procedure)(void*);
    void* context;
    std::function<void()> stop;
  } listeners[] = {
      {"UDP", udp.thread, udp.runEvent, udp.quitEvent, UDPListenerThread, &udp, [&] { udp.Stop(); }},
      {"companion", app.thread, app.startEvent, app.quitEvent, AppListenerThread, &app, [&] { app.Stop(); }},
  };
  for (Listener& l : listeners) {
    SCOPED_TRACE(l.name);
    win32::ScopedManualClock clock;
    l.runEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    l.quitEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    l.thread = CreateThread(nullptr, 0, l.procedure, l.context, 0, nullptr);
    SetEvent(l.runEvent);
    ASSERT_TRUE(clock->waitForTimedWaiters(1));  // a pass waits
    l.stop();
    EXPECT_EQ(l.thread, nullptr);
    EXPECT_EQ(l.runEvent, nullptr);
    MSG m{};
    ASSERT_TRUE(PeekMessageW(&m, g_hMainWnd, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, WM_USER_THREAD_END);
    EXPECT_TRUE(queued().empty());  // a pass cut short is no silent pass
  }
  DestroyWindow(g_hMainWnd);
  g_hMainWnd = nullptr;
}

TEST_F(LanTest, TheDiscoveryRequestCarriesTheTimeAndTheInterfacesMac) {
  std::tm when{};
  when.tm_year = 124;
  when.tm_mon = 2;
  when.tm_mday = 5;
  when.tm_hour = 14;
  when.tm_min = 7;
  when.tm_sec = 9;
  const BYTE mac[6] = {1, 2, 3, 4, 5, 6};
  const auto request = BuildDiscoveryRequest(when, mac);
  EXPECT_EQ(std::string(request.begin(), request.begin() + 19), "WHERE ARE YOU QV300");
  EXPECT_EQ(Bytes(request.begin() + 19, request.begin() + 25), Bytes(mac, mac + 6));
  const uint32_t expected[7] = {124, 2, 5, 14, 7, 9, 161};
  for (int i = 0; i < 7; ++i) {
    uint32_t value = 0;
    std::memcpy(&value, request.data() + 25 + 4 * i, 4);
    EXPECT_EQ(value, expected[i]) << i;
  }

  // Sent from every interface's socket to the limited broadcast on the discovery port.
  useInterfaces({loopbackAdapter("127.0.0.1", 7)});
  ASSERT_TRUE(OpenSocket(false));
  SendSocket();
  const auto sockets = DiscoverySockets();
  char buffer[128];
  const int received =
      winsock::recvfrom(sockets[0].socket->get(), buffer, sizeof(buffer), 0, nullptr, nullptr);
  ASSERT_EQ(received, 53);
  EXPECT_EQ(static_cast<uint8_t>(buffer[24]), 7);
}

}  // namespace
