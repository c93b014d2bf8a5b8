/*
 * Checks the Winsock layer with real UDP sockets on the loopback network: library start and
 * cleanup counts, option and argument errors, datagram truncation, select, shutdown, closing, and
 * sockets tied to an adapter's address. The fixture brackets a test with one WSAStartup and one
 * WSACleanup and closes the sockets recorded in open_, while the tests of the library count and of
 * address conversion manage without it. Names qualified with winsock:: go through the layer; those
 * with a bare :: go straight to the host and play the part of another program. Receives and
 * selects that might miss their wake-up carry a time-out, so that they fail instead of hanging.
 */
#include "platform/win32/winsock.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/failure_injection.h"
#include "platform/win32/ip_helper.h"
#include "platform/win32/win32_error.h"

namespace {

using namespace winsock;

sockaddr_in loopback(uint16_t port, const char* address = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = winsock::inet_addr(address);
  return a;
}

const sockaddr* raw(const sockaddr_in& a) {
  return reinterpret_cast<const sockaddr*>(&a);
}

// Expects the final WSACleanup to succeed, so a test that upsets the start count is caught in its
// own teardown.
class Winsock : public testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  void TearDown() override {
    for (SOCKET s : open_) closesocket(s);
    // An armed failure that no call used up would otherwise strike in a later test.
    win32::clearFailures();
    EXPECT_EQ(WSACleanup(), 0);
  }

  // A UDP socket bound to the address and port (0: one the system picks).
  SOCKET bound(uint16_t port = 0, const char* address = "127.0.0.1") {
    const SOCKET s = winsock::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    // EXPECT and not ASSERT, because ASSERT returns without a value and needs a void function.
    EXPECT_NE(s, INVALID_SOCKET);
    const sockaddr_in a = loopback(port, address);
    EXPECT_EQ(winsock::bind(s, raw(a), sizeof(a)), 0) << WSAGetLastError();
    open_.push_back(s);
    return s;
  }

  // Needed because sockets are mostly bound to port 0 and the system's choice is known after the
  // bind alone.
  static uint16_t portOf(SOCKET s) {
    sockaddr_in a{};
    int length = sizeof(a);
    EXPECT_EQ(winsock::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length), 0);
    return ntohs(a.sin_port);
  }

  static int send(SOCKET from, SOCKET to, const std::string& text) {
    const sockaddr_in a = loopback(portOf(to));
    return winsock::sendto(from, text.data(), static_cast<int>(text.size()), 0, raw(a), sizeof(a));
  }

  std::vector<SOCKET> open_;
};

