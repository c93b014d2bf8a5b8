// The box's discovery and configuration side on loopback; the configuration exchanges themselves are
// tested against it from Hub Desk's side (tests/hubdesk_core).
#include "testbed/serverbox/box_lan_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace tethra::serverbox {
namespace {

using Bytes = std::vector<uint8_t>;

// A plain UDP socket on loopback; `port` 0 for an ephemeral one, else shared with the box.
class Peer {
 public:
  explicit Peer(uint16_t port = 0) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(port == 0 ? INADDR_LOOPBACK : INADDR_ANY);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
  }
  ~Peer() { ::close(fd_); }
  uint16_t port() const { return port_; }
  void send(const Bytes& datagram, uint16_t to) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The next datagram within `limitMs` (a bound so that a silent box fails rather than hangs).
  Bytes receive(int limitMs = 10000) const {
    pollfd wait{fd_, POLLIN, 0};
    if (::poll(&wait, 1, limitMs) != 1) return {};
    Bytes bytes(2048);
    const ssize_t n = ::recv(fd_, bytes.data(), bytes.size(), 0);
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bytes;
  }

 private:
  int fd_;
  uint16_t port_ = 0;
};

uint16_t freePort() {
  Peer probe;
  return probe.port();
}

Bytes discoveryRequest() {
  Bytes request(53, 0);
  std::memcpy(request.data(), "WHERE ARE YOU QV300", 19);
  return request;
}

BoxLanConfig config(uint16_t port) {
  BoxLanConfig c;
  c.address = "127.0.0.1";
  c.port = port;
  c.device = "lo";  // unicast requests reach the box before any other socket on the port
  c.announcement.mac = {0x00, 0x1C, 0x42, 0x0A, 0x0B, 0x0C};
  return c;
}

TEST(BoxLanService, AnswersDiscoveryToTheAskersPortWithItsAnnouncementData) {
  const uint16_t port = freePort();
  BoxLanConfig c = config(port);
  c.bigEndianPort = true;
  BoxLanService box(c);
  EXPECT_EQ(box.identify(), "0A0B0C");
  Peer asker;
  asker.send(discoveryRequest(), port);
  const Bytes reply = asker.receive();
  ASSERT_EQ(reply.size(), 173u);
  EXPECT_EQ(std::string(reply.begin(), reply.begin() + 13), "THIS IS QV300");
  const Bytes announcement = box.announcementDatagram();
  EXPECT_EQ(Bytes(reply.begin() + 13, reply.end()), Bytes(announcement.begin() + 13, announcement.end()));
  EXPECT_EQ(announcement[6], 0x4E);  // the announcement's port in network order, as this knob asks
  EXPECT_EQ(announcement[7], 0x25);
}

TEST(BoxLanService, ARestartIsSilentThenBroadcastsItsBootUpAndAnnouncement) {
  const uint16_t port = freePort();
  BoxLanService box(config(port));
  Peer lan(port);  // hears the broadcasts on the discovery port
  Peer asker;
  box.restart(std::chrono::milliseconds(1500));
  asker.send(discoveryRequest(), port);
  for (int i = 0; i < 500 && box.requests() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(box.requests(), 1);
  EXPECT_EQ(lan.receive(), Bytes({'Q', 'B', 'O', 'O', 'T', 'U', 'P'}));
  EXPECT_EQ(lan.receive(), box.announcementDatagram());
  EXPECT_TRUE(asker.receive(0).empty());  // the request during the silence went unanswered
}

}  // namespace
}  // namespace tethra::serverbox
