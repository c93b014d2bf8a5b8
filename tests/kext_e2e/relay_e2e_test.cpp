/*
 * Runs the kext's socket calls and tcpClient against real loopback sockets, with the socket helper
 * as a forked child process that carries the traffic. RelayEndToEnd starts the helper after the
 * base fixture and ends it before the base goes down. The tests play the far end with plain system
 * sockets, on a second thread where both sides block, and check data, order, datagram bounds and
 * macOS status numbers.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "kext/socket_relay.h"
#include "kext/tcp_client.h"
#include "tests/kext/kext_fixture.h"

namespace {

// A loopback TCP or UDP socket of the test's own, on a port the system picks.
struct PlainSocket {
  int fd = -1;
  uint16_t port = 0;
  PlainSocket(int type, bool listen) {
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    if (listen) ::listen(fd, 8);
  }
  ~PlainSocket() {
    if (fd >= 0) ::close(fd);
  }
};

// The socket is closed again on return, so nothing reserves the port until the caller binds it.
uint16_t freePort(int type) {
  PlainSocket s(type, false);
  return s.port;
}

uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

class RelayEndToEnd : public KextFixture {
 protected:
  void SetUp() override {
    KextFixture::SetUp();
    helper_ = ::fork();
    if (helper_ == 0) {
      ::execl(TETHRA_SOCKETHELPER_PATH, TETHRA_SOCKETHELPER_PATH, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(helper_, 0);
  }
  void TearDown() override {
    killHelper(SIGTERM);
    KextFixture::TearDown();
  }
  void killHelper(int signal) {
    if (helper_ <= 0) return;
    ::kill(helper_, signal);
    int status = 0;
    ::waitpid(helper_, &status, 0);
    // Marks the child as reaped, so TearDown's call does nothing after a test has killed the
    // helper itself.
    helper_ = -1;
  }
  pid_t helper_ = -1;
};

TEST_F(RelayEndToEnd, ATcpStreamGoesToALoopbackEchoServerAndBackInOrder) {
  PlainSocket server(SOCK_STREAM, true);
  std::thread echo([&] {
    const int c = ::accept(server.fd, nullptr, nullptr);
    char buffer[65536];
    ssize_t n;
    // recv returns 0 once the client's side is closed, so deleteTcpClient has to come before
    // echo.join, or the join would not return.
    while ((n = ::recv(c, buffer, sizeof buffer, 0)) > 0) {
      ssize_t done = 0;
      while (done < n) done += ::send(c, buffer + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
    }
    ::close(c);
  });
  tcpClient* client = tcpClient::newTcpClient(loopback(), server.port);
  ASSERT_EQ(client->state(), tcpClient::TCP_CONNECT);
  constexpr size_t kTotal = 1024 * 1024;
  std::vector<uint8_t> data(kTotal);
  // Since 3840 * 7 is a multiple of 256, i * 7 alone would make the pieces identical; i / 3840
  // shifts each one, so byte 0 is 0 but byte 3840 is 1, and swapped neighbours show up.
  for (size_t i = 0; i < kTotal; ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 3840);
  std::vector<uint8_t> back(kTotal);
  // Reading runs alongside the writes: if echoed bytes piled up unread, the server would block in
  // send and stop receiving, and the writes could stall too.
  std::thread reader([&] { EXPECT_EQ(client->readSize(back.data(), kTotal), 0); });
  for (size_t at = 0; at < kTotal; at += 3840) {
    const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(3840, kTotal - at));
    ASSERT_EQ(client->writeSize(data.data() + at, piece), 0);
  }
  reader.join();
  EXPECT_TRUE(back == data);
  tcpClient::deleteTcpClient(client);
  echo.join();
}

TEST_F(RelayEndToEnd, EachDatagramIsReceivedByItsOwnCall) {
  _qv_socket* so = nullptr;
  ASSERT_EQ(qv_sock_socket(2, 2, 17, &so), 0);
  const uint16_t port = freePort(SOCK_DGRAM);
  ASSERT_EQ(qv_sock_setsockopt(so, SOL_SOCKET_MAC, SO_RCVTIMEO_MAC, 5), 0);
  ASSERT_EQ(qv_sock_bind(so, loopback(), htons(port)), 0);
  PlainSocket sender(SOCK_DGRAM, false);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = loopback();
  to.sin_port = htons(port);
  const std::string bootup = "QBOOTUP";
  const std::string announce(173, 'A');
  ASSERT_EQ(::sendto(sender.fd, bootup.data(), 7, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 7);
  ASSERT_EQ(::sendto(sender.fd, announce.data(), 173, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 173);
  uint8_t buffer[173];
  uint8_t from[16];
  size_t total = 0;
  ASSERT_EQ(qv_sock_receive_from(so, buffer, sizeof buffer, from, 0, &total), 0);
  // Only 7 bytes come back although the buffer has room for 173 and the second datagram was
  // already sent: a receive does not join datagrams.
  EXPECT_EQ(total, 7u);
  EXPECT_EQ(std::memcmp(buffer, "QBOOTUP", 7), 0);
  // The sender's address has the BSD layout, with a length byte before the family: byte 1 is
  // AF_INET (2) and byte 4 the first octet of 127.0.0.1.
  EXPECT_EQ(from[1], 2);
  EXPECT_EQ(from[4], 127);
  ASSERT_EQ(qv_sock_receive_from(so, buffer, sizeof buffer, from, 0, &total), 0);
  EXPECT_EQ(total, 173u);
  qv_sock_close(so);
}

TEST_F(RelayEndToEnd, AListenerAcceptsAConnection) {
  _qv_socket* listener = nullptr;
  ASSERT_EQ(qv_sock_socket(2, 1, 0, &listener), 0);
  const uint16_t port = freePort(SOCK_STREAM);
  ASSERT_EQ(qv_sock_setsockopt(listener, SOL_SOCKET_MAC, SO_REUSEADDR_MAC, 1), 0);
  ASSERT_EQ(qv_sock_bind(listener, loopback(), htons(port)), 0);
  ASSERT_EQ(qv_sock_listen(listener, 5), 0);
  std::thread peer([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = loopback();
    a.sin_port = htons(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::send(fd, "hello", 5, 0), 5);
    ::close(fd);
  });
  _qv_socket* accepted = nullptr;
  ASSERT_EQ(qv_sock_accept(listener, &accepted), 0);
  std::string got;
  // A stream may hand over the five bytes in several parts, so the loop gathers them until a
  // successful receive of zero bytes marks the peer's close.
  for (;;) {
    char buffer[16];
    size_t n = 0;
    ASSERT_EQ(qv_sock_receive(accepted, buffer, sizeof buffer, 0, &n), 0);
    if (n == 0) break;
    got.append(buffer, n);
  }
  EXPECT_EQ(got, "hello");
  peer.join();
  qv_sock_close(accepted);
  qv_sock_close(listener);
}

TEST_F(RelayEndToEnd, ARefusedConnectAnswersItsStatus) {
  _qv_socket* so = nullptr;
  ASSERT_EQ(qv_sock_socket(2, 1, 0, &so), 0);
  // Nothing listens on the port just freed, so the connect is refused; 61 is ECONNREFUSED as macOS
  // numbers it, where Linux has 111.
  EXPECT_EQ(qv_sock_connect(so, loopback(), htons(freePort(SOCK_STREAM)), 10), 61);
  qv_sock_close(so);
}

// A listener whose queue is full and that never accepts lets further connects hang: the connect's
// time-out ends them.
TEST_F(RelayEndToEnd, AConnectThatGetsNoAnswerEndsAtItsTimeOut) {
  PlainSocket server(SOCK_STREAM, false);
  ::listen(server.fd, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, or a filler that finds the queue full would hang the test here.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = loopback();
    a.sin_port = htons(server.port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  _qv_socket* so = nullptr;
  ASSERT_EQ(qv_sock_socket(2, 1, 0, &so), 0);
  const int status = qv_sock_connect(so, loopback(), htons(server.port), 1);
  // 60 is ETIMEDOUT in macOS numbering, 110 on Linux.
  EXPECT_EQ(status, 60);
  qv_sock_close(so);
  for (int fd : fillers) ::close(fd);
}

TEST_F(RelayEndToEnd, AHelperKilledMidTransferFailsTheTransfer) {
  PlainSocket server(SOCK_STREAM, true);
  std::atomic<int> peer{-1};
  std::thread acceptor([&] { peer = ::accept(server.fd, nullptr, nullptr); });
  tcpClient* client = tcpClient::newTcpClient(loopback(), server.port);
  ASSERT_EQ(client->state(), tcpClient::TCP_CONNECT);
  acceptor.join();
  std::vector<uint8_t> half(4096, 1);
  ASSERT_EQ(::send(peer.load(), half.data(), half.size(), 0), 4096);
  std::atomic<int> readResult{1};
  std::thread reader([&] {
    std::vector<uint8_t> want(8192);  // only half of it ever comes
    readResult = client->readSize(want.data(), static_cast<uint32_t>(want.size()));
  });
  // With 4096 of 8192 bytes sent the read cannot complete, so it has to fail whether the kill
  // lands before or during it. readResult starts at 1 to tell -1 from a value never set.
  killHelper(SIGKILL);
  reader.join();
  EXPECT_EQ(readResult.load(), -1);
  uint8_t b = 0;
  EXPECT_EQ(client->writeSize(&b, 1), -1);
  EXPECT_EQ(socket_helper_up.load(), 0u);
  tcpClient::deleteTcpClient(client);
  ::close(peer.load());
}

}  // namespace
