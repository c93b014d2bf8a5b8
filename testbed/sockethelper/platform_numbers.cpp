/*
 * Translates socket error codes and socket options between two numberings by fixed lookup. Errors
 * go through a table first and then a range that is equal on both sides; options are chosen by
 * level and then by number. Both functions are stateless, so threads may call them at the same
 * time.
 */
#include "testbed/sockethelper/platform_numbers.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace tethra::sockethelper {
namespace {

struct ErrorPair {
  int host;
  uint32_t platform;
};

// Codes below 35 are the same on both but EAGAIN; the socket range differs.
constexpr ErrorPair kErrors[] = {
    {EAGAIN, 35},       {EINPROGRESS, 36},  {EALREADY, 37},      {ENOTSOCK, 38},        {EDESTADDRREQ, 39},
    {EMSGSIZE, 40},     {EPROTOTYPE, 41},   {ENOPROTOOPT, 42},   {EPROTONOSUPPORT, 43}, {EOPNOTSUPP, 102},
    {EAFNOSUPPORT, 47}, {EADDRINUSE, 48},   {EADDRNOTAVAIL, 49}, {ENETDOWN, 50},        {ENETUNREACH, 51},
    {ENETRESET, 52},    {ECONNABORTED, 53}, {ECONNRESET, 54},    {ENOBUFS, 55},         {EISCONN, 56},
    {ENOTCONN, 57},     {ESHUTDOWN, 58},    {ETIMEDOUT, 60},     {ECONNREFUSED, 61},    {EHOSTDOWN, 64},
    {EHOSTUNREACH, 65}, {ECANCELED, 89},
};

// Levels as the kext sends them; Linux's own SOL_SOCKET is a different number, so the level is
// translated along with the option.
constexpr uint32_t kPlatformSolSocket = 0xFFFF;
constexpr uint32_t kPlatformIpprotoTcp = 6;

}  // namespace

uint32_t platformError(int hostErrno) {
  // The table has to be searched before the range test: EAGAIN is 11 on Linux and would otherwise
  // pass through unchanged instead of becoming 35. ECONNREFUSED, 111 here, becomes 61, while
  // EPIPE, 32, is in no pair and stays 32.
  for (const ErrorPair& pair : kErrors) {
    if (pair.host == hostErrno) return pair.platform;
  }
  // Zero is excluded, so a success value passed in by mistake comes out as 5; callers test for
  // success themselves.
  if (hostErrno > 0 && hostErrno < 35) return static_cast<uint32_t>(hostErrno);
  return 5;  // EIO
}

std::optional<HostOption> hostOption(uint32_t level, uint32_t option) {
  using Kind = HostOption::Kind;
  if (level == kPlatformSolSocket) {
    switch (option) {
      case 0x0004:
        return HostOption{Kind::kInteger, SOL_SOCKET, SO_REUSEADDR};
      case 0x0008:
        return HostOption{Kind::kInteger, SOL_SOCKET, SO_KEEPALIVE};
      case 0x0020:
        return HostOption{Kind::kInteger, SOL_SOCKET, SO_BROADCAST};
      case 0x0200:
        return HostOption{Kind::kInteger, SOL_SOCKET, SO_REUSEPORT};
      case 0x1001:
        return HostOption{Kind::kInteger, SOL_SOCKET, SO_SNDBUF};
      case 0x1002:
        return HostOption{Kind::kInteger, SOL_SOCKET, SO_RCVBUF};
      case 0x1005:
        // Level and name stay 0 because no setsockopt follows: the helper waits with poll, which
        // ignores the kernel's socket time-outs.
        return HostOption{Kind::kSendTimeout, 0, 0};
      case 0x1006:
        return HostOption{Kind::kReceiveTimeout, 0, 0};
      case 0x1022:
        return HostOption{Kind::kIgnored, 0, 0};  // SO_NOSIGPIPE
      default:
        return std::nullopt;
    }
  }
  if (level == kPlatformIpprotoTcp) {
    switch (option) {
      case 0x01:
        return HostOption{Kind::kInteger, IPPROTO_TCP, TCP_NODELAY};
      case 0x10:
        // Both options set the idle seconds before the first keep-alive probe, so the value
        // carries over unchanged.
        return HostOption{Kind::kInteger, IPPROTO_TCP, TCP_KEEPIDLE};  // TCP_KEEPALIVE there
      case 0x101:
        return HostOption{Kind::kInteger, IPPROTO_TCP, TCP_KEEPINTVL};
      case 0x102:
        return HostOption{Kind::kInteger, IPPROTO_TCP, TCP_KEEPCNT};
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace tethra::sockethelper
