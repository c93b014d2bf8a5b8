#include "testbed/serverbox/box_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "testbed/serverbox/wire_format.h"

namespace tethra::serverbox {

BoxSocket::BoxSocket(int fd)
    : fd_(fd),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      buffer_(new uint8_t[kReceiveBufferBytes]),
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
  wakeRequested_ = true;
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
      if (!runWakeHandler()) return false;
      continue;
    }
    if (r > 0) return true;
  }
}

bool BoxSocket::runWakeHandler() {
  wakeRequested_ = false;
  uint64_t count = 0;
  [[maybe_unused]] ssize_t k = ::read(wakeFd_, &count, sizeof count);
  if (wakeHandler_ && !wakeHandler_()) return false;
  return fd_ >= 0;
}

void BoxSocket::setLowWater(size_t bytes) {
  if (fd_ < 0) return;
  size_t mark = std::min(bytes, kMaxLowWater);
  if (mark > 1) {
    // At most a quarter of the receive buffer: a larger mark makes the kernel grow the buffer and clamp
    // the window to the mark, so the client would stop sending while this wait still sleeps.
    int buffer = 0;
    socklen_t length = sizeof buffer;
    if (::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, &length) != 0 || buffer <= 0) buffer = 0;
    mark = std::max<size_t>(1, std::min(mark, static_cast<size_t>(buffer) / 4));
  }
  const int wanted = static_cast<int>(mark);
  if (wanted == lowWater_) return;
  // Best effort: without it every segment that arrives wakes the wait, which only costs time.
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &wanted, sizeof wanted) == 0) lowWater_ = wanted;
}

bool BoxSocket::waitForBytes(size_t n) {
  // A payload is read whole anyway: the wait need not end for each segment of it.
  setLowWater(n);
  const bool ready = waitReadable();
  setLowWater(1);
  return ready;
}

bool BoxSocket::receiveSome(uint8_t* destination, size_t n, size_t& got, size_t needed) {
  for (;;) {
    if (fd_ < 0 || interrupted_) return false;
    if (wakeRequested_ && !runWakeHandler()) return false;
    if (drained_) {
      // The last receive emptied the socket, so a try now would most likely find nothing: wait first.
      drained_ = false;
      if (!waitForBytes(needed)) return false;
    }
    ssize_t r = ::recv(fd_, destination, n, MSG_DONTWAIT);
    if (r > 0) {
      got = static_cast<size_t>(r);
      drained_ = got < n;
      return true;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!waitForBytes(needed)) return false;
  }
}

bool BoxSocket::readExact(uint8_t* destination, size_t n) {
  // Posted work (a notice to this client) goes out before anything received after it is handled, as
  // when every read waited for the socket.
  if (wakeRequested_ && !runWakeHandler()) return false;
  while (n > 0) {
    if (begin_ < end_) {
      const size_t k = std::min(n, end_ - begin_);
      std::memcpy(destination, buffer_.get() + begin_, k);
      begin_ += k;
      destination += k;
      n -= k;
      continue;
    }
    size_t got = 0;
    if (n >= kReceiveBufferBytes / 2) {
      // Payloads this long skip the buffer: one copy out of the kernel, not two.
      if (!receiveSome(destination, n, got, n)) return false;
      destination += got;
      n -= got;
      continue;
    }
    begin_ = end_ = 0;
    if (!receiveSome(buffer_.get(), kReceiveBufferBytes, got, 1)) return false;
    end_ = got;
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

bool BoxSocket::writeAll(std::span<const uint8_t> head, std::span<const uint8_t> body) {
  iovec parts[2] = {{const_cast<uint8_t*>(head.data()), head.size()},
                    {const_cast<uint8_t*>(body.data()), body.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  size_t left = head.size() + body.size();
  while (left > 0) {
    if (fd_ < 0 || interrupted_) return false;
    ssize_t r = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    left -= static_cast<size_t>(r);
    // Step past what went out.
    auto sent = static_cast<size_t>(r);
    while (sent > 0) {
      const size_t k = std::min(sent, message.msg_iov->iov_len);
      message.msg_iov->iov_base = static_cast<uint8_t*>(message.msg_iov->iov_base) + k;
      message.msg_iov->iov_len -= k;
      sent -= k;
      if (message.msg_iov->iov_len == 0 && message.msg_iovlen > 1) {
        ++message.msg_iov;
        --message.msg_iovlen;
      }
    }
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
