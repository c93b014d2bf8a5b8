#include "bench/bus_throughput/raw_tcp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace bus_bench {

namespace {

bool sendAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

bool recvAll(int fd, uint8_t* data, size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, data, n, 0);
    if (got <= 0) return false;
    data += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

void noDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

struct Header {
  uint32_t kind;
  uint32_t length;
};

}  // namespace

RawTcpPeer::RawTcpPeer() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener >= 0) ::close(listener);
    throw std::runtime_error("raw peer: no listening socket");
  }
  client_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (client_ < 0 || ::connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(listener);
    throw std::runtime_error("raw peer: connect failed");
  }
  server_ = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  if (server_ < 0) throw std::runtime_error("raw peer: accept failed");
  noDelay(client_);
  noDelay(server_);
  thread_ = std::thread([this] { serve(); });
}

RawTcpPeer::~RawTcpPeer() {
  // Closing our end makes the server's read fail, which ends its thread.
  ::shutdown(client_, SHUT_RDWR);
  thread_.join();
  ::close(client_);
  ::close(server_);
}

void RawTcpPeer::serve() {
  std::vector<uint8_t> buffer;
  for (;;) {
    Header header{};
    if (!recvAll(server_, reinterpret_cast<uint8_t*>(&header), sizeof header)) return;
    const auto kind = static_cast<RawKind>(header.kind);
    if (kind != RawKind::kSource) {
      buffer.resize(header.length);
      if (!recvAll(server_, buffer.data(), buffer.size())) return;
    }
    bool sent = true;
    if (kind == RawKind::kSink) {
      sent = sendAll(server_, reinterpret_cast<const uint8_t*>(&header), sizeof header);
    } else {
      buffer.resize(header.length);
      sent = sendAll(server_, buffer.data(), buffer.size());
    }
    if (!sent) return;
  }
}

bool RawTcpPeer::exchange(RawKind kind, uint32_t length, int count) {
  const Header header{static_cast<uint32_t>(kind), length};
  payload_.resize(length);
  for (int i = 0; i < count; ++i) {
    if (!sendAll(client_, reinterpret_cast<const uint8_t*>(&header), sizeof header)) return false;
    if (kind != RawKind::kSource && !sendAll(client_, payload_.data(), payload_.size())) return false;
  }
  answer_.resize(kind == RawKind::kSink ? sizeof header : length);
  for (int i = 0; i < count; ++i) {
    if (!recvAll(client_, answer_.data(), answer_.size())) return false;
  }
  return true;
}

}  // namespace bus_bench
