#include "platform/kernel/posix_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace kernel::posix {
namespace {

sockaddr_in ipv4(ULONG ip, USHORT port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = port;
  address.sin_addr.s_addr = ip;
  return address;
}

template <typename Call>
auto retryInterrupted(Call call) {
  for (;;) {
    auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

}  // namespace

int openTcpSocket() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  return fd >= 0 ? fd : -errno;
}

int bindIpv4(int fd, ULONG ip, USHORT port) {
  const sockaddr_in address = ipv4(ip, port);
  return bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ? 0 : -errno;
}

int startConnect(int fd, ULONG ip, USHORT port) {
  const sockaddr_in address = ipv4(ip, port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return 0;
  // An interrupted non-blocking connect goes on in the background, like one in progress.
  return errno == EINTR ? -EINPROGRESS : -errno;
}

int connectResult(int fd) {
  int error = 0;
  socklen_t length = sizeof(error);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return -errno;
  return -error;
}

long receiveSome(int fd, void* buffer, size_t length) {
  const ssize_t n = retryInterrupted([&] { return recv(fd, buffer, length, MSG_DONTWAIT); });
  if (n >= 0) return static_cast<long>(n);
  return errno == EWOULDBLOCK ? -EAGAIN : -errno;
}

long sendSome(int fd, const void* buffer, size_t length) {
  const ssize_t n = retryInterrupted([&] { return send(fd, buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL); });
  if (n >= 0) return static_cast<long>(n);
  return errno == EWOULDBLOCK ? -EAGAIN : -errno;
}

namespace {

constexpr size_t kMaxSegments = 64;

size_t toIovecs(const IoSegment* segments, size_t count, iovec* out) {
  const size_t n = count < kMaxSegments ? count : kMaxSegments;
  for (size_t i = 0; i < n; ++i) out[i] = {segments[i].data, segments[i].length};
  return n;
}

}  // namespace

long sendSegments(int fd, const IoSegment* segments, size_t count) {
  iovec parts[kMaxSegments];
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = toIovecs(segments, count, parts);
  const ssize_t n = retryInterrupted([&] { return sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL); });
  if (n >= 0) return static_cast<long>(n);
  return errno == EWOULDBLOCK ? -EAGAIN : -errno;
}

long receiveSegments(int fd, const IoSegment* segments, size_t count) {
  iovec parts[kMaxSegments];
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = toIovecs(segments, count, parts);
  const ssize_t n = retryInterrupted([&] { return recvmsg(fd, &message, MSG_DONTWAIT); });
  if (n >= 0) return static_cast<long>(n);
  return errno == EWOULDBLOCK ? -EAGAIN : -errno;
}

int setNoDelay(int fd) {
  const int on = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0 ? 0 : -errno;
}

int shutdownSending(int fd) {
  return shutdown(fd, SHUT_WR) == 0 ? 0 : -errno;
}

int abortConnection(int fd) {
  const linger reset{1, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)) != 0) return -errno;
  return shutdown(fd, SHUT_RDWR) == 0 || errno == ENOTCONN ? 0 : -errno;
}

void closeDescriptor(int fd) {
  // The descriptor is gone even when close reports EINTR; never retry.
  close(fd);
}

int openWakeup() {
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return fd >= 0 ? fd : -errno;
}

void signalWakeup(int fd) {
  const uint64_t one = 1;
  // A full counter (EAGAIN) still wakes the poll; nothing to do about it.
  (void)retryInterrupted([&] { return write(fd, &one, sizeof(one)); });
}

void drainWakeup(int fd) {
  uint64_t count = 0;
  (void)retryInterrupted([&] { return read(fd, &count, sizeof(count)); });
}

int pollEntries(PollEntry* entries, size_t count) {
  std::vector<pollfd> fds(count);
  for (size_t i = 0; i < count; ++i) {
    fds[i].fd = entries[i].fd;
    fds[i].events =
        static_cast<short>((entries[i].wantRead ? POLLIN : 0) | (entries[i].wantWrite ? POLLOUT : 0));
    fds[i].revents = 0;
  }
  const int n = retryInterrupted([&] { return poll(fds.data(), fds.size(), -1); });
  if (n < 0) return -errno;
  for (size_t i = 0; i < count; ++i) entries[i].ready = fds[i].revents != 0;
  return n;
}

}  // namespace kernel::posix
