#include "platform/win32/winsock.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/win32/failure_injection.h"
#include "platform/win32/ip_helper.h"
#include "platform/win32/win32_error.h"

namespace winsock {
namespace {

// The library's start count and the descriptors it made: a call on any other value must not reach a
// descriptor the process uses for something else.
struct Library {
  std::mutex mutex;
  unsigned starts = 0;
  std::set<int> sockets;
  std::map<int, in_addr> interfaceBound;          // sockets bound to an adapter's address, as asked
  std::map<ino_t, in_addr> interfaceBoundInodes;  // the same by the socket's inode, for the UDP table
  // Calls inside the host on each descriptor, and the closed sockets whose descriptor waits for them:
  // the host may hand a closed descriptor's number to a new socket at once, and a call still waiting on
  // the old one would then read the new one.
  std::map<int, unsigned> inUse;
  std::set<int> closeWhenUnused;
};

Library& library() {
  static Library& l = *new Library;
  return l;
}

int fail(int error) {
  SetLastError(static_cast<DWORD>(error));
  return SOCKET_ERROR;
}

int wsaError(int error) {
  switch (error) {
    case EINTR:
      return WSAEINTR;
    case EFAULT:
      return WSAEFAULT;
    case EMFILE:
    case ENFILE:
      return WSAEMFILE;
    case EBADF:
    case ENOTSOCK:
      return WSAENOTSOCK;
    case EMSGSIZE:
      return WSAEMSGSIZE;
    case ENOPROTOOPT:
      return WSAENOPROTOOPT;
    case EAFNOSUPPORT:
      return WSAEAFNOSUPPORT;
    case EADDRINUSE:
      return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
      return WSAEADDRNOTAVAIL;
    case ENETUNREACH:
      return WSAENETUNREACH;
    case ECONNREFUSED:
      return WSAECONNRESET;  // a port unreachable report, as the platform gives for UDP
    case ENOBUFS:
    case ENOMEM:
      return WSAENOBUFS;
    case EAGAIN:
      return WSAETIMEDOUT;  // only a receive time-out: sockets here are blocking
    case EHOSTUNREACH:
      return WSAEHOSTUNREACH;
    case EACCES:
    case EPERM:
      return WSAEACCES;
    default:
      return WSAEINVAL;
  }
}

int failErrno() {
  return fail(wsaError(errno));
}

// The descriptor behind an open socket for the length of one call (fd() -1 with WSAENOTSOCK set when
// the socket is not open); a close meanwhile releases the descriptor only when the call is over.
class Descriptor {
 public:
  explicit Descriptor(SOCKET socket) {
    std::lock_guard lock(library().mutex);
    if (socket > static_cast<SOCKET>(INT32_MAX) || !library().sockets.contains(static_cast<int>(socket))) {
      SetLastError(WSAENOTSOCK);
      return;
    }
    fd_ = static_cast<int>(socket);
    ++library().inUse[fd_];
  }
  ~Descriptor() {
    if (fd_ < 0) return;
    std::lock_guard lock(library().mutex);
    Library& l = library();
    if (--l.inUse[fd_] != 0) return;
    l.inUse.erase(fd_);
    if (l.closeWhenUnused.erase(fd_) != 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The host device of the adapter whose own (first) address this is; empty when none. The loopback
// adapter keeps plain binds, as its sockets take no broadcasts on the platform either.
std::string adapterDevice(in_addr address) {
  for (const win32::NetworkAdapter& a : win32::networkAdapters()) {
    if (a.device.empty() || a.addresses.empty() || a.type == MIB_IF_TYPE_LOOPBACK) continue;
    in_addr own{};
    if (::inet_pton(AF_INET, a.addresses.front().ip.c_str(), &own) == 1 && own.s_addr == address.s_addr) {
      return a.device;
    }
  }
  return {};
}

// Under the library's lock, with the socket already taken out of its set.
void closeDescriptor(int fd) {
  ::shutdown(fd, SHUT_RDWR);  // wakes a receive blocked in another thread, as the platform's close does
  if (library().inUse.contains(fd)) {
    library().closeWhenUnused.insert(fd);
  } else {
    ::close(fd);
  }
}

}  // namespace

void fdZero(fd_set* set) {
  set->fd_count = 0;
}

void fdSet(SOCKET socket, fd_set* set) {
  if (fdIsSet(socket, set) || set->fd_count >= fdSetSize) return;
  set->fd_array[set->fd_count++] = socket;
}

bool fdIsSet(SOCKET socket, const fd_set* set) {
  const unsigned count = std::min(set->fd_count, fdSetSize);
  return std::find(set->fd_array, set->fd_array + count, socket) != set->fd_array + count;
}

int WSAStartup(WORD version, WSADATA* data) {
  if (data == nullptr) return WSAEFAULT;
  const WORD highest = MAKEWORD(2, 2);
  const BYTE major = static_cast<BYTE>(version & 0xFF);
  const BYTE minor = static_cast<BYTE>(version >> 8);
  std::memset(data, 0, sizeof(*data));
  data->wHighVersion = highest;
  if (major == 0) return WSAVERNOTSUPPORTED;
  data->wVersion = (major > 2 || (major == 2 && minor >= 2)) ? highest : version;
  std::strcpy(data->szDescription, "WinSock 2.0");
  std::strcpy(data->szSystemStatus, "Running");
  std::lock_guard lock(library().mutex);
  ++library().starts;
  return 0;
}

int WSACleanup() {
  std::lock_guard lock(library().mutex);
  Library& l = library();
  if (l.starts == 0) return fail(WSANOTINITIALISED);
  if (--l.starts == 0) {
    for (int fd : l.sockets) closeDescriptor(fd);
    l.sockets.clear();
    l.interfaceBound.clear();
    l.interfaceBoundInodes.clear();
  }
  return 0;
}

int WSAGetLastError() {
  return static_cast<int>(GetLastError());
}

SOCKET socket(int family, int type, int protocol) {
  {
    std::lock_guard lock(library().mutex);
    if (library().starts == 0) {
      SetLastError(WSANOTINITIALISED);
      return INVALID_SOCKET;
    }
  }
  if (family != AF_INET) {
    SetLastError(WSAEAFNOSUPPORT);
    return INVALID_SOCKET;
  }
  if (type != SOCK_DGRAM || (protocol != 0 && protocol != IPPROTO_UDP)) {
    SetLastError(WSAEPROTONOSUPPORT);
    return INVALID_SOCKET;
  }
  if (win32::detail::shouldFail(win32::FailurePoint::Socket)) {
    SetLastError(WSAENOBUFS);
    return INVALID_SOCKET;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    failErrno();
    return INVALID_SOCKET;
  }
  std::lock_guard lock(library().mutex);
  library().sockets.insert(fd);
  return static_cast<SOCKET>(fd);
}

int closesocket(SOCKET socket) {
  std::lock_guard lock(library().mutex);
  if (socket > static_cast<SOCKET>(INT32_MAX) || library().sockets.erase(static_cast<int>(socket)) == 0) {
    return fail(WSAENOTSOCK);
  }
  if (library().interfaceBound.erase(static_cast<int>(socket)) != 0) {
    struct stat status {};
    if (::fstat(static_cast<int>(socket), &status) == 0) library().interfaceBoundInodes.erase(status.st_ino);
  }
  closeDescriptor(static_cast<int>(socket));
  return 0;
}

int shutdown(SOCKET socket, int how) {
  const Descriptor use(socket);
  const int fd = use.fd();
  if (fd < 0) return SOCKET_ERROR;
  if (how < SD_RECEIVE || how > SD_BOTH) return fail(WSAEINVAL);
  // SD_RECEIVE (0), SD_SEND (1) and SD_BOTH (2) are the host's three values too.
  return ::shutdown(fd, how) == 0 || errno == ENOTCONN ? 0 : failErrno();
}

int setsockopt(SOCKET socket, int level, int name, const char* value, int length) {
  const Descriptor use(socket);
  const int fd = use.fd();
  if (fd < 0) return SOCKET_ERROR;
  if (level != SOL_SOCKET || (name != SO_BROADCAST && name != SO_RCVTIMEO)) return fail(WSAENOPROTOOPT);
  if (value == nullptr || length < static_cast<int>(sizeof(DWORD))) return fail(WSAEFAULT);
  DWORD raw;
  std::memcpy(&raw, value, sizeof(raw));
  int result;
  if (name == SO_BROADCAST) {
    const int on = raw != 0 ? 1 : 0;
    result = ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
  } else {
    const timeval wait{static_cast<time_t>(raw / 1000), static_cast<suseconds_t>((raw % 1000) * 1000)};
    result = ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  }
  return result == 0 ? 0 : failErrno();
}

int bind(SOCKET socket, const sockaddr* address, int length) {
  const Descriptor use(socket);
  const int fd = use.fd();
  if (fd < 0) return SOCKET_ERROR;
  if (address == nullptr || length < static_cast<int>(sizeof(sockaddr_in))) return fail(WSAEFAULT);
  if (address->sa_family != AF_INET) return fail(WSAEAFNOSUPPORT);
  sockaddr_in asked;
  std::memcpy(&asked, address, sizeof(asked));
  const std::string device =
      asked.sin_addr.s_addr == INADDR_ANY ? std::string() : adapterDevice(asked.sin_addr);
  if (device.empty()) return ::bind(fd, address, sizeof(sockaddr_in)) == 0 ? 0 : failErrno();
  // A socket bound to an adapter's address receives that interface's broadcasts on the platform; here
  // a socket bound to a unicast address would not, so it takes every address of the port on that
  // device alone. Address reuse lets a peer on the same device (a simulated box on loopback) share the
  // port; a program that binds the port plainly still keeps this bind out.
  const int on = 1;
  sockaddr_in any = asked;
  any.sin_addr.s_addr = INADDR_ANY;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), static_cast<socklen_t>(device.size())) !=
          0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) {
    return failErrno();
  }
  std::lock_guard lock(library().mutex);
  library().interfaceBound[fd] = asked.sin_addr;
  if (struct stat status{}; ::fstat(fd, &status) == 0)
    library().interfaceBoundInodes[status.st_ino] = asked.sin_addr;
  return 0;
}

int getsockname(SOCKET socket, sockaddr* address, int* length) {
  const Descriptor use(socket);
  const int fd = use.fd();
  if (fd < 0) return SOCKET_ERROR;
  if (address == nullptr || length == nullptr || *length < static_cast<int>(sizeof(sockaddr_in))) {
    return fail(WSAEFAULT);
  }
  socklen_t size = sizeof(sockaddr_in);
  if (::getsockname(fd, address, &size) != 0) return failErrno();
  *length = static_cast<int>(size);
  std::lock_guard lock(library().mutex);
  if (auto bound = library().interfaceBound.find(fd); bound != library().interfaceBound.end()) {
    reinterpret_cast<sockaddr_in*>(address)->sin_addr = bound->second;
  }
  return 0;
}

int sendto(SOCKET socket, const char* buffer, int length, int flags, const sockaddr* to, int toLength) {
  const Descriptor use(socket);
  const int fd = use.fd();
  if (fd < 0) return SOCKET_ERROR;
  if (flags != 0) return fail(WSAEINVAL);
  if (length < 0 || (buffer == nullptr && length > 0)) return fail(WSAEFAULT);
  if (to == nullptr || toLength < static_cast<int>(sizeof(sockaddr_in))) return fail(WSAEFAULT);
  if (to->sa_family != AF_INET) return fail(WSAEAFNOSUPPORT);
  std::optional<in_addr> source;
  {
    std::lock_guard lock(library().mutex);
    if (auto bound = library().interfaceBound.find(fd); bound != library().interfaceBound.end()) {
      source = bound->second;
    }
  }
  if (!source) {
    const ssize_t sent =
        ::sendto(fd, buffer, static_cast<size_t>(length), MSG_NOSIGNAL, to, sizeof(sockaddr_in));
    return sent < 0 ? failErrno() : static_cast<int>(sent);
  }
  // A socket bound to an interface's address sends from that address, as on the platform (the host
  // would pick a source by its routes, which a reply then may not bring back to this device).
  iovec part{const_cast<char*>(buffer), static_cast<size_t>(length)};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr message{};
  message.msg_name = const_cast<sockaddr*>(to);
  message.msg_namelen = sizeof(sockaddr_in);
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = IPPROTO_IP;
  header->cmsg_type = IP_PKTINFO;
  header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_spec_dst = *source;
  std::memcpy(CMSG_DATA(header), &info, sizeof(info));
  const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
  return sent < 0 ? failErrno() : static_cast<int>(sent);
}

int recvfrom(SOCKET socket, char* buffer, int length, int flags, sockaddr* from, int* fromLength) {
  const Descriptor use(socket);
  const int fd = use.fd();
  if (fd < 0) return SOCKET_ERROR;
  if (flags != 0 && flags != MSG_PEEK) return fail(WSAEINVAL);
  if (length < 0 || (buffer == nullptr && length > 0)) return fail(WSAEFAULT);
  if (from != nullptr && (fromLength == nullptr || *fromLength < static_cast<int>(sizeof(sockaddr_in)))) {
    return fail(WSAEFAULT);
  }
  sockaddr_in sender{};
  iovec part{buffer, static_cast<size_t>(length)};
  msghdr message{};
  message.msg_name = &sender;
  message.msg_namelen = sizeof(sender);
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  const ssize_t received = ::recvmsg(fd, &message, flags);
  if (received < 0) return failErrno();
  // No sender: no datagram, the socket was closed while this call waited.
  if (received == 0 && message.msg_namelen == 0) return fail(WSAENOTSOCK);
  if (from != nullptr) {
    std::memcpy(from, &sender, sizeof(sender));
    *fromLength = sizeof(sender);
  }
  if ((message.msg_flags & MSG_TRUNC) != 0) return fail(WSAEMSGSIZE);
  return static_cast<int>(received);
}

int select(int, fd_set* read, fd_set* write, fd_set* except, const timeval* timeout) {
  fd_set* sets[3] = {read, write, except};
  const short events[3] = {POLLIN, POLLOUT, POLLPRI};
  std::vector<pollfd> polled;
  std::vector<std::pair<int, unsigned>> origin;  // set and index of each polled entry
  std::vector<std::unique_ptr<Descriptor>> uses;
  for (int s = 0; s < 3; ++s) {
    if (sets[s] == nullptr) continue;
    if (sets[s]->fd_count > fdSetSize) return fail(WSAEINVAL);
    for (unsigned i = 0; i < sets[s]->fd_count; ++i) {
      uses.push_back(std::make_unique<Descriptor>(sets[s]->fd_array[i]));
      const int fd = uses.back()->fd();
      if (fd < 0) return SOCKET_ERROR;
      polled.push_back({fd, events[s], 0});
      origin.emplace_back(s, i);
    }
  }
  if (polled.empty()) return fail(WSAEINVAL);
  int waitMs = -1;
  if (timeout != nullptr) {
    if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return fail(WSAEINVAL);
    const long long ms = static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
    waitMs = static_cast<int>(std::min<long long>(ms, INT32_MAX));
  }
  int ready;
  do {
    ready = ::poll(polled.data(), polled.size(), waitMs);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return failErrno();
  // Keep in each set only its ready sockets, in their order.
  SOCKET kept[3][fdSetSize];
  unsigned keptCount[3] = {0, 0, 0};
  int total = 0;
  for (size_t k = 0; k < polled.size(); ++k) {
    const auto [s, i] = origin[k];
    const short wanted = static_cast<short>(events[s] | (s == 0 ? POLLHUP | POLLERR : POLLERR));
    if ((polled[k].revents & wanted) != 0) {
      kept[s][keptCount[s]++] = sets[s]->fd_array[i];
      ++total;
    }
  }
  for (int s = 0; s < 3; ++s) {
    if (sets[s] == nullptr) continue;
    std::copy(kept[s], kept[s] + keptCount[s], sets[s]->fd_array);
    sets[s]->fd_count = keptCount[s];
  }
  return total;
}

ULONG inet_addr(const char* text) {
  if (text == nullptr) return INADDR_NONE;
  in_addr address{};
  if (::inet_aton(text, &address) == 0) return INADDR_NONE;
  return address.s_addr;
}

const char* inet_ntop(int family, const void* address, char* buffer, size_t size) {
  if (family != AF_INET) {
    SetLastError(WSAEAFNOSUPPORT);
    return nullptr;
  }
  if (address == nullptr || buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (::inet_ntop(AF_INET, address, buffer, static_cast<socklen_t>(std::min<size_t>(size, INT32_MAX))) ==
      nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return buffer;
}

namespace detail {

bool interfaceBoundAddress(unsigned long inode, in_addr& address) {
  std::lock_guard lock(library().mutex);
  const auto found = library().interfaceBoundInodes.find(static_cast<ino_t>(inode));
  if (found == library().interfaceBoundInodes.end()) return false;
  address = found->second;
  return true;
}

}  // namespace detail
}  // namespace winsock