// Written without the fixture, since its first checks need a library that has not been started.
TEST(WinsockLibrary, SocketsNeedTheLibraryAndTheLastCleanupClosesThem) {
  EXPECT_EQ(winsock::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);

  WSADATA data;
  // Version 0.1 is refused and does not count as a start. The next two calls succeed, 1.1 being
  // granted as asked and 3.0 brought down to 2.2, so exactly two cleanups are due below.
  EXPECT_EQ(WSAStartup(MAKEWORD(0, 1), &data), WSAVERNOTSUPPORTED);
  ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
  EXPECT_EQ(data.wVersion, MAKEWORD(1, 1));
  ASSERT_EQ(WSAStartup(MAKEWORD(3, 0), &data), 0);
  EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
  EXPECT_EQ(data.wHighVersion, MAKEWORD(2, 2));

  const SOCKET s = winsock::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(s, INVALID_SOCKET);
  EXPECT_EQ(WSACleanup(), 0);  // one start left: the socket stays
  const DWORD on = TRUE;
  // Setting an option proves that the socket outlived the first of the two cleanups.
  EXPECT_EQ(winsock::setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof(on)),
            0);
  EXPECT_EQ(WSACleanup(), 0);
  // The second cleanup brought the count to zero and closed the socket, so its number is no longer
  // known.
  EXPECT_EQ(closesocket(s), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(Winsock, OnlyUdpOverIpv4IsMadeAndCreationCanBeMadeToFail) {
  // A wrong address family and a wrong socket type give different errors.
  EXPECT_EQ(winsock::socket(AF_INET6, SOCK_DGRAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
  EXPECT_EQ(winsock::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEPROTONOSUPPORT);

  win32::failNext(win32::FailurePoint::Socket);
  EXPECT_EQ(winsock::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAENOBUFS);
  bound();  // the next one is made
}

TEST_F(Winsock, ADatagramArrivesWithItsSender) {
  const SOCKET a = bound();
  const SOCKET b = bound();
  ASSERT_EQ(send(a, b, "QBOOTUP"), 7);

  char buffer[64];
  sockaddr_in from{};
  // In and out: the buffer's size before the call, the size of the stored address after it.
  int fromLength = sizeof(from);
  ASSERT_EQ(winsock::recvfrom(b, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &fromLength),
            7);
  EXPECT_EQ(std::string(buffer, 7), "QBOOTUP");
  EXPECT_EQ(fromLength, static_cast<int>(sizeof(from)));
  EXPECT_EQ(ntohs(from.sin_port), portOf(a));
  // Room for the longest IPv4 text, 15 characters, and its terminator.
  char text[16];
  ASSERT_NE(winsock::inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text)), nullptr);
  EXPECT_STREQ(text, "127.0.0.1");
}

TEST_F(Winsock, ALongDatagramFillsTheBufferAndItsRestIsDropped) {
  const SOCKET a = bound();
  const SOCKET b = bound();
  ASSERT_EQ(send(a, b, "0123456789"), 10);
  ASSERT_EQ(send(a, b, "next"), 4);

  // Four bytes against a ten-byte datagram: "0123" is stored, the call fails with WSAEMSGSIZE, and
  // "456789" is discarded. The next receive therefore starts at "next". A POSIX recvfrom would
  // report success for the cut datagram.
  char buffer[4];
  EXPECT_EQ(winsock::recvfrom(b, buffer, sizeof(buffer), 0, nullptr, nullptr), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  ASSERT_EQ(winsock::recvfrom(b, buffer, sizeof(buffer), 0, nullptr, nullptr), 4);
  EXPECT_EQ(std::string(buffer, 4), "next");
}

TEST_F(Winsock, CallerErrorsAreRefused) {
  const SOCKET s = bound();
  char buffer[8];
  sockaddr_in from{};
  // One byte too small for an address, which is refused before a datagram is waited for; none is
  // sent in this test.
  int shortLength = sizeof(from) - 1;
  EXPECT_EQ(winsock::recvfrom(s, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &shortLength),
            SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  const sockaddr_in to = loopback(9);
  EXPECT_EQ(winsock::sendto(s, buffer, -1, 0, raw(to), sizeof(to)), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  EXPECT_EQ(winsock::sendto(s, buffer, 1, 0, raw(to), sizeof(to) - 1), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  const DWORD on = TRUE;
  // SO_REUSEADDR is refused as an unknown option, even though the host has one of that name.
  EXPECT_EQ(winsock::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof(on)),
            SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOPROTOOPT);
  // Two bytes are too few for the DWORD this option takes.
  EXPECT_EQ(winsock::setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), 2),
            SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

TEST_F(Winsock, AReceiveWaitsNoLongerThanItsTimeOut) {
  const SOCKET s = bound();
  // The time-out is a DWORD of milliseconds, not the timeval that POSIX uses for the same option.
  const DWORD ms = 1;
  ASSERT_EQ(winsock::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof(ms)),
            0);
  char buffer[8];
  EXPECT_EQ(winsock::recvfrom(s, buffer, sizeof(buffer), 0, nullptr, nullptr), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
}

TEST_F(Winsock, BroadcastsNeedTheOption) {
  const SOCKET sender = bound();
  // Bound to the wildcard address, because a host may not deliver a broadcast to a socket bound to
  // one plain address.
  const SOCKET listener = bound(0, "0.0.0.0");
  const sockaddr_in all = loopback(portOf(listener), "127.255.255.255");
  EXPECT_EQ(winsock::sendto(sender, "x", 1, 0, raw(all), sizeof(all)), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEACCES);

  const DWORD on = TRUE;
  ASSERT_EQ(
      winsock::setsockopt(sender, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof(on)),
      0);
  ASSERT_EQ(winsock::sendto(sender, "x", 1, 0, raw(all), sizeof(all)), 1);
  char buffer[4];
  EXPECT_EQ(winsock::recvfrom(listener, buffer, sizeof(buffer), 0, nullptr, nullptr), 1);
}

TEST_F(Winsock, ATakenPortFailsTheBind) {
  const SOCKET first = bound();
  const SOCKET second = winsock::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  // Recorded by hand because bound() would report the bind failure expected here as a test
  // failure.
  open_.push_back(second);
  const sockaddr_in same = loopback(portOf(first));
  EXPECT_EQ(winsock::bind(second, raw(same), sizeof(same)), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
}

TEST_F(Winsock, SelectKeepsOnlyTheReadySocketsOfUpTo64) {
  std::vector<SOCKET> sockets;
  winsock::fd_set set;
  fdZero(&set);
  for (unsigned i = 0; i < fdSetSize; ++i) {
    sockets.push_back(bound());
    fdSet(sockets.back(), &set);
  }
  const SOCKET extra = bound();
  fdSet(extra, &set);  // the set is full: not added
  EXPECT_EQ(set.fd_count, fdSetSize);

  // A copy, because select rewrites the set it is given: with nothing to read it empties this one,
  // and the full set is still needed below.
  winsock::fd_set quiet = set;
  // A zero time-out makes select look once and return.
  const timeval now{0, 0};
  EXPECT_EQ(winsock::select(0, &quiet, nullptr, nullptr, &now), 0);
  EXPECT_EQ(quiet.fd_count, 0u);

  // The second and the last socket are chosen, so the scan has to reach the end of the full set
  // and pack two entries that are not neighbours. The count then drops from fdSetSize to 2.
  ASSERT_EQ(send(extra, sockets[1], "a"), 1);
  ASSERT_EQ(send(extra, sockets.back(), "b"), 1);
  const timeval wait{5, 0};
  ASSERT_EQ(winsock::select(0, &set, nullptr, nullptr, &wait), 2);
  ASSERT_EQ(set.fd_count, 2u);
  EXPECT_TRUE(fdIsSet(sockets[1], &set));
  EXPECT_TRUE(fdIsSet(sockets.back(), &set));
  EXPECT_FALSE(fdIsSet(sockets[0], &set));

  winsock::fd_set empty;
  fdZero(&empty);
  // A select with no sockets is an error here, whereas POSIX treats it as a plain sleep.
  EXPECT_EQ(winsock::select(0, &empty, nullptr, nullptr, &now), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  winsock::fd_set stranger;
  fdZero(&stranger);
  // Standard input is a descriptor of the process but not one this layer created, so it is refused
  // as not being a socket.
  fdSet(static_cast<SOCKET>(STDIN_FILENO), &stranger);
  EXPECT_EQ(winsock::select(0, &stranger, nullptr, nullptr, &now), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(Winsock, CallsNeverReachADescriptorTheyDidNotMake) {
  // Pipe ends are real descriptors that the layer did not make. The byte written and read back
  // afterwards shows that the refused closesocket left them open.
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  EXPECT_EQ(closesocket(static_cast<SOCKET>(pipeEnds[0])), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  EXPECT_EQ(write(pipeEnds[1], "x", 1), 1);
  char c;
  EXPECT_EQ(read(pipeEnds[0], &c, 1), 1);  // still open
  close(pipeEnds[0]);
  close(pipeEnds[1]);

  const SOCKET s = bound();
  ASSERT_EQ(closesocket(s), 0);
  // The socket is closed already, so teardown must not be handed its number again.
  open_.clear();
  EXPECT_EQ(closesocket(s), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(Winsock, ClosingASocketEndsAReceiveBlockedOnIt) {
  const SOCKET s = bound();
  const DWORD guard = 20000;  // turns a missed wake-up into a failure rather than a hang
  ASSERT_EQ(
      winsock::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&guard), sizeof(guard)),
      0);
  int result = 0;
  int error = 0;
  std::thread receiver([&] {
    char buffer[8];
    result = winsock::recvfrom(s, buffer, sizeof(buffer), 0, nullptr, nullptr);
    // Read on the receiver's own thread, because the error value is kept per thread.
    error = WSAGetLastError();
  });
  // The receiver may be blocked by now or may not have made its call yet; both orders have to end
  // in WSAENOTSOCK.
  ASSERT_EQ(closesocket(s), 0);
  open_.clear();
  receiver.join();
  EXPECT_EQ(result, SOCKET_ERROR);
  EXPECT_EQ(error, WSAENOTSOCK);
}

TEST_F(Winsock, ASocketOnAnAdaptersAddressHearsThatInterfacesBroadcasts) {
  win32::NetworkAdapter onLoopback{.name = "eth-lo",
                                   .description = "eth-lo",
                                   .mac = {2, 0, 0, 0, 0, 1},
                                   .type = MIB_IF_TYPE_ETHERNET,
                                   .index = 1,
                                   .addresses = {{"127.0.0.1", "255.0.0.0"}},
                                   .device = "lo"};
  win32::setNetworkAdapters({onLoopback});
  const SOCKET listener = bound(0, "127.0.0.1");
  // The socket has to report the address it was bound to, whatever the layer does underneath to
  // hear broadcasts.
  sockaddr_in asked{};
  int length = sizeof(asked);
  ASSERT_EQ(winsock::getsockname(listener, reinterpret_cast<sockaddr*>(&asked), &length), 0);
  EXPECT_STREQ(::inet_ntoa(asked.sin_addr), "127.0.0.1");

  const SOCKET sender = bound(0, "0.0.0.0");
  const DWORD on = TRUE;
  ASSERT_EQ(
      winsock::setsockopt(sender, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof(on)),
      0);
  const DWORD guard = 5000;
  ASSERT_EQ(winsock::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&guard),
                                sizeof(guard)),
            0);
  // The same socket has to receive both the segment's broadcast and a datagram sent straight to
  // its address.
  for (const char* to : {"127.255.255.255", "127.0.0.1"}) {
    SCOPED_TRACE(to);
    const sockaddr_in destination = loopback(portOf(listener), to);
    ASSERT_EQ(winsock::sendto(sender, "x", 1, 0, raw(destination), sizeof(destination)), 1);
    char buffer[4];
    EXPECT_EQ(winsock::recvfrom(listener, buffer, sizeof(buffer), 0, nullptr, nullptr), 1);
  }

  // It sends from the interface's address, so answers come back to it.
  const sockaddr_in toSender = loopback(portOf(sender), "127.0.0.1");
  ASSERT_EQ(winsock::sendto(listener, "y", 1, 0, raw(toSender), sizeof(toSender)), 1);
  sockaddr_in from{};
  int fromLength = sizeof(from);
  char reply[4];
  ASSERT_EQ(
      winsock::recvfrom(sender, reply, sizeof(reply), 0, reinterpret_cast<sockaddr*>(&from), &fromLength), 1);
  EXPECT_STREQ(::inet_ntoa(from.sin_addr), "127.0.0.1");

  // Another program that binds the port plainly keeps the interface's socket out.
  const int plain = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Port 0 lets the system choose; the getsockname below overwrites this variable with the port it
  // picked.
  sockaddr_in any = loopback(0, "0.0.0.0");
  ASSERT_EQ(::bind(plain, raw(any), sizeof(any)), 0);
  socklen_t plainLength = sizeof(any);
  ASSERT_EQ(::getsockname(plain, reinterpret_cast<sockaddr*>(&any), &plainLength), 0);
  // Created by hand because its bind is meant to fail.
  const SOCKET refused = winsock::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  open_.push_back(refused);
  const sockaddr_in taken = loopback(ntohs(any.sin_port));
  EXPECT_EQ(winsock::bind(refused, raw(taken), sizeof(taken)), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
  ::close(plain);
  // Puts the host's own adapters back, so that later tests do not see the made-up one.
  win32::useHostAdapters();
}

// Two adapters on one segment (here both on the loopback device): the host hands a datagram to a socket
// of the device it came in on, whatever address it was sent to. The platform delivers by destination
// address, so each adapter's socket gets what was sent to its address, and both get a broadcast; that
// holds whichever socket is read first and whether it waits in select or in the receive.
TEST_F(Winsock, TwoAdaptersOnOneSegmentEachGetWhatWasSentToTheirAddress) {
  const auto adapter = [](const char* address, BYTE last) {
    return win32::NetworkAdapter{.name = "eth-lo",
                                 .description = "eth-lo",
                                 .mac = {2, 0, 0, 0, 0, last},
                                 .type = MIB_IF_TYPE_ETHERNET,
                                 .index = 1,
                                 .addresses = {{address, "255.0.0.0"}},
                                 .device = "lo"};
  };
  win32::setNetworkAdapters({adapter("127.0.0.1", 1), adapter("127.77.0.1", 2)});
  const SOCKET first = bound(0, "127.0.0.1");
  const uint16_t port = portOf(first);
  // The same port on the other adapter's address. This bind has to succeed, as the two sockets are
  // told apart by address alone.
  const SOCKET second = bound(port, "127.77.0.1");
  const DWORD guard = 5000;  // a datagram that never comes fails rather than hangs
  for (SOCKET s : {first, second}) {
    ASSERT_EQ(
        winsock::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&guard), sizeof(guard)),
        0);
  }
  const SOCKET sender = bound(0, "0.0.0.0");
  const DWORD on = TRUE;
  ASSERT_EQ(
      winsock::setsockopt(sender, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof(on)),
      0);
  // A failed ASSERT in here leaves the lambda and not the test; the receives that follow then run
  // into their time-out.
  const auto sendTo = [&](const char* address, const std::string& text) {
    const sockaddr_in to = loopback(port, address);
    ASSERT_EQ(winsock::sendto(sender, text.data(), static_cast<int>(text.size()), 0, raw(to), sizeof(to)),
              static_cast<int>(text.size()));
  };
  // Failures come back as marker texts, so a mismatch shows whether select found nothing or the
  // receive itself failed. The 16 bytes hold the longest text sent, "to second".
  const auto receive = [](SOCKET s, bool selectFirst) {
    if (selectFirst) {
      winsock::fd_set set;
      fdZero(&set);
      fdSet(s, &set);
      const timeval wait{5, 0};
      if (winsock::select(0, &set, nullptr, nullptr, &wait) != 1) return std::string("(nothing ready)");
    }
    char buffer[16];
    const int got = winsock::recvfrom(s, buffer, sizeof(buffer), 0, nullptr, nullptr);
    return got < 0 ? std::string("(error)") : std::string(buffer, static_cast<size_t>(got));
  };
  // The direct datagrams are read first-then-second and the broadcast second-then-first, so both
  // reading orders occur with and without a select.
  for (const bool selectFirst : {false, true}) {
    SCOPED_TRACE(selectFirst ? "select, then receive" : "receive");
    sendTo("127.0.0.1", "to first");
    sendTo("127.77.0.1", "to second");
    EXPECT_EQ(receive(first, selectFirst), "to first");
    EXPECT_EQ(receive(second, selectFirst), "to second");
    sendTo("127.255.255.255", "to all");
    EXPECT_EQ(receive(second, selectFirst), "to all");
    EXPECT_EQ(receive(first, selectFirst), "to all");
  }
  // A shut-down adapter socket still wakes a select on it (the listeners' stop relies on it).
  ASSERT_EQ(winsock::shutdown(second, SD_BOTH), 0);
  winsock::fd_set set;
  fdZero(&set);
  fdSet(second, &set);
  const timeval wait{20, 0};
  // Nothing is left to read on this socket, so the result of 1 comes from the shutdown.
  EXPECT_EQ(winsock::select(0, &set, nullptr, nullptr, &wait), 1);
  win32::useHostAdapters();
}

TEST_F(Winsock, ShutdownWakesASelectAndLeavesTheSocketOpen) {
  const SOCKET s = bound();
  int ready = 0;
  std::thread waiter([&] {
    winsock::fd_set set;
    fdZero(&set);
    fdSet(s, &set);
    const timeval guard{20, 0};  // a missed wake-up fails rather than hangs
    ready = winsock::select(0, &set, nullptr, nullptr, &guard);
  });
  // The wake-up holds also when the shutdown comes before the wait began.
  ASSERT_EQ(winsock::shutdown(s, SD_BOTH), 0);
  waiter.join();
  // A shut-down socket counts as readable, which is why select returns 1 and not 0 for a time-out.
  EXPECT_EQ(ready, 1);
  // 7 is none of the SD_ values. The error is WSAEINVAL and not WSAENOTSOCK: the socket is still
  // known after its shutdown.
  EXPECT_EQ(winsock::shutdown(s, 7), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

TEST(WinsockAddresses, TextAndNumbers) {
  struct Case {
    const char* text;
    ULONG address;
  };
  for (const Case& c : {Case{"127.0.0.1", htonl(0x7F000001)}, Case{"192.168.1.255", htonl(0xC0A801FF)},
                        Case{"bogus", INADDR_NONE}, Case{"", INADDR_NONE}, Case{"1.2.3.256", INADDR_NONE},
                        Case{nullptr, INADDR_NONE}}) {
    EXPECT_EQ(winsock::inet_addr(c.text), c.address) << (c.text ? c.text : "null");
  }

  // Each caller's text stays its own.
  const in_addr first{winsock::inet_addr("10.0.0.1")};
  const in_addr second{winsock::inet_addr("127.255.255.255")};
  char one[16], two[16];
  ASSERT_EQ(winsock::inet_ntop(AF_INET, &first, one, sizeof(one)), one);
  ASSERT_EQ(winsock::inet_ntop(AF_INET, &second, two, sizeof(two)), two);
  // Compared after both conversions, so a buffer shared between calls would show the second
  // address twice.
  EXPECT_STREQ(one, "10.0.0.1");
  EXPECT_STREQ(two, "127.255.255.255");

  char small[8];
  EXPECT_EQ(winsock::inet_ntop(AF_INET, &second, small, sizeof(small)), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(winsock::inet_ntop(AF_INET6, &second, two, sizeof(two)), nullptr);
  // The socket error code is read here through GetLastError; the cast matches its unsigned type.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAEAFNOSUPPORT));
}

}  // namespace
