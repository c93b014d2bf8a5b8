#pragma once
/*
 * Winsock Kernel (WSK) client sockets over POSIX TCP: client registration, the provider interface, and
 * connection sockets whose calls take an IRP.
 *
 * Promises:
 * - WskRegister, WskCaptureProviderNPI, WskReleaseProviderNPI and WskDeregister behave as on the
 *   platform. A capture waits, on the kernel clock, up to its time-out (WSK_NO_WAIT, milliseconds, or
 *   WSK_INFINITE_WAIT) for the provider to be ready and fails with STATUS_DEVICE_NOT_READY when it is not;
 *   a client asking for another major version than 1 gets STATUS_NOINTERFACE. WskDeregister blocks until
 *   every capture of that client is released and every socket of it is closed (connects included).
 * - Every socket call takes an IRP and completes it with IoCompleteRequest, IoStatus.Information being
 *   the byte count (the new WSK_SOCKET* for WskSocketConnect). Either the call completes the IRP before it
 *   returns (and returns the IRP's status), or it marks the IRP pending, returns STATUS_PENDING, and
 *   completes it later. A null IRP makes a call return STATUS_INVALID_PARAMETER.
 * - A send or receive with no call of its direction ahead of it moves its bytes on the caller's thread
 *   as far as the socket allows without waiting. The rest is moved, and the IRP completed, by the
 *   calling thread itself while it waits in the dispatcher (on the real clock) right after the call, so a
 *   waiting caller wakes only once, when the socket is ready; what that wait leaves undone (it ends first,
 *   or the thread already has such a call, or waits on a manual clock) goes to the provider's one I/O
 *   thread, as do the calls queued behind another of their direction. A receive that follows one which
 *   found the socket empty (it took fewer bytes than it asked for) skips the try on the caller's thread
 *   and starts with that wait, which looks at the socket first: the try would most likely find nothing.
 *   Before a receive that finds the socket empty waits, its thread polls the socket for a while:
 *   twice as long as the peer's last bytes took to come (5 to 50 us), not at all once they took longer
 *   (an idle connection costs no CPU), nor after a receive that took 4 KiB or more at once (copying,
 *   not waking, limits such a connection). A close or cancel meanwhile ends the call once the poll is over.
 *   A cancel, close or reset of a call its thread watches wakes that thread, which ends the call at once
 *   (or as soon as it waits, when it has not begun to). The provider lock is never held across a send or
 *   receive system call.
 * - A WSK_BUF may run along a chain of MDLs (Next): Offset into the first, Length across the chain. A
 *   send gathers the pieces, a receive scatters into them, each with one system call when it can.
 * - WskSocketConnect: IPv4 TCP only (SOCK_STREAM, IPPROTO_TCP, AF_INET addresses in network byte order,
 *   types and constants in ws2def.h).
 *   A refused connect completes with STATUS_CONNECTION_REFUSED; IoCancelIrp ends a pending one at once with
 *   STATUS_CANCELLED.
 * - WskSend sends every byte or fails (WSK_FLAG_NODELAY turns Nagle off for the socket; a peer gone never
 *   raises a signal). WskReceive with WSK_FLAG_WAITALL fills the whole buffer, or completes successfully
 *   with fewer bytes when the peer closes; without it, it completes with what is there (at least one byte,
 *   or none at the peer's close). Calls of one direction complete in the order they were made. A failure
 *   completes with the status from kernel::ntStatusFromErrno and the bytes moved so far.
 * - IoCancelIrp on a pending send, receive or disconnect completes it at once with STATUS_CANCELLED.
 * - Basic.WskCloseSocket ends every pending call of the socket at once with STATUS_CONNECTION_ABORTED,
 *   then closes the descriptor on the I/O thread and completes; the socket is gone once its IRP completed.
 *   Only the I/O thread closes descriptors, and only when no call is in flight on them, so a descriptor is
 *   never reused under a pending call. WskDisconnect: graceful (after the queued sends, sending is shut
 *   down), or with WSK_FLAG_ABORTIVE at once: the peer sees the end now, the close resets the connection,
 *   and pending and later sends and receives fail with STATUS_CONNECTION_ABORTED.
 * - Test hooks (process-wide until cleared): make the next calls of one kind fail with a status or stall
 *   (stay pending until cancelled or their socket closes); send connects for one address:port to another;
 *   take the provider out of service; count open sockets and completed calls.
 * Does not: offer listening, datagram or raw sockets, client event callbacks, control calls or IPv6;
 * check IRQLs. As on the platform, a client must not
 * call WskCloseSocket while another call on that socket is still being made, nor use the socket after.
 */
#include <cstddef>

#include "platform/kernel/irp.h"
#include "platform/kernel/mdl.h"
#include "platform/kernel/nt_types.h"

// Address types and socket constants are in ws2def.h, which the C library's socket headers clash with.
struct SOCKADDR;
struct SOCKADDR_IN;
using PSOCKADDR = SOCKADDR*;

constexpr USHORT MAKE_WSK_VERSION(UCHAR major, UCHAR minor) {
  return static_cast<USHORT>(major << 8 | minor);
}
constexpr ULONG WSK_NO_WAIT = 0;
constexpr ULONG WSK_INFINITE_WAIT = 0xFFFFFFFF;

