#include "platform/win32/winsock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>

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

#include "platform/sysroot/sysroot.h"
#include "platform/win32/failure_injection.h"
#include "platform/win32/ip_helper.h"
#include "platform/win32/win32_error.h"

namespace winsock {
namespace {

struct Routed {
  std::vector<char> bytes;
  sockaddr_in from{};
  int error = 0;  // the host's errno when the receive failed
};

struct Inbox {
  int event = -1;
  std::deque<Routed> mail;
};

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
  // Sockets bound to an adapter's address take what the host handed to another one of the same port
  // but was sent to their address (two adapters on one segment): their inbox holds it, its event
  // (an eventfd, closed with the descriptor) wakes their waits. One peek-and-take at a time.
  std::map<int, uint16_t> boundPorts;  // network order
  std::map<int, Inbox> inboxes;
  std::map<int, DWORD> receiveTimeouts;  // SO_RCVTIMEO, for the receives that wait themselves
  std::mutex routing;
  // The adapter address and port each such socket holds against other programs: a lock file per
  // address and port, locked while any socket of this process holds them (count per key).
  struct PortClaim {
    int lockFd = -1;
    unsigned holders = 0;
  };
  std::map<std::pair<uint32_t, uint16_t>, PortClaim> portClaims;  // network order
  std::map<int, std::pair<uint32_t, uint16_t>> claimOf;           // by socket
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

// Under the library's lock: the socket's hold on its adapter address and port ends; the lock file is
// let go with the process's last socket on them.
void releasePortClaim(int fd) {
  Library& l = library();
  const auto claim = l.claimOf.find(fd);
  if (claim == l.claimOf.end()) return;
  const auto held = l.portClaims.find(claim->second);
  l.claimOf.erase(claim);
  if (held == l.portClaims.end() || --held->second.holders != 0) return;
  ::close(held->second.lockFd);
  l.portClaims.erase(held);
}

// Under the library's lock: holds the adapter address and port for `fd`. False when another program
// holds them (its lock is taken). Without a run folder to keep the locks in, nothing is held.
bool takePortClaim(int fd, in_addr address, uint16_t port) {
  Library& l = library();
  const auto key = std::make_pair(address.s_addr, port);
  if (auto held = l.portClaims.find(key); held != l.portClaims.end()) {
    ++held->second.holders;  // this program's own socket on them (a reopen still lets go of the old)
    l.claimOf[fd] = key;
    return true;
  }
  std::error_code error;
  const std::filesystem::path folder = tethra::sysroot::runFolder() / "winsock";
  std::filesystem::create_directories(folder, error);
  char name[64];
  std::snprintf(name, sizeof name, "udp-%s-%u", inet_ntoa(address), static_cast<unsigned>(ntohs(port)));
  const int lockFd = ::open((folder / name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) return true;
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lockFd);
    return false;
  }
  l.portClaims[key] = {lockFd, 1};
  l.claimOf[fd] = key;
  return true;
}

// Under the library's lock: the descriptor and its inbox's event go back to the host.
void releaseDescriptor(int fd) {
  releasePortClaim(fd);
  if (auto inbox = library().inboxes.find(fd); inbox != library().inboxes.end()) {
    if (inbox->second.event >= 0) ::close(inbox->second.event);
    library().inboxes.erase(inbox);
  }
  ::close(fd);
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
    if (l.closeWhenUnused.erase(fd_) != 0) releaseDescriptor(fd_);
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
  releasePortClaim(fd);       // the address and port are free for another program once the socket is closed
  ::shutdown(fd, SHUT_RDWR);  // wakes a receive blocked in another thread, as the platform's close does
  library().boundPorts.erase(fd);
  library().receiveTimeouts.erase(fd);
  if (library().inUse.contains(fd)) {
    library().closeWhenUnused.insert(fd);
  } else {
    releaseDescriptor(fd);
  }
}

bool isAdapterAddress(in_addr address) {
  for (const win32::NetworkAdapter& a : win32::networkAdapters()) {
    for (const auto& own : a.addresses) {
      in_addr value{};
      if (::inet_pton(AF_INET, own.ip.c_str(), &value) == 1 && value.s_addr == address.s_addr) return true;
    }
  }
  return false;
}

// Which socket a datagram the host gave to `fd` (bound to an adapter's address) belongs to, as the
// platform delivers by destination: `fd` for its own address, a broadcast or any address that is not
// this machine's; the socket of the same port bound to the destination; -1 (dropped) for another
// address of this machine that no such socket holds.
int ownerOf(int fd, in_addr destination) {
  const bool adapterAddress = isAdapterAddress(destination);  // outside the lock: it may read a file
  std::lock_guard lock(library().mutex);
  Library& l = library();
  const auto self = l.interfaceBound.find(fd);
  if (self == l.interfaceBound.end() || self->second.s_addr == destination.s_addr) return fd;
  if (destination.s_addr == INADDR_BROADCAST || IN_MULTICAST(ntohl(destination.s_addr))) return fd;
  const uint16_t port = l.boundPorts[fd];
  for (const auto& [other, address] : l.interfaceBound) {
    if (other != fd && address.s_addr == destination.s_addr && l.boundPorts[other] == port) return other;
  }
  return adapterAddress ? -1 : fd;
}

// Receives one datagram of `size` bytes (the host's count) into `routed`, without waiting.
void receiveRouted(int fd, size_t size, Routed& routed) {
  routed.bytes.assign(size, 0);
  iovec part{routed.bytes.data(), size};
  msghdr message{};
  message.msg_name = &routed.from;
  message.msg_namelen = sizeof(routed.from);
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  const ssize_t received = ::recvmsg(fd, &message, MSG_DONTWAIT);
  if (received < 0) {
    routed.error = errno;
    routed.bytes.clear();
    return;
  }
  routed.bytes.resize(static_cast<size_t>(received));
}

enum class Head { Empty, Here, Closed };

// Moves the datagrams at the head of an adapter socket's queue that belong to another socket (ownerOf)
// into that socket's inbox, until the head is its own (Here; received into `take` when given), the
// queue is empty, or the socket was shut down. Never waits.
Head route(int fd, Routed* take) {
  std::lock_guard routing(library().routing);
  for (;;) {
    char probe = 0;
    iovec part{&probe, 1};
    sockaddr_in sender{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof(sender);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t size = ::recvmsg(fd, &message, MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC);
    if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A receive that does not wait reports no shut-down: the poll does.
      pollfd state{fd, POLLIN | POLLRDHUP, 0};
      const bool shut = ::poll(&state, 1, 0) > 0 && (state.revents & (POLLHUP | POLLRDHUP)) != 0;
      return shut ? Head::Closed : Head::Empty;
    }
    if (size == 0 && message.msg_namelen == 0) return Head::Closed;
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    int owner = fd;
    if (size >= 0 && header != nullptr && header->cmsg_level == IPPROTO_IP &&
        header->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(header), sizeof(info));
      owner = ownerOf(fd, info.ipi_addr);
    }
    if (owner == fd) {
      // Its own, or an error the owner's receive reports.
      if (take != nullptr) receiveRouted(fd, size < 0 ? 0 : static_cast<size_t>(size), *take);
      return Head::Here;
    }
    Routed moved;
    receiveRouted(fd, static_cast<size_t>(size), moved);
    if (owner < 0 || moved.error != 0) continue;
    std::lock_guard lock(library().mutex);
    if (auto inbox = library().inboxes.find(owner); inbox != library().inboxes.end()) {
      inbox->second.mail.push_back(std::move(moved));
      const uint64_t one = 1;
      (void)!::write(inbox->second.event, &one, sizeof(one));
    }
  }
}

