#include "testbed/serverbox/box_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "testbed/serverbox/wire_format.h"

namespace tethra::serverbox {

BoxSocket::BoxSocket(int fd) : fd_(fd), lastWrite_(std::chrono::steady_clock::now()) {}

BoxSocket::~BoxSocket() {
  close();
}

bool BoxSocket::waitReadable() {
  for (;;) {
    if (interrupted_) return false;
    int timeoutMs = -1;
    if (keepAliveInterval_.count() > 0) {
      auto due = lastWrite_ + keepAliveInterval_;
      auto now = std::chrono::steady_clock::now();
      if (now >= due) {
        const uint8_t keepAlive = wire::kInKeepAlive;
        if (!writeAll({&keepAlive, 1})) return false;
        continue;
      }
      timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
    }
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r > 0) return true;
  }
}

bool BoxSocket::readExact(uint8_t* destination, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (fd_ < 0 || !waitReadable()) return false;
    ssize_t r = ::recv(fd_, destination + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool BoxSocket::writeAll(std::span<const uint8_t> bytes, bool bytewise) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    if (fd_ < 0 || interrupted_) return false;
    size_t chunk = bytewise ? 1 : bytes.size() - sent;
    ssize_t r = ::send(fd_, bytes.data() + sent, chunk, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    sent += static_cast<size_t>(r);
  }
  lastWrite_ = std::chrono::steady_clock::now();
  return true;
}

void BoxSocket::closeLocked(bool withReset) {
  if (fd_ < 0) return;
  if (withReset) {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else {
    // FIN first, so the client sees the end of the stream even if unread bytes make close() reset.
    ::shutdown(fd_, SHUT_WR);
  }
  ::close(fd_);
  fd_ = -1;
}

void BoxSocket::close() {
  std::lock_guard lock(mutex_);
  closeLocked(false);
}

void BoxSocket::reset() {
  std::lock_guard lock(mutex_);
  closeLocked(true);
}

void BoxSocket::interrupt() {
  std::lock_guard lock(mutex_);
  interrupted_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace tethra::serverbox
