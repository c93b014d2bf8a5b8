/*
 * Keeps two sets of UDP sockets, discovery and application, with one slot per local interface, and
 * the helpers to wait on them, receive from them and stop a listener thread. Opening replaces
 * slots one by one; users take shared pointers out under the slot lock, so a closed slot does not
 * destroy a socket still in use. Each socket can serve a listener and a request/reply exchange at
 * once: whoever holds the receive lock reads, and the listener hands datagrams it does not take to
 * the exchange's mailbox.
 */
#include "hubdesk/core/udp_sockets.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>

#include "hubdesk/core/debug_log.h"
#include "hubdesk/core/settings_values.h"
#include "platform/win32/event.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/thread.h"
#include "platform/win32/waitable_object.h"

std::atomic<uint16_t> g_discoveryPort{kDefaultDiscoveryPort};
std::atomic<uint16_t> g_appPort{7424};
std::atomic<bool> g_discoveryReady{false};

namespace {

using Slots = std::array<std::shared_ptr<InterfaceSocket>, MAX_LOCAL_INTERFACES>;

// One mutex guards both slot arrays. It is held while slots are copied, filled or emptied, but not
// across a select or a receive.
std::mutex& slotsLock() {
  static std::mutex lock;
  return lock;
}

Slots& discoverySlots() {
  static Slots slots;
  return slots;
}

Slots& appSlots() {
  static Slots slots;
  return slots;
}

// Empties one slot and wakes whoever still waits on its socket; the caller holds slotsLock().
void closeSlot(std::shared_ptr<InterfaceSocket>& slot) {
  if (slot == nullptr) return;
  // The wake has to come before the reset: another thread may hold its own reference, and then the
  // reset alone would leave the socket open and that thread waiting.
  slot->wake();
  slot.reset();
}

void closeAll(Slots& slots) {
  std::lock_guard lock(slotsLock());
  for (auto& slot : slots) closeSlot(slot);
}

// Slots of interfaces the rebuilt table no longer has, so that none stays open unseen.
void closeSlotsBeyondTable(Slots& slots, int count) {
  std::lock_guard lock(slotsLock());
  for (int i = std::max(count, 0); i < MAX_LOCAL_INTERFACES; ++i) closeSlot(slots[i]);
}

std::vector<OpenInterfaceSocket> openOf(const Slots& slots) {
  std::vector<OpenInterfaceSocket> open;
  std::lock_guard lock(slotsLock());
  for (int i = 0; i < MAX_LOCAL_INTERFACES; ++i) {
    // The slot index travels with the socket, since empty slots are skipped and the position in
    // the result no longer tells the interface.
    if (slots[i] != nullptr) open.push_back({i, slots[i]});
  }
  return open;
}

// The steps of both openings; `name` is the function named in the failure lines.
bool openSlots(Slots& slots, const LocalInterfaceTable& interfaces, const char* name, uint16_t port,
               int* highest) {
  for (int i = 0; i < interfaces.count && i < MAX_LOCAL_INTERFACES; ++i) {
    {
      std::lock_guard lock(slotsLock());
      // The slot's old socket is let go before the new one is bound, as both may use the same
      // address and port.
      closeSlot(slots[i]);
    }
    const winsock::SOCKET raw = winsock::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (raw == winsock::INVALID_SOCKET) {
      DebugLog("%s() : socket call failed! [broadcast] !\n", name);
      return false;
    }
    auto socket = std::make_shared<InterfaceSocket>(raw);  // closes it on every failure below
    const BOOL on = TRUE;
    if (winsock::setsockopt(raw, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof(on)) !=
        0) {
      DebugLog("%s() : setsockopt SO_BROADCAST failed! [broadcast] WSAGetLastError(%d)!\n", name,
               winsock::WSAGetLastError());
      return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = winsock::inet_addr(interfaces.entries[i].ip);
    if (winsock::bind(raw, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      DebugLog("%s(%d) : bind call failed! [broadcast] ! WSAGetLastError(%d)\n", name, port,
               winsock::WSAGetLastError());
      return false;
    }
    const DWORD timeout = 700;
    // A failure here is only logged: receiveLocked waits in select before it reads, so its wait
    // does not depend on this timeout.
    if (winsock::setsockopt(raw, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                            sizeof(timeout)) != 0) {
      DebugLog("%s() : setsockopt SO_RCVTIMEO failed! [broadcast] !", name);
    }
    if (highest != nullptr) {
      *highest = std::max(*highest, static_cast<int>(raw));
      DebugLog("%s(%s : %d) : g_sb[%d] : %d, sk_max : %d\n", name, interfaces.entries[i].ip,
               BoundPort(*socket), i, static_cast<int>(raw), *highest);
    }
    std::lock_guard lock(slotsLock());
    // Stored only after a successful bind, so other threads never pick up a half-prepared socket.
    // When a later interface fails, the sockets stored before it stay in their slots.
    slots[i] = std::move(socket);
  }
  return true;
}

}  // namespace

InterfaceSocket::~InterfaceSocket() {
  // Runs when the last shared pointer goes, which can be later than the emptying of the slot.
  winsock::closesocket(socket_);
}

// Shuts the socket down without closing it, so its number cannot be reused for another socket
// while a thread still waits on it.
void InterfaceSocket::wake() const {
  winsock::shutdown(socket_, winsock::SD_BOTH);
}

// The caller holds receiving_. `closed` may be null; it tells an exchange that waiting on this
// socket is pointless, as opposed to a plain timeout.
std::optional<Datagram> InterfaceSocket::receiveLocked(size_t size, int waitMs, bool* closed) {
  winsock::fd_set readable;
  winsock::fdZero(&readable);
  winsock::fdSet(socket_, &readable);
  // Milliseconds are split into seconds and microseconds: 1500 gives 1 and 500000, a 20 ms slice
  // gives 0 and 20000.
  const timeval wait{waitMs / 1000, (waitMs % 1000) * 1000};
  const int ready = winsock::select(0, &readable, nullptr, nullptr, &wait);
  if (ready < 0 && closed != nullptr) *closed = true;
  if (ready <= 0) return std::nullopt;
  Datagram datagram;
  datagram.bytes.assign(size, 0);
  sockaddr_in from{};
  int fromLength = sizeof(from);
  const int received =
      winsock::recvfrom(socket_, reinterpret_cast<char*>(datagram.bytes.data()), static_cast<int>(size), 0,
                        reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (received < 0) {
    // Only a socket that no longer exists ends the exchange; after other receive errors
    // receiveReply tries again until its deadline.
    if (closed != nullptr) *closed = winsock::WSAGetLastError() == winsock::WSAENOTSOCK;
    return std::nullopt;
  }
  datagram.bytes.resize(static_cast<size_t>(received));
  datagram.fromIp = from.sin_addr.s_addr;
  datagram.fromPort = ntohs(from.sin_port);
  return datagram;
}

std::optional<Datagram> InterfaceSocket::receiveReady(size_t size) {
  // Trying instead of locking keeps the listener from blocking here while an exchange sits in its
  // receive slice.
  std::unique_lock lock(receiving_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;  // an exchange receives and passes on what is not its own
  return receiveLocked(size, 0, nullptr);
}

void InterfaceSocket::handOver(Datagram datagram) {
  {
    std::lock_guard lock(mailLock_);
    // With no exchange running nobody would collect the datagram, so it is dropped and the mailbox
    // cannot grow.
    if (exchanges_ == 0) return;
    mail_.push_back(std::move(datagram));
  }
  mailArrived_.notify_all();
}

void InterfaceSocket::beginExchange() {
  std::lock_guard lock(mailLock_);
  ++exchanges_;
}

void InterfaceSocket::endExchange() {
  std::lock_guard lock(mailLock_);
  // Leftover mail goes with the last exchange, so a later one does not mistake an old datagram for
  // its reply. Each call must pair with one beginExchange.
  if (--exchanges_ == 0) mail_.clear();
}

// Waits in rounds: look in the mailbox, then receive directly, or wait for mail if another thread
// is receiving. A timeout of 50 ms gives slices of about 20, 20 and 10 ms.
std::optional<Datagram> InterfaceSocket::receiveReply(size_t size, int timeoutMs, bool* closedOut) {
  // Short slices, so that whichever thread receives, a datagram waits no longer than one slice.
  constexpr int kSliceMs = 20;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    {
      std::unique_lock lock(mailLock_);
      if (!mail_.empty()) {
        Datagram datagram = std::move(mail_.front());
        mail_.pop_front();
        return datagram;
      }
    }
    // Tested after the mailbox, so mail that arrived during the last slice is still returned, and
    // a timeout of 0 still looks once.
    if (left <= 0) return std::nullopt;
    const int slice = static_cast<int>(std::min<long long>(left, kSliceMs));
    std::unique_lock receiving(receiving_, std::try_to_lock);
    if (receiving.owns_lock()) {
      bool closed = false;
      if (auto datagram = receiveLocked(size, slice, &closed)) return datagram;
      if (closed) {
        if (closedOut != nullptr) *closedOut = true;
        return std::nullopt;
      }
    } else {
      std::unique_lock lock(mailLock_);
      // handOver ends this wait early; the predicate also catches mail that came in before the
      // wait began.
      mailArrived_.wait_for(lock, std::chrono::milliseconds(slice), [&] { return !mail_.empty(); });
    }
  }
}

bool OpenSocket(bool ephemeral) {
  // Cleared first, so the flag stays false throughout the reopen and after any failure.
  g_discoveryReady = false;
  const LocalInterfaceTable interfaces = LocalInterfaces();
  // Done even when the network is not ready. With two interfaces in the table, the slots from
  // index 2 on are emptied.
  closeSlotsBeyondTable(discoverySlots(), interfaces.count);
  if (!g_networkReady) return false;
  int highest = -1;
  // Port 0 lets the system choose a free port, which BoundPort can then report.
  if (!openSlots(discoverySlots(), interfaces, "OpenSocket", ephemeral ? 0 : g_discoveryPort.load(),
                 &highest))
    return false;
  g_discoveryReady = true;
  return true;
}

bool OpenAppSocket() {
  const LocalInterfaceTable interfaces = LocalInterfaces();
  closeSlotsBeyondTable(appSlots(), interfaces.count);
  if (!g_networkReady) return false;
  return openSlots(appSlots(), interfaces, "OpenAppSocket", g_appPort, nullptr);
}

void CloseSockets() {
  closeAll(discoverySlots());
}

void CloseAppSockets() {
  closeAll(appSlots());
}

std::vector<OpenInterfaceSocket> DiscoverySockets() {
  return openOf(discoverySlots());
}

std::vector<OpenInterfaceSocket> AppSockets() {
  return openOf(appSlots());
}

int HighestDiscoverySocket() {
  int highest = -1;
  for (const OpenInterfaceSocket& open : DiscoverySockets())
    highest = std::max(highest, static_cast<int>(open.socket->get()));
  return highest;
}

// Returns what select returns: above 0 the number of ready sockets, 0 on timeout, negative on
// failure. Afterwards `readable` holds only the ready sockets, so it must be filled anew for each
// wait.
int WaitReadable(const std::vector<OpenInterfaceSocket>& sockets, DWORD ms, winsock::fd_set& readable,
                 int& highest) {
  winsock::fdZero(&readable);
  highest = -1;
  for (const OpenInterfaceSocket& open : sockets) {
    winsock::fdSet(open.socket->get(), &readable);
    highest = std::max(highest, static_cast<int>(open.socket->get()));
  }
  const timeval wait{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  return winsock::select(highest + 1, &readable, nullptr, nullptr, &wait);
}

std::shared_ptr<InterfaceSocket> DiscoverySocket(int slot) {
  if (slot < 0 || slot >= MAX_LOCAL_INTERFACES) return nullptr;
  std::lock_guard lock(slotsLock());
  // The copy made under the lock keeps the socket object alive for the caller after the slot is
  // emptied; an empty slot gives null.
  return discoverySlots()[slot];
}

// Asks the socket itself, because the requested port may have been 0. Returns 0 when the query
// fails.
uint16_t BoundPort(const InterfaceSocket& socket) {
  sockaddr_in address{};
  int length = sizeof(address);
  if (winsock::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

bool WaitUnlessQuit(HANDLE quit, DWORD ms) {
  if (quit == nullptr) {
    Sleep(ms);
    return true;
  }
  if (WaitForSingleObject(quit, ms) != WAIT_OBJECT_0) return true;
  SetEvent(quit);  // the wait took the auto-reset event: the thread's loop still has to see it
  return false;
}

// The order matters: the run event is reset and the quit set before the sockets close, so the
// woken thread finds the quit and no new pass. The handles are references, so the caller's copies
// become null and a second call does not close them twice.
void StopListenerThread(HANDLE& thread, HANDLE& runEvent, HANDLE& quitEvent, void (*closeSockets)()) {
  if (runEvent != nullptr) ResetEvent(runEvent);
  if (quitEvent != nullptr) SetEvent(quitEvent);
  // A pass on a quiet network would otherwise sit out its wait (6 s or 5 s) before it saw the quit.
  closeSockets();
  if (thread != nullptr) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    thread = nullptr;
  }
  // Closed only after the thread has ended, since its loop waits on both events.
  for (HANDLE* event : {&runEvent, &quitEvent}) {
    if (*event != nullptr) CloseHandle(*event);
    *event = nullptr;
  }
}