// Takes the oldest datagram of the socket's inbox (left there with `peek`); false when it is empty.
bool fromInbox(int fd, bool peek, Routed& out) {
  std::lock_guard lock(library().mutex);
  const auto inbox = library().inboxes.find(fd);
  if (inbox == library().inboxes.end() || inbox->second.mail.empty()) return false;
  out = inbox->second.mail.front();
  if (peek) return true;
  inbox->second.mail.pop_front();
  if (inbox->second.mail.empty()) {
    uint64_t count = 0;
    (void)!::read(inbox->second.event, &count, sizeof(count));
  }
  return true;
}

// The other adapter sockets bound to the same port as `fd`.
std::vector<int> siblingsOf(int fd) {
  std::vector<int> others;
  std::lock_guard lock(library().mutex);
  const uint16_t port = library().boundPorts[fd];
  for (const auto& [other, address] : library().interfaceBound) {
    if (other != fd && library().boundPorts[other] == port) others.push_back(other);
  }
  return others;
}

bool isInterfaceBound(int fd, int* event = nullptr) {
  std::lock_guard lock(library().mutex);
  const auto inbox = library().inboxes.find(fd);
  if (inbox == library().inboxes.end() || !library().interfaceBound.contains(fd)) return false;
  if (event != nullptr) *event = inbox->second.event;
  return true;
}

}  // namespace

