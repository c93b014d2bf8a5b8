/*
 * Wraps IPv4 sockets so that waits for the peer go through poll with a time limit. The receiver
 * binds in its constructor and uses the same socket to receive and to send, so peers can reply to
 * the port it reports. The connect probe is separate: it opens a socket of its own, turns the
 * result of a non-blocking connect into an outcome, and closes the socket again.
 */
#include "tests/serverbox/udp_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tethra::serverbox::testing {

namespace {

// Accepts only dotted IPv4 text. Host names are not looked up, and anything else throws
// std::invalid_argument with the text as its message.
sockaddr_in ipv4(const std::string& address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) throw std::invalid_argument(address);
  return a;
}

// Returns above 0 when the socket is ready, 0 when the limit ran out and below 0 on an error. A
// signal that interrupts the wait does not count as a result.
int pollFor(int fd, short events, std::chrono::milliseconds limit) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

UdpReceiver::UdpReceiver(const std::string& address, uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in local = ipv4(address, port);
  const int one = 1;
  // Address reuse is requested only for a fixed port, which several receivers may share. An
  // ephemeral port stays exclusive.
  if (fd_ < 0 || (port != 0 && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) ||
      ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    throw std::runtime_error("udp receiver bind");
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &len);
  // For port 0 the system picks the number during bind, so it has to be read back from the socket.
  port_ = ntohs(bound.sin_port);
}

UdpReceiver::~UdpReceiver() {
  ::close(fd_);
}

std::optional<Datagram> UdpReceiver::receive(std::chrono::milliseconds limit) {
  if (pollFor(fd_, POLLIN, limit) <= 0) return std::nullopt;
  Datagram d;
  // A datagram longer than 2048 bytes is cut to that size. An empty one is still returned, with no
  // bytes, and differs from the nullopt of a timeout.
  d.bytes.resize(2048);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t r =
      ::recvfrom(fd_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (r < 0) return std::nullopt;
  d.bytes.resize(static_cast<size_t>(r));
  char text[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  d.sourceAddress = text;
  d.sourcePort = ntohs(from.sin_port);
  return d;
}

bool UdpReceiver::send(const std::vector<uint8_t>& datagram, const std::string& address, uint16_t port) {
  const sockaddr_in to = ipv4(address, port);
  return ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(datagram.size());
}

ConnectOutcome probeConnect(const std::string& address, uint16_t port, std::chrono::milliseconds limit,
                            bool* peerClosedAtOnce) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const sockaddr_in target = ipv4(address, port);
  ConnectOutcome outcome = ConnectOutcome::failed;
  int error = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) error = errno;
  if (error == EINPROGRESS) {
    // EINPROGRESS is not a failure. The real result is known once the socket becomes writable, and
    // SO_ERROR then gives 0 or the reason.
    error = 0;
    if (pollFor(fd, POLLOUT, limit) == 0) {
      ::close(fd);
      return ConnectOutcome::pending;
    }
    socklen_t len = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
  }
  if (error == 0) {
    outcome = ConnectOutcome::connected;
    // This wait has its own 60-second limit, apart from `limit`. Zero bytes from recv mean the
    // peer closed; a received byte or a timeout gives false. Without a connection the flag is left
    // unwritten.
    if (peerClosedAtOnce) {
      uint8_t byte = 0;
      *peerClosedAtOnce = pollFor(fd, POLLIN, std::chrono::seconds(60)) > 0 && ::recv(fd, &byte, 1, 0) == 0;
    }
  } else if (error == ECONNREFUSED) {
    outcome = ConnectOutcome::refused;
  }
  ::close(fd);
  return outcome;
}

}  // namespace tethra::serverbox::testing
