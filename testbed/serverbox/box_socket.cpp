#include "testbed/serverbox/box_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "testbed/serverbox/wire_format.h"

namespace tethra::serverbox {

BoxSocket::BoxSocket(int fd)
    : fd_(fd),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      lastWrite_(std::chrono::steady_clock::now()) {
  if (wakeFd_ < 0) {
    const int e = errno;
    ::close(fd_);
    throw std::system_error(e, std::generic_category(), "eventfd");
  }
}

BoxSocket::~BoxSocket() {
  close();
  ::close(wakeFd_);
}

void BoxSocket::wake() {
  const uint64_t one = 1;
  // A full counter already means "wake"; nothing else can fail on an eventfd.
  [[maybe_unused]] ssize_t r = ::write(wakeFd_, &one, sizeof one);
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
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int r = ::poll(p, 2, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (p[1].revents & POLLIN) {
      uint64_t count = 0;
      [[maybe_unused]] ssize_t k = ::read(wakeFd_, &count, sizeof count);
      if (wakeHandler_ && !wakeHandler_()) return false;
      if (fd_ < 0) return false;
      continue;
    }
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