namespace {

// recvfrom on a socket bound to an adapter's address: what was sent to it (from its own queue or handed
// over from another's), waiting as SO_RCVTIMEO says for it or for its inbox.
int receiveByDestination(int fd, int event, char* buffer, int length, int flags, sockaddr* from,
                         int* fromLength) {
  DWORD timeout = 0;
  {
    std::lock_guard lock(library().mutex);
    if (auto set = library().receiveTimeouts.find(fd); set != library().receiveTimeouts.end())
      timeout = set->second;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  const bool peek = (flags & MSG_PEEK) != 0;
  // The other sockets of the port may hold what was sent here: they are sorted out and waited on too,
  // until one's head is its own (left to its reader).
  std::vector<std::unique_ptr<Descriptor>> siblings;
  for (int other : siblingsOf(fd)) {
    siblings.push_back(std::make_unique<Descriptor>(static_cast<SOCKET>(other)));
    if (siblings.back()->fd() < 0) siblings.pop_back();
  }
  std::vector<pollfd> waits = {{fd, POLLIN, 0}, {event, POLLIN, 0}};
  for (const auto& sibling : siblings) waits.push_back({sibling->fd(), POLLIN, 0});
  for (;;) {
    for (size_t k = 2; k < waits.size(); ++k) {
      if (waits[k].fd >= 0 && route(waits[k].fd, nullptr) != Head::Empty) waits[k].fd = -1;
    }
    Routed got;
    bool have = fromInbox(fd, peek, got);
    if (!have) {
      const Head head = route(fd, peek ? nullptr : &got);
      if (head == Head::Closed) return fail(WSAENOTSOCK);  // shut down while this call waited
      if (head == Head::Here && peek) {
        // Its own datagram at the head: peeked where it is.
        sockaddr_in sender{};
        socklen_t size = sizeof(sender);
        const ssize_t received = ::recvfrom(fd, buffer, static_cast<size_t>(length), MSG_PEEK | MSG_DONTWAIT,
                                            reinterpret_cast<sockaddr*>(&sender), &size);
        if (received < 0) return failErrno();
        got.bytes.assign(buffer, buffer + received);
        got.from = sender;
      }
      have = head == Head::Here;
    }
    if (have) {
      if (got.error != 0) {
        errno = got.error;
        return failErrno();
      }
      const size_t copied = std::min(got.bytes.size(), static_cast<size_t>(length));
      if (copied > 0) std::memcpy(buffer, got.bytes.data(), copied);
      if (from != nullptr) {
        std::memcpy(from, &got.from, sizeof(got.from));
        *fromLength = sizeof(got.from);
      }
      if (got.bytes.size() > static_cast<size_t>(length)) return fail(WSAEMSGSIZE);
      return static_cast<int>(got.bytes.size());
    }
    int waitMs = -1;
    if (timeout != 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
              .count();
      if (left <= 0) return fail(WSAETIMEDOUT);
      waitMs = static_cast<int>(std::min<long long>(left, INT32_MAX));
    }
    if (::poll(waits.data(), waits.size(), waitMs) < 0 && errno != EINTR) return failErrno();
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
    if (result == 0) {
      std::lock_guard lock(library().mutex);
      library().receiveTimeouts[fd] = raw;
    }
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
  //
  // On the platform a second socket of another program cannot bind the same address and port (none of
  // them asks for address reuse): that bind fails with WSAEADDRINUSE. A lock file per address and port
  // in the run folder gives the same rule across processes; within this process the port may be bound
  // again while an old socket on it is still open, so a reopen works.
  {
    std::lock_guard lock(library().mutex);
    if (library().claimOf.contains(fd)) return fail(WSAEINVAL);  // bound already
    if (asked.sin_port != 0 && !takePortClaim(fd, asked.sin_addr, asked.sin_port)) return fail(WSAEADDRINUSE);
  }
  const int on = 1;
  sockaddr_in any = asked;
  any.sin_addr.s_addr = INADDR_ANY;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), static_cast<socklen_t>(device.size())) !=
          0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) != 0) {
    const int error = errno;
    std::lock_guard lock(library().mutex);
    releasePortClaim(fd);
    errno = error;
    return failErrno();
  }
  sockaddr_in actual{};
  socklen_t actualLength = sizeof(actual);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&actual), &actualLength) != 0) return failErrno();
  const int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (event < 0) return failErrno();
  std::lock_guard lock(library().mutex);
  // A port the system picked is held too (no other program holds a port the host just gave out).
  if (asked.sin_port == 0) takePortClaim(fd, asked.sin_addr, actual.sin_port);
  library().interfaceBound[fd] = asked.sin_addr;
  library().boundPorts[fd] = actual.sin_port;  // the port the host chose for port 0
  Inbox& inbox = library().inboxes[fd];
  if (inbox.event >= 0) ::close(inbox.event);
  inbox.event = event;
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
  int event = -1;
  if (isInterfaceBound(fd, &event))
    return receiveByDestination(fd, event, buffer, length, flags, from, fromLength);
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
  std::vector<std::pair<int, unsigned>> origin;  // set and index of each entry waited on for a set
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
  // Adapter sockets waited on for reading are ready by what routing leaves them (their own datagrams
  // and their inbox); their inbox events and the other adapter sockets of their port, whose queues may
  // hold what was sent to them, are waited on too.
  const size_t entries = polled.size();
  std::vector<bool> routed(entries, false);
  std::vector<int> pumps;  // indexes into polled of the other adapter sockets
  for (size_t k = 0; k < entries; ++k) {
    int event = -1;
    if (origin[k].first != 0 || !isInterfaceBound(polled[k].fd, &event)) continue;
    routed[k] = true;
    polled.push_back({event, POLLIN, 0});
    for (int other : siblingsOf(polled[k].fd)) {
      const bool present =
          std::any_of(polled.begin(), polled.end(), [&](const pollfd& p) { return p.fd == other; });
      if (present) continue;
      uses.push_back(std::make_unique<Descriptor>(static_cast<SOCKET>(other)));
      if (uses.back()->fd() < 0) continue;
      pumps.push_back(static_cast<int>(polled.size()));
      polled.push_back({other, POLLIN, 0});
    }
  }
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout != nullptr) {
    if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return fail(WSAEINVAL);
    const long long ms = static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
    deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min<long long>(ms, INT32_MAX));
  }
  std::vector<bool> readyRouted(entries, false);
  for (;;) {
    // What the other sockets hold for these goes to their inboxes; one whose head is its own is left
    // to its reader and no longer waited on here.
    for (int k : pumps) {
      if (polled[k].fd >= 0 && route(polled[k].fd, nullptr) != Head::Empty) polled[k].fd = -1;
    }
    int routedReady = 0;
    for (size_t k = 0; k < entries; ++k) {
      if (!routed[k]) continue;
      Routed ignored;
      readyRouted[k] = fromInbox(polled[k].fd, true, ignored) || route(polled[k].fd, nullptr) != Head::Empty;
      routedReady += readyRouted[k] ? 1 : 0;
    }
    int waitMs = -1;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now())
              .count();
      waitMs = static_cast<int>(std::clamp<long long>(left, 0, INT32_MAX));
    }
    if (routedReady > 0) waitMs = 0;
    int ready;
    do {
      ready = ::poll(polled.data(), polled.size(), waitMs);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return failErrno();
    // Keep in each set only its ready sockets, in their order.
    SOCKET kept[3][fdSetSize];
    unsigned keptCount[3] = {0, 0, 0};
    int total = 0;
    for (size_t k = 0; k < entries; ++k) {
      const auto [s, i] = origin[k];
      const short wanted = static_cast<short>(events[s] | (s == 0 ? POLLHUP | POLLERR : POLLERR));
      if (routed[k] ? readyRouted[k] : (polled[k].revents & wanted) != 0) {
        kept[s][keptCount[s]++] = sets[s]->fd_array[i];
        ++total;
      }
    }
    // A wake that routing still has to sort out (a datagram for another socket) waits on.
    if (total == 0 && ready > 0 && waitMs != 0) continue;
    for (int s = 0; s < 3; ++s) {
      if (sets[s] == nullptr) continue;
      std::copy(kept[s], kept[s] + keptCount[s], sets[s]->fd_array);
      sets[s]->fd_count = keptCount[s];
    }
    return total;
  }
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
