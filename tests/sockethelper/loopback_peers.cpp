#include "tests/sockethelper/loopback_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tethra::sockethelper::testing {
namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int listenOn(int backlog, uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, backlog) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("loopback listener");
  }
  // getsockname has replaced the 0 in address with the port actually bound.
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

EchoServer::EchoServer() {
  listenFd_ = listenOn(8, port_);
  thread_ = std::thread([this] {
    for (;;) {
      const int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      connectionFds_.push_back(fd);
      connections_.emplace_back([fd] {
        std::vector<uint8_t> buffer(65536);
        for (;;) {
          const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
          // 0 means the peer has finished sending, a negative value an error; both end the echo.
          if (n <= 0) break;
          // send may take only part: if 40000 of 65536 bytes go out, the next round sends the
          // remaining 25536 from offset 40000.
          for (ssize_t done = 0; done < n;) {
            const ssize_t sent =
                ::send(fd, buffer.data() + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
            if (sent <= 0) break;
            done += sent;
          }
        }
        ::shutdown(fd, SHUT_RDWR);
      });
    }
  });
}

EchoServer::~EchoServer() {
  ::shutdown(listenFd_, SHUT_RDWR);
  // Joined first: after that no connection can be added, so both lists are read below without
  // mutex_.
  thread_.join();
  // Connections the test left open end here too.
  for (int fd : connectionFds_) ::shutdown(fd, SHUT_RDWR);
  for (auto& connection : connections_) connection.join();
  // Closed only once no connection thread can still use the number.
  for (int fd : connectionFds_) ::close(fd);
  ::close(listenFd_);
}

UnansweredListener::UnansweredListener() {
  listenFd_ = listenOn(0, port_);
  // On Linux a backlog of 0 still admits one completed connection. This one takes that place and,
  // as nothing accepts it, holds it for the object's life.
  fillerFd_ = connectTo(port_);
}

UnansweredListener::~UnansweredListener() {
  if (fillerFd_ >= 0) ::close(fillerFd_);
  ::close(listenFd_);
}

uint16_t freePort(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The port is released before it is returned, so another process could take it; use it soon.
  return ntohs(address.sin_port);
}

int connectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Binding to fromPort gives the receiver a known sender to check or to answer. Errors are not
// reported, so a lost datagram shows up only as a missing receipt.
void sendDatagram(uint16_t fromPort, uint16_t toPort, const std::vector<uint8_t>& bytes) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in from = loopback(fromPort);
  const sockaddr_in to = loopback(toPort);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  ::close(fd);
}

}  // namespace tethra::sockethelper::testing
