#include "tests/wsk/loopback_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

namespace loopback {
namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

bool waitFor(int fd, short events, Clock::time_point deadline) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const int n = poll(&entry, 1, remainingMs(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

sockaddr_in addressOf(const char* dotted, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (inet_pton(AF_INET, dotted, &address.sin_addr) != 1) throw std::runtime_error("bad address");
  return address;
}

uint16_t boundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("getsockname");
  return ntohs(address.sin_port);
}

int boundSocket(const char* dotted) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  const sockaddr_in address = addressOf(dotted, 0);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  return fd;
}

// Starts a non-blocking connect and tells whether it completed within `wait`.
int startConnect(uint16_t port, std::chrono::milliseconds wait, bool* connected) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const sockaddr_in address = addressOf("127.0.0.1", port);
  *connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ||
               (errno == EINPROGRESS && waitFor(fd, POLLOUT, Clock::now() + wait));
  return fd;
}

}  // namespace

Bytes pattern(size_t length, uint8_t start) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>((start + i) % 251);
  return bytes;
}

Connection::~Connection() {
  close();
}

Connection::Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

bool Connection::sendAll(const Bytes& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

Bytes Connection::receive(size_t n, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  Bytes bytes(n);
  size_t got = 0;
  while (got < n && waitFor(fd_, POLLIN, deadline)) {
    const ssize_t r = recv(fd_, bytes.data() + got, n - got, MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  bytes.resize(got);
  return bytes;
}

bool Connection::waitForEnd(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  uint8_t scratch[4096];
  while (waitFor(fd_, POLLIN, deadline)) {
    const ssize_t r = recv(fd_, scratch, sizeof(scratch), MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return true;
  }
  return false;
}

void Connection::shutdownSending() {
  shutdown(fd_, SHUT_WR);
}

void Connection::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void Connection::reset() {
  if (fd_ < 0) return;
  const linger abortive{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
  close();
}

Listener::Listener(const char* address, int backlog) : fd_(boundSocket(address)), port_(boundPort(fd_)) {
  if (listen(fd_, backlog) != 0) throw std::runtime_error("listen");
}

Listener::~Listener() {
  ::close(fd_);
}

Connection Listener::accept(std::chrono::milliseconds limit) {
  if (!waitFor(fd_, POLLIN, Clock::now() + limit)) return Connection();
  const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  return Connection(fd);
}

RefusingPort::RefusingPort() : fd_(boundSocket("127.0.0.1")), port_(boundPort(fd_)) {}

RefusingPort::~RefusingPort() {
  ::close(fd_);
}

UnansweredEndpoint::UnansweredEndpoint() : listener_(boundSocket("127.0.0.1")), port_(boundPort(listener_)) {
  if (listen(listener_, 0) != 0) throw std::runtime_error("listen");
  // The queue holds one connection with a backlog of 0; once it is full the kernel drops new
  // handshakes, and a connect that did not complete within a moment will not complete later.
  for (int attempt = 0; attempt < 8 && !ready_; ++attempt) {
    bool connected = false;
    fillers_.push_back(startConnect(port_, std::chrono::milliseconds(200), &connected));
    ready_ = !connected;
  }
}

UnansweredEndpoint::~UnansweredEndpoint() {
  for (const int fd : fillers_) ::close(fd);
  ::close(listener_);
}

}  // namespace loopback
