#pragma once
/*
 * Hub Desk's per-interface UDP sockets: the discovery sockets on the discovery port (discovery,
 * configuration and the UDP listener) and the companion sockets on the companion port. Slot i belongs
 * to interface i of the local interface table.
 *
 * Opening and closing run on the execute thread; the listeners and the configuration exchanges use the
 * sockets from their own threads. Each thread takes the open sockets it needs (a snapshot) and holds
 * them while it uses them: a reopen empties the slots and wakes those users, and a socket is closed only
 * when its last user let go of it, so no thread ever waits on or reads a descriptor that was closed (and
 * perhaps reused) under it.
 */
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "hubdesk/core/local_interfaces.h"
#include "platform/win32/winsock.h"

struct Datagram {
  std::vector<uint8_t> bytes;
  uint32_t fromIp = 0;  // network byte order
  uint16_t fromPort = 0;
};

// One open socket. Closed when the last holder lets go.
//
// The UDP listener and a configuration exchange both receive on a discovery socket: one thread at a
// time receives, and the listener hands what it does not take itself (replies) to the exchange that
// waits on the socket, so an exchange gets its reply whoever received it.
class InterfaceSocket {
 public:
  explicit InterfaceSocket(winsock::SOCKET socket) : socket_(socket) {}
  ~InterfaceSocket();
  InterfaceSocket(const InterfaceSocket&) = delete;
  InterfaceSocket& operator=(const InterfaceSocket&) = delete;

  winsock::SOCKET get() const { return socket_; }
  // Ends a receive or select another thread has waiting on it; the socket stays open until released.
  void wake() const;

  // The listener's receive: one datagram (at most `size` bytes) if one is there and no other thread is
  // receiving; never waits.
  std::optional<Datagram> receiveReady(size_t size);
  // Gives a datagram to the exchange waiting on this socket; dropped when none waits.
  void handOver(Datagram datagram);

  // An exchange's receive: the next datagram handed over or received here within `timeoutMs`; nothing
  // when the time ran out or the socket failed (then `closed`, when given, is set). Only between
  // beginExchange and endExchange.
  std::optional<Datagram> receiveReply(size_t size, int timeoutMs, bool* closed = nullptr);
  void beginExchange();
  void endExchange();

 private:
  // `closed` (when given) tells a socket that was closed or woken from a plain time-out.
  std::optional<Datagram> receiveLocked(size_t size, int waitMs, bool* closed);

  winsock::SOCKET socket_;
  std::mutex receiving_;  // held by the one thread receiving on the socket
  std::mutex mailLock_;
  std::condition_variable mailArrived_;
  std::deque<Datagram> mail_;
  int exchanges_ = 0;
};

struct OpenInterfaceSocket {
  int slot;  // the interface's index in the table
  std::shared_ptr<InterfaceSocket> socket;
};

// The discovery port (setting `port`) and the companion port; set before the sockets are opened.
extern std::atomic<uint16_t> g_discoveryPort;
extern std::atomic<uint16_t> g_appPort;
// Set when every discovery socket was opened by the last OpenSocket.
extern std::atomic<bool> g_discoveryReady;

// Opens one discovery socket per interface, on the discovery port or, when `ephemeral`, on a port the
// system picks. A slot still open is closed first. Stops at the first socket that cannot be made, set up
// or bound (that one closed; those opened before stay open) and returns false; true when all opened.
bool OpenSocket(bool ephemeral);
// The same for the companion sockets on the companion port; never touches the discovery sockets.
bool OpenAppSocket();
// Close every discovery or companion slot (a user still holding one keeps it until it lets go).
void CloseSockets();
void CloseAppSockets();

// The open sockets in interface order; empty when none is open.
std::vector<OpenInterfaceSocket> DiscoverySockets();
std::vector<OpenInterfaceSocket> AppSockets();
// The highest open discovery socket's value, -1 when none is open.
int HighestDiscoverySocket();
// Waits up to `ms` until one of the sockets (at most 64) is readable: select's result, `readable` holding
// the ready ones and `highest` the highest socket value waited on.
int WaitReadable(const std::vector<OpenInterfaceSocket>& sockets, DWORD ms, winsock::fd_set& readable,
                 int& highest);
// The discovery socket of one interface, or null.
std::shared_ptr<InterfaceSocket> DiscoverySocket(int slot);
// The port a discovery socket is bound to (the ephemeral case), 0 when it cannot be read.
uint16_t BoundPort(const InterfaceSocket& socket);

// A listener's wait without sockets: `ms` on the clock unless `quit` (the thread's auto-reset quit
// event, or null) is signalled first, which is then left signalled for the thread's loop. True when
// the time ran out.
bool WaitUnlessQuit(HANDLE quit, DWORD ms);
// A listener thread's stop: the run event reset, the quit event set, its sockets closed (which wakes a
// pass waiting on them; a wait without sockets ends on the quit), the thread waited for, and the thread
// and both events closed and cleared.
void StopListenerThread(HANDLE& thread, HANDLE& runEvent, HANDLE& quitEvent, void (*closeSockets)());
