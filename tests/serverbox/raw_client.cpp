#include "tests/serverbox/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tethra::serverbox::testing {

RawClient::~RawClient() {
  close();
}

int RawClient::connectTo(const std::string& address, uint16_t port, const std::string& from) {
  close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return errno;
  if (!from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      int e = errno;
      close();
      return e;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    close();
    return e;
  }
  return 0;
}

bool RawClient::send(const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t r = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    sent += static_cast<size_t>(r);
  }
  return true;
}

bool RawClient::sendU32(uint32_t v) {
  return send({static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
               static_cast<uint8_t>(v >> 24)});
}

bool RawClient::readExact(uint8_t* out, size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t got = 0;
  while (got < n) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t k = ::recv(fd_, out + got, n - got, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

std::vector<uint8_t> RawClient::read(size_t n) {
  std::vector<uint8_t> out(n);
  if (!readExact(out.data(), n)) out.clear();
  return out;
}

uint8_t RawClient::readU8() {
  uint8_t b = 0xEE;
  readExact(&b, 1);
  return b;
}

uint16_t RawClient::readU16() {
  uint8_t b[2] = {0xEE, 0xEE};
  readExact(b, 2);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

uint32_t RawClient::readU32() {
  uint8_t b[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  readExact(b, 4);
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

RawClient::End RawClient::nextEvent(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (r == 0) return End::StillOpen;
  uint8_t b = 0;
  ssize_t k = ::recv(fd_, &b, 1, MSG_PEEK);
  if (k > 0) return End::Data;
  if (k == 0) return End::Closed;
  return errno == ECONNRESET ? End::Reset : End::Closed;
}

std::vector<uint8_t> RawClient::readUntilEnd(End& how, std::chrono::milliseconds timeout) {
  std::vector<uint8_t> out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      how = End::StillOpen;
      return out;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    uint8_t buf[4096];
    ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
    if (k > 0) {
      out.insert(out.end(), buf, buf + k);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    how = (k < 0 && errno == ECONNRESET) ? End::Reset : End::Closed;
    return out;
  }
}

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace tethra::serverbox::testing