// Send, receive and disconnect flags.
constexpr ULONG WSK_FLAG_ABORTIVE = 0x00000001;
constexpr ULONG WSK_FLAG_NODELAY = 0x00000002;
constexpr ULONG WSK_FLAG_WAITALL = 0x00000002;

struct WSK_CLIENT;  // the provider's record of one registration
using PWSK_CLIENT = WSK_CLIENT*;

struct WSK_CLIENT_DISPATCH {
  USHORT Version;
  USHORT Reserved;
  PVOID WskClientEvent;  // event callbacks are not offered: must be null
};

struct WSK_CLIENT_NPI {
  PVOID ClientContext;
  const WSK_CLIENT_DISPATCH* Dispatch;
};

struct WSK_REGISTRATION {
  PVOID ReservedRegistrationState;
  PVOID ReservedRegistrationContext;
};

struct WSK_BUF {
  PMDL Mdl;
  ULONG Offset;  // into the MDL's buffer
  SIZE_T Length;
};
using PWSK_BUF = WSK_BUF*;

struct WSK_SOCKET {
  const void* Dispatch;  // a WSK_PROVIDER_CONNECTION_DISPATCH for connection sockets
};
using PWSK_SOCKET = WSK_SOCKET*;

// The process, thread and security descriptor arguments of the platform's call are left out.
using PFN_WSK_SOCKET_CONNECT = NTSTATUS (*)(PWSK_CLIENT client, USHORT socketType, ULONG protocol,
                                            PSOCKADDR localAddress, PSOCKADDR remoteAddress, ULONG flags,
                                            PVOID socketContext, const void* dispatch, PIRP irp);

struct WSK_PROVIDER_DISPATCH {
  USHORT Version;
  USHORT Reserved;
  PFN_WSK_SOCKET_CONNECT WskSocketConnect;
};

struct WSK_PROVIDER_NPI {
  PWSK_CLIENT Client;
  const WSK_PROVIDER_DISPATCH* Dispatch;
};

using PFN_WSK_CLOSE_SOCKET = NTSTATUS (*)(PWSK_SOCKET socket, PIRP irp);
using PFN_WSK_SEND = NTSTATUS (*)(PWSK_SOCKET socket, PWSK_BUF buffer, ULONG flags, PIRP irp);
using PFN_WSK_RECEIVE = NTSTATUS (*)(PWSK_SOCKET socket, PWSK_BUF buffer, ULONG flags, PIRP irp);
// The buffer (data to send before the disconnect) is not offered: null or empty.
using PFN_WSK_DISCONNECT = NTSTATUS (*)(PWSK_SOCKET socket, PWSK_BUF buffer, ULONG flags, PIRP irp);

struct WSK_PROVIDER_BASIC_DISPATCH {
  PFN_WSK_CLOSE_SOCKET WskCloseSocket;
};

struct WSK_PROVIDER_CONNECTION_DISPATCH {
  WSK_PROVIDER_BASIC_DISPATCH Basic;
  PFN_WSK_SEND WskSend;
  PFN_WSK_RECEIVE WskReceive;
  PFN_WSK_DISCONNECT WskDisconnect;
};

NTSTATUS WskRegister(const WSK_CLIENT_NPI* clientNpi, WSK_REGISTRATION* registration);
NTSTATUS WskCaptureProviderNPI(WSK_REGISTRATION* registration, ULONG waitTimeout,
                               WSK_PROVIDER_NPI* providerNpi);
void WskReleaseProviderNPI(WSK_REGISTRATION* registration);
void WskDeregister(WSK_REGISTRATION* registration);

namespace kernel {

// The calls that tests can make fail or stall.
enum class WskCall {
  kRegister,
  kCaptureProviderNPI,
  kSocketConnect,
  kSend,
  kReceive,
  kDisconnect,
  kCloseSocket,  // fails after closing all the same, so nothing leaks
};

// The next `count` calls of `call` fail with `status` (their IRP, if any, completes with it at once).
void wskFailNext(WskCall call, NTSTATUS status, ULONG count = 1);
// The next `count` calls of `call` (connect, send, receive or disconnect) stay pending without touching the
// network until they are cancelled or their socket is closed.
void wskStallNext(WskCall call, ULONG count = 1);
void wskClearFailures();

// Connects to `from` (address and port) go to `to` instead; a later remap of the same `from` replaces it.
void wskRemap(const SOCKADDR_IN& from, const SOCKADDR_IN& to);
void wskClearRemaps();

// A provider out of service makes captures wait or fail; it is in service unless a test says otherwise.
void wskSetProviderReady(bool ready);

// Receive polls started, and those that gave up and let their receive wait, process-wide.
size_t wskReceivePollsStarted();
size_t wskReceivePollsGivenUp();

// Connection sockets not yet closed.
size_t wskOpenSocketCount();
// Calls of one kind whose IRP has completed so far (counted after the completion routine has run), so
// that a test can tell when a call it provoked is over.
size_t wskCompletedCalls(WskCall call);

// a.b.c.d:port with the port given in host byte order.
SOCKADDR_IN ipv4SocketAddress(UCHAR a, UCHAR b, UCHAR c, UCHAR d, USHORT port);

// Puts the hooks above back to normal when made and when gone.
class ScopedWskTestState {
 public:
  ScopedWskTestState();
  ~ScopedWskTestState();
  ScopedWskTestState(const ScopedWskTestState&) = delete;
  ScopedWskTestState& operator=(const ScopedWskTestState&) = delete;
};

}  // namespace kernel
