#pragma once
/*
 * Winsock for UDP over the host's sockets: WSAStartup/WSACleanup, socket, setsockopt (SO_BROADCAST,
 * SO_RCVTIMEO), bind, getsockname, shutdown, sendto, recvfrom, select, closesocket, WSAGetLastError,
 * inet_addr and inet_ntop.
 *
 * The calls live in namespace winsock, because the host's own socket calls share their names; the
 * address structures, AF_/SOCK_/IPPROTO_ and SOL_/SO_ names are the host's, with the platform's meaning.
 * Promises:
 * - socket fails with WSANOTINITIALISED until WSAStartup succeeded; WSAStartup accepts any version from
 *   1.0 and reports min(requested, 2.2). The last WSACleanup closes every socket still open, as the
 *   platform does; WSACleanup without a start fails with WSANOTINITIALISED.
 * - Only AF_INET datagram sockets are made. A SOCKET is never 0 in practice but may be; INVALID_SOCKET
 *   marks failure. Calls on a value that is not an open socket fail with WSAENOTSOCK, never touching
 *   another descriptor of the process.
 * - SO_RCVTIMEO takes a DWORD of milliseconds (0: wait for ever); a receive that waits longer fails
 *   with WSAETIMEDOUT. SO_BROADCAST takes a BOOL.
 * - recvfrom fills the sender's address; a datagram longer than the buffer fills the buffer, the rest is
 *   dropped and the call fails with WSAEMSGSIZE. An address length shorter than sockaddr_in fails with
 *   WSAEFAULT.
 * - select ignores its first argument, takes up to fdSetSize (64) sockets per set, leaves in each set
 *   only the ready ones and returns their count (0 on time-out; a null time-out waits for ever). All sets
 *   empty or a set over 64 fails with WSAEINVAL. fdZero/fdSet/fdIsSet stand for the platform's macros,
 *   whose names the host's headers take.
 * - Errors are the platform's WSA numbers, kept in the thread's last error (WSAGetLastError is
 *   GetLastError). inet_ntop writes into the caller's buffer only (no shared static text); a buffer too
 *   small fails with ERROR_INVALID_PARAMETER. inet_addr gives INADDR_NONE (the host's name, the same value)
 * for text that is no address.
 * - bind to the own address of an adapter that names a host device (ip_helper.h), the loopback adapter
 *   excepted, behaves as on the
 *   platform, where such a socket receives that interface's broadcasts too: it takes the port on every
 *   address of that device only (with address reuse, so a peer on the same device can share the port;
 *   a plain bind of the port by another program still refuses it); getsockname reports the address
 *   asked for (so does the UDP table, ip_helper.h), and its datagrams go out from that address. Such
 *   sockets get what was sent to their address, as the platform delivers by destination: a datagram the
 *   host handed to another adapter's socket of the same port (two adapters on one segment) reaches this
 *   one's recvfrom and select, broadcasts reach every such socket, and one for another address of this
 *   machine that no such socket holds is dropped. Other addresses are bound as they are. As on the
 *   platform, where no socket asks for address reuse, another program's bind of an address and port
 *   such a socket holds fails with WSAEADDRINUSE (held with a lock file in the sysroot's run folder
 *   until the socket closes or the program ends); this program may bind them again while an old socket
 *   on them is still open.
 * - shutdown wakes a receive or select waiting on the socket in another thread; the socket stays open
 *   until closesocket.
 * - Socket creation can be made to fail (failure_injection.h, FailurePoint::Socket).
 * Does not: stream sockets, IPv6, non-blocking mode, overlapped I/O, or options beyond those above.
 */
#include <netinet/in.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "platform/win32/win32_types.h"

namespace winsock {

using SOCKET = uintptr_t;
constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
constexpr int SOCKET_ERROR = -1;
constexpr unsigned fdSetSize = 64;  // the platform's FD_SETSIZE, whose name the host takes

constexpr int WSAEINTR = 10004;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSAEACCES = 10013;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;

constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;

constexpr WORD MAKEWORD(BYTE low, BYTE high) {
  return static_cast<WORD>(low | (high << 8));
}

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
};

struct fd_set {
  unsigned fd_count;
  SOCKET fd_array[fdSetSize];
};

void fdZero(fd_set* set);
// Adds the socket unless present or the set is full, as the platform's FD_SET does.
void fdSet(SOCKET socket, fd_set* set);
bool fdIsSet(SOCKET socket, const fd_set* set);

int WSAStartup(WORD version, WSADATA* data);
int WSACleanup();
int WSAGetLastError();

SOCKET socket(int family, int type, int protocol);
int closesocket(SOCKET socket);
int shutdown(SOCKET socket, int how);
int setsockopt(SOCKET socket, int level, int name, const char* value, int length);
int bind(SOCKET socket, const sockaddr* address, int length);
int getsockname(SOCKET socket, sockaddr* address, int* length);
int sendto(SOCKET socket, const char* buffer, int length, int flags, const sockaddr* to, int toLength);
int recvfrom(SOCKET socket, char* buffer, int length, int flags, sockaddr* from, int* fromLength);
int select(int ignored, fd_set* read, fd_set* write, fd_set* except, const timeval* timeout);

ULONG inet_addr(const char* text);
const char* inet_ntop(int family, const void* address, char* buffer, size_t size);

namespace detail {
// The address a socket of this process with the host's socket inode `inode` was bound to as an
// adapter's address (the UDP table lists it so, as getsockname does); false for any other socket.
bool interfaceBoundAddress(unsigned long inode, in_addr& address);
}  // namespace detail

}  // namespace winsock
