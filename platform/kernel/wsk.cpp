#include "platform/kernel/wsk.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kernel/bug_check.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/errno_status.h"
#include "platform/kernel/posix_socket.h"
#include "platform/kernel/ws2def.h"

// The provider's record of one registration; guarded by the provider lock.
struct WSK_CLIENT {
  USHORT version = 0;
  ULONG captures = 0;
  ULONG sockets = 0;  // open sockets and connects still going
};

namespace {

using kernel::WskCall;
namespace posix = kernel::posix;

enum class OpKind { kConnect, kSend, kReceive, kDisconnect, kClose };

WskCall callOf(OpKind kind) {
  switch (kind) {
    case OpKind::kConnect:
      return WskCall::kSocketConnect;
    case OpKind::kSend:
      return WskCall::kSend;
    case OpKind::kReceive:
      return WskCall::kReceive;
    case OpKind::kDisconnect:
      return WskCall::kDisconnect;
    case OpKind::kClose:
      break;
  }
  return WskCall::kCloseSocket;
}

struct Socket;

// One call that takes an IRP. Lives until its IRP is completed; only the thread that takes it out of the
// provider's queues (under the lock) completes and frees it.
struct Operation {
  Operation(OpKind k, PIRP i, Socket* so = nullptr) : kind(k), irp(i), socket(so) {}

  OpKind kind;
  PIRP irp;
  Socket* socket = nullptr;
  // The buffer as pieces of a chain of MDLs; `done` counts bytes moved across all of them.
  static constexpr size_t kInlineSegments = 4;
  posix::IoSegment inlineSegments[kInlineSegments] = {};
  std::vector<posix::IoSegment> moreSegments;
  size_t segmentCount = 0;
  size_t length = 0;
  size_t done = 0;
  ULONG flags = 0;
  bool stalled = false;
  bool cancelRequested = false;
  NTSTATUS closeStatus = STATUS_SUCCESS;
  // Connects: the client they count for, the descriptor while connecting, and poll's word on it.
  WSK_CLIENT* client = nullptr;
  int fd = -1;
  bool writable = false;
  // A send or receive that the calling thread finishes itself while it waits (see claimLocked);
  // `claimantWake` wakes that thread.
  kernel::detail::BlockingWatch watch;
  bool claimed = false;
  int claimantWake = -1;
  // A receive that waits: when its wait began (steady clock), so that the poll budget can follow how
  // long the peer took; 0 for a call that has not waited.
  int64_t waitStartedNs = 0;

  posix::IoSegment* segments() { return moreSegments.empty() ? inlineSegments : moreSegments.data(); }
};

enum Direction { kSending = 0, kReceiving = 1 };

struct Socket : WSK_SOCKET {
  WSK_CLIENT* client = nullptr;
  int fd = -1;
  bool noDelay = false;
  bool aborted = false;
  // The last receive took fewer bytes than it asked for: the socket was empty then. Written by the
  // thread that holds the receiving direction busy.
  bool receiveDrained = false;
  // How long a receive that finds the socket empty polls it before it waits (see pollReceive); 0 while
  // the connection is idle. Written by the thread that holds the receiving direction busy.
  int64_t pollBudgetNs = 0;
  // A thread moves bytes of this direction outside the provider lock (its operation is in no queue);
  // the other calls of that direction wait in their queue behind it.
  bool busy[2] = {false, false};
  // System calls on fd made outside the lock; the descriptor is closed only when none is.
  int inFlight = 0;
  // The call of each direction that its calling thread watches (it holds that direction busy).
  Operation* claimed[2] = {nullptr, nullptr};
  std::deque<Operation*> receives;
  std::deque<Operation*> sends;
  std::deque<Operation*> disconnects;
  Operation* close = nullptr;
};

struct Completion {
  Operation* op;
  NTSTATUS status;
  ULONG_PTR information;
};

struct Injection {
  ULONG failCount = 0;
  NTSTATUS failStatus = STATUS_SUCCESS;
  ULONG stallCount = 0;
};

struct Remap {
  ULONG fromIp;
  USHORT fromPort;
  ULONG toIp;
  USHORT toPort;
};

constexpr size_t kCallKinds = static_cast<size_t>(WskCall::kCloseSocket) + 1;

struct State {
  // Guards everything below but the life-cycle fields. Lock order: the IRP cancel lock, then this.
  std::mutex lock;
  std::condition_variable clientsChanged;
  std::vector<Operation*> connects;
  std::vector<Socket*> sockets;
  Injection injections[kCallKinds];
  std::vector<Remap> remaps;
  std::atomic<size_t> completed[kCallKinds] = {};
  int wakeup = -1;
  bool stopping = false;

  // The I/O thread runs while at least one client is registered.
  std::mutex lifecycle;
  ULONG clients = 0;
  std::thread thread;
};

// Never destroyed: completions may still run while the process exits.
State& state() {
  static State& instance = *new State;
  return instance;
}

KEVENT& readyEvent() {
  static KEVENT& event = *[] {
    auto* e = new KEVENT;
    KeInitializeEvent(e, NotificationEvent, 1);
    return e;
  }();
  return event;
}

thread_local bool onIoThread = false;

Injection& injectionFor(State& s, WskCall call) {
  return s.injections[static_cast<size_t>(call)];
}

// Under the lock: the status an injected failure gives this call, or STATUS_SUCCESS.
NTSTATUS takeFailure(State& s, WskCall call) {
  Injection& injection = injectionFor(s, call);
  if (injection.failCount == 0) return STATUS_SUCCESS;
  --injection.failCount;
  return injection.failStatus;
}

bool takeStall(State& s, WskCall call) {
  Injection& injection = injectionFor(s, call);
  if (injection.stallCount == 0) return false;
  --injection.stallCount;
  return true;
}

// Under the lock (the descriptor may only change under it).
void wakeLocked(State& s) {
  if (s.wakeup >= 0) posix::signalWakeup(s.wakeup);
}

NTSTATUS completeNow(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Completes an operation that nothing else can reach any more. Clearing the cancel routine first waits
// out a cancel routine that may still be looking at the operation.
NTSTATUS deliver(const Completion& completion) {
  PIRP irp = completion.op->irp;
  const WskCall call = callOf(completion.op->kind);
  IoSetCancelRoutine(irp, nullptr);
  delete completion.op;
  completeNow(irp, completion.status, completion.information);
  ++state().completed[static_cast<size_t>(call)];
  return completion.status;
}

// Under the lock: the threads watching a call of the socket look at it again (a close, a reset).
void wakeClaimantsLocked(Socket& socket) {
  for (Operation* op : socket.claimed) {
    if (op != nullptr) kernel::detail::signalWakeDescriptor(op->claimantWake);
  }
}

void cancelOperation(PDEVICE_OBJECT, PIRP irp) {
  auto* op = static_cast<Operation*>(irp->Tail.Overlay.DriverContext[0]);
  State& s = state();
  std::lock_guard lock(s.lock);
  op->cancelRequested = true;
  if (op->claimed) kernel::detail::signalWakeDescriptor(op->claimantWake);
  wakeLocked(s);
}

// From here on a cancel of the IRP reaches the operation.
void armCancel(Operation* op) {
  op->irp->Tail.Overlay.DriverContext[0] = op;
  IoSetCancelRoutine(op->irp, cancelOperation);
}

// Under the lock: the I/O thread takes the operation over.
void pendLocked(State& s, Operation* op, std::deque<Operation*>& queue) {
  IoMarkIrpPending(op->irp);
  queue.push_back(op);
  wakeLocked(s);
}

// The WSK_BUF as segments: Offset into the first MDL, then Length bytes along the chain.
bool resolveBuffer(const WSK_BUF* buffer, Operation& op) {
  if (buffer == nullptr) return false;
  op.length = 0;
  op.segmentCount = 0;
  if (buffer->Length == 0) return true;
  ULONG offset = buffer->Offset;
  size_t left = buffer->Length;
  for (PMDL mdl = buffer->Mdl; left > 0; mdl = mdl->Next) {
    if (mdl == nullptr) return false;  // the chain is shorter than Length
    const ULONG count = MmGetMdlByteCount(mdl);
    if (offset > count) return false;
    auto* base = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    if (base == nullptr) return false;
    const size_t take = left < count - offset ? left : count - offset;
    if (take > 0) {
      const posix::IoSegment segment{base + offset, take};
      // Short chains (the usual one or two lists) need no allocation.
      if (op.segmentCount == Operation::kInlineSegments) {
        op.moreSegments.assign(op.inlineSegments, op.inlineSegments + Operation::kInlineSegments);
      }
      if (op.segmentCount < Operation::kInlineSegments) {
        op.inlineSegments[op.segmentCount] = segment;
      } else {
        op.moreSegments.push_back(segment);
      }
      ++op.segmentCount;
    }
    left -= take;
    offset = 0;
  }
  op.length = buffer->Length;
  return true;
}

// The segments still to move: `first` is the first, its start moved past what is done.
size_t remainingSegments(Operation& op, posix::IoSegment* first, posix::IoSegment** rest) {
  size_t skip = op.done;
  posix::IoSegment* segments = op.segments();
  size_t i = 0;
  while (i < op.segmentCount && skip >= segments[i].length) skip -= segments[i++].length;
  if (i == op.segmentCount) return 0;
  *first = {static_cast<UCHAR*>(segments[i].data) + skip, segments[i].length - skip};
  *rest = segments + i + 1;
  return op.segmentCount - i;
}

// One system call for what is left of the operation; the result as posix returns it.
long moveOnce(Operation& op, bool sending) {
  posix::IoSegment first{};
  posix::IoSegment* rest = nullptr;
  const size_t count = remainingSegments(op, &first, &rest);
  if (count == 1) {
    return sending ? posix::sendSome(op.socket->fd, first.data, first.length)
                   : posix::receiveSome(op.socket->fd, first.data, first.length);
  }
  posix::IoSegment pieces[64];
  pieces[0] = first;
  const size_t n = count < 64 ? count : 64;
  for (size_t i = 1; i < n; ++i) pieces[i] = rest[i - 1];
  return sending ? posix::sendSegments(op.socket->fd, pieces, n)
                 : posix::receiveSegments(op.socket->fd, pieces, n);
}

// The receive poll. A receive thread that finds the socket empty would sleep until the peer's bytes
// come and pay a wake-up on every message of a busy connection; it polls the socket for a short while
// first. The budget follows the peer: twice the time the last bytes took to come (at least kMinPoll),
// none once they took longer than kMaxPoll (the connection is idle: an idle connection costs nothing),
// so a burst that ends costs one poll that gives up. Bounded, on the real clock: the poll is no timed
// wait of the system's rules.
constexpr int64_t kMinPollNs = 5'000;
constexpr int64_t kMaxPollNs = 50'000;
constexpr size_t kMaxPolledPiece = 4096;

constexpr int kPollPauses = 32;  // between two looks at the socket, about a microsecond

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

std::atomic<size_t> pollsStarted{0};
std::atomic<size_t> pollsGivenUp{0};

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The bytes of a receive came `delay` after it began to look for them; `bytes` of them at once. A
// connection that brings large pieces is limited by copying, not by wake-ups: there the poll would only
// take the processor from the peer that fills the socket (measured: the bulk rows lost a quarter).
void notePeerDelay(Socket& socket, int64_t delay, size_t bytes) {
  socket.pollBudgetNs = delay > kMaxPollNs || bytes >= kMaxPolledPiece
                            ? 0
                            : std::clamp(2 * delay, kMinPollNs, kMaxPollNs);
}

bool progressReceive(Operation& op, NTSTATUS* status);

// Polls the empty socket for the receive, within the socket's budget. True when the call is over
// (bytes came, or the socket failed); false when the poll gave up and the caller is to wait.
bool pollReceive(Operation& op, NTSTATUS* status) {
  const int64_t budget = op.socket->pollBudgetNs;
  const int64_t start = steadyNanos();
  op.waitStartedNs = start;
  if (budget == 0) return false;
  pollsStarted.fetch_add(1, std::memory_order_relaxed);
  do {
    // A yield would hand a loaded processor's whole slice to another thread: the poll spins.
    for (int i = 0; i < kPollPauses; ++i) cpuRelax();
    if (progressReceive(op, status)) return true;
  } while (steadyNanos() - start < budget);
  pollsGivenUp.fetch_add(1, std::memory_order_relaxed);
  return false;
}

// Moves bytes until the operation is over (true, status set) or would block (false). Made outside the
// provider lock by the one thread that holds the direction busy.
bool progressSend(Operation& op, NTSTATUS* status) {
  while (op.done < op.length) {
    const long n = moveOnce(op, true);
    if (n == -EAGAIN) return false;
    if (n < 0) {
      *status = kernel::ntStatusFromErrno(static_cast<int>(-n));
      return true;
    }
    op.done += static_cast<size_t>(n);
  }
  *status = STATUS_SUCCESS;
  return true;
}

bool progressReceive(Operation& op, NTSTATUS* status) {
  *status = STATUS_SUCCESS;
  while (op.done < op.length) {
    const size_t wanted = op.length - op.done;
    const long n = moveOnce(op, false);
    if (n == -EAGAIN) return false;
    if (n < 0) {
      *status = kernel::ntStatusFromErrno(static_cast<int>(-n));
      return true;
    }
    if (n == 0) return true;  // the peer closed: what came so far is the result
    op.done += static_cast<size_t>(n);
    op.socket->receiveDrained = static_cast<size_t>(n) < wanted;
    if (op.waitStartedNs != 0) {
      notePeerDelay(*op.socket, steadyNanos() - op.waitStartedNs, static_cast<size_t>(n));
      op.waitStartedNs = 0;
    }
    if ((op.flags & WSK_FLAG_WAITALL) == 0) return true;
  }
  return true;
}

// Under the lock: every queued operation of the socket ends, for a close or a reset.
void abortQueued(Socket& socket, std::vector<Completion>& done) {
  for (std::deque<Operation*>* queue : {&socket.receives, &socket.sends, &socket.disconnects}) {
    for (Operation* op : *queue) {
      done.push_back({op, op->cancelRequested ? STATUS_CANCELLED : STATUS_CONNECTION_ABORTED, op->done});
    }
    queue->clear();
  }
}

Socket* newSocketLocked(State& s, WSK_CLIENT* client, int fd);

void progressConnects(State& s, std::vector<Completion>& done) {
  for (size_t i = 0; i < s.connects.size();) {
    Operation* op = s.connects[i];
    if (!op->cancelRequested && (op->stalled || !op->writable)) {
      ++i;
      continue;
    }
    NTSTATUS status = STATUS_CANCELLED;
    ULONG_PTR information = 0;
    if (!op->cancelRequested) {
      const int result = posix::connectResult(op->fd);
      if (result == 0) {
        information =
            reinterpret_cast<ULONG_PTR>(static_cast<WSK_SOCKET*>(newSocketLocked(s, op->client, op->fd)));
        status = STATUS_SUCCESS;
      } else {
        status = kernel::ntStatusFromErrno(-result);
      }
    }
    if (status != STATUS_SUCCESS) {
      if (op->fd >= 0) posix::closeDescriptor(op->fd);
      --op->client->sockets;
      s.clientsChanged.notify_all();
    }
    done.push_back({op, status, information});
    s.connects.erase(s.connects.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

void dropCancelled(std::deque<Operation*>& queue, std::vector<Completion>& done) {
  for (auto it = queue.begin(); it != queue.end();) {
    if ((*it)->cancelRequested) {
      done.push_back({*it, STATUS_CANCELLED, (*it)->done});
      it = queue.erase(it);
    } else {
      ++it;
    }
  }
}

bool settleAfterMove(State& s, Operation* op, Direction direction, bool finished, NTSTATUS* status);

// Under the lock (released around the system calls): the head of one direction's queue moves while it
// can. The head is taken out of the queue while its bytes move, so nothing else completes it.
void progressDirection(State& s, std::unique_lock<std::mutex>& lock, Socket& socket, Direction direction,
                       std::vector<Completion>& done) {
  std::deque<Operation*>& queue = direction == kSending ? socket.sends : socket.receives;
  while (!queue.empty() && !queue.front()->stalled && !socket.busy[direction] && socket.close == nullptr &&
         !socket.aborted) {
    Operation* op = queue.front();
    queue.pop_front();
    socket.busy[direction] = true;
    ++socket.inFlight;
    lock.unlock();
    NTSTATUS status = STATUS_SUCCESS;
    const bool moved = direction == kSending ? progressSend(*op, &status) : progressReceive(*op, &status);
    lock.lock();
    if (!settleAfterMove(s, op, direction, moved, &status)) return;
    done.push_back({op, status, op->done});
  }
}

void progressSocket(State& s, std::unique_lock<std::mutex>& lock, Socket& socket,
                    std::vector<Completion>& done) {
  dropCancelled(socket.receives, done);
  dropCancelled(socket.sends, done);
  dropCancelled(socket.disconnects, done);
  progressDirection(s, lock, socket, kReceiving, done);
  progressDirection(s, lock, socket, kSending, done);
  // A graceful disconnect shuts sending down once everything queued before it has gone out.
  while (!socket.disconnects.empty() && !socket.disconnects.front()->stalled && socket.sends.empty() &&
         !socket.busy[kSending]) {
    const int result = posix::shutdownSending(socket.fd);
    done.push_back(
        {socket.disconnects.front(), result == 0 ? STATUS_SUCCESS : kernel::ntStatusFromErrno(-result), 0});
    socket.disconnects.pop_front();
  }
}

// Under the lock, on the I/O thread: no call is in flight on the descriptor once the queue is empty.
void closeSocketLocked(State& s, Socket* socket, std::vector<Completion>& done) {
  abortQueued(*socket, done);
  posix::closeDescriptor(socket->fd);
  --socket->client->sockets;
  s.clientsChanged.notify_all();
  done.push_back({socket->close, socket->close->closeStatus, 0});
  delete socket;
}

void progressAll(State& s, std::unique_lock<std::mutex>& lock, std::vector<Completion>& done) {
  progressConnects(s, done);
  // By index: sockets are added while the lock is released, but only this thread removes them.
  for (size_t i = 0; i < s.sockets.size();) {
    Socket* socket = s.sockets[i];
    if (socket->close != nullptr) {
      // A thread still moving bytes on the descriptor wakes this one when it is done.
      if (socket->inFlight == 0) {
        s.sockets.erase(s.sockets.begin() + static_cast<std::ptrdiff_t>(i));
        closeSocketLocked(s, socket, done);
        continue;
      }
      ++i;
      continue;
    }
    progressSocket(s, lock, *socket, done);
    ++i;
  }
}

// Under the lock: what the I/O thread waits for. targets[i] is the connect behind entries[i], if any.
void buildPoll(State& s, std::vector<posix::PollEntry>& entries, std::vector<Operation*>& targets) {
  entries.assign(1, posix::PollEntry{s.wakeup, true, false, false});
  targets.assign(1, nullptr);
  for (Operation* op : s.connects) {
    if (op->stalled || op->fd < 0) continue;
    entries.push_back({op->fd, false, true, false});
    targets.push_back(op);
  }
  for (Socket* socket : s.sockets) {
    if (socket->close != nullptr) continue;
    const bool read =
        !socket->receives.empty() && !socket->receives.front()->stalled && !socket->busy[kReceiving];
    const bool write = !socket->sends.empty() && !socket->sends.front()->stalled && !socket->busy[kSending];
    if (!read && !write) continue;
    entries.push_back({socket->fd, read, write, false});
    targets.push_back(nullptr);
  }
}

void runIoThread(State& s) {
  onIoThread = true;
  std::vector<Completion> done;
  std::vector<posix::PollEntry> entries;
  std::vector<Operation*> targets;
  std::unique_lock lock(s.lock);
  for (;;) {
    progressAll(s, lock, done);
    const bool stop = s.stopping;
    if (!stop) buildPoll(s, entries, targets);
    lock.unlock();
    for (const Completion& completion : done) deliver(completion);
    done.clear();
    if (stop) return;
    // Only this thread closes descriptors, so none of these can be reused while it polls.
    posix::pollEntries(entries.data(), entries.size());
    lock.lock();
    if (entries[0].ready) posix::drainWakeup(s.wakeup);
    for (size_t i = 1; i < entries.size(); ++i) {
      if (entries[i].ready && targets[i] != nullptr) targets[i]->writable = true;
    }
  }
}

const WSK_PROVIDER_CONNECTION_DISPATCH& connectionDispatch();

Socket* newSocketLocked(State& s, WSK_CLIENT* client, int fd) {
  auto* socket = new Socket;
  socket->Dispatch = &connectionDispatch();
  socket->client = client;
  socket->fd = fd;
  s.sockets.push_back(socket);
  return socket;
}

void applyRemapLocked(State& s, SOCKADDR_IN& address) {
  for (const Remap& remap : s.remaps) {
    if (remap.fromIp == address.sin_addr.s_addr && remap.fromPort == address.sin_port) {
      address.sin_addr.s_addr = remap.toIp;
      address.sin_port = remap.toPort;
      return;
    }
  }
}

NTSTATUS wskSocketConnect(PWSK_CLIENT client, USHORT socketType, ULONG protocol, PSOCKADDR localAddress,
                          PSOCKADDR remoteAddress, ULONG flags, PVOID, const void* dispatch, PIRP irp) {
  if (irp == nullptr) return STATUS_INVALID_PARAMETER;
  if (client == nullptr || socketType != SOCK_STREAM || protocol != IPPROTO_TCP || remoteAddress == nullptr ||
      remoteAddress->sa_family != AF_INET ||
      (localAddress != nullptr && localAddress->sa_family != AF_INET) || flags != 0 || dispatch != nullptr) {
    return completeNow(irp, STATUS_INVALID_PARAMETER, 0);
  }
  SOCKADDR_IN local{};
  local.sin_family = AF_INET;
  if (localAddress != nullptr) std::memcpy(&local, localAddress, sizeof(local));
  SOCKADDR_IN remote;
  std::memcpy(&remote, remoteAddress, sizeof(remote));

  auto* op = new Operation(OpKind::kConnect, irp);
  op->client = client;
  armCancel(op);
  State& s = state();
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;
  {
    std::lock_guard lock(s.lock);
    const NTSTATUS injected = takeFailure(s, WskCall::kSocketConnect);
    if (IoIsCancelled(irp) || op->cancelRequested) {
      status = STATUS_CANCELLED;
    } else if (injected != STATUS_SUCCESS) {
      status = injected;
    } else if (takeStall(s, WskCall::kSocketConnect)) {
      ++client->sockets;
      op->stalled = true;
      IoMarkIrpPending(irp);
      s.connects.push_back(op);
      wakeLocked(s);
    } else {
      applyRemapLocked(s, remote);
      // Non-blocking all through, so the lock is held only for the system calls themselves.
      int fd = posix::openTcpSocket();
      int result = fd;
      if (fd >= 0) result = posix::bindIpv4(fd, local.sin_addr.s_addr, local.sin_port);
      if (result >= 0) result = posix::startConnect(fd, remote.sin_addr.s_addr, remote.sin_port);
      if (result == 0) {
        ++client->sockets;
        information = reinterpret_cast<ULONG_PTR>(static_cast<WSK_SOCKET*>(newSocketLocked(s, client, fd)));
        status = STATUS_SUCCESS;
      } else if (result == -EINPROGRESS) {
        ++client->sockets;
        op->fd = fd;
        IoMarkIrpPending(irp);
        s.connects.push_back(op);
        wakeLocked(s);
      } else {
        if (fd >= 0) posix::closeDescriptor(fd);
        status = kernel::ntStatusFromErrno(-result);
      }
    }
  }
  if (status == STATUS_PENDING) return STATUS_PENDING;  // op belongs to the I/O thread now
  return deliver({op, status, information});
}

// Under the lock, after a thread moved bytes outside it: the operation is over (true, status set) or
// goes back to the head of its queue for the I/O thread.
bool settleAfterMove(State& s, Operation* op, Direction direction, bool finished, NTSTATUS* status) {
  Socket& socket = *op->socket;
  --socket.inFlight;
  socket.busy[direction] = false;
  std::deque<Operation*>& queue = direction == kSending ? socket.sends : socket.receives;
  if (!finished) {
    if (op->cancelRequested) {
      *status = STATUS_CANCELLED;
      finished = true;
    } else if (socket.close != nullptr || socket.aborted) {
      *status = STATUS_CONNECTION_ABORTED;
      finished = true;
    } else {
      queue.push_front(op);
    }
  }
  // Calls queued behind this one, or a close waiting for the descriptor to be free, go on. The I/O
  // thread looks at them anyway before it waits again: waking itself would make it spin.
  if (!onIoThread && (!queue.empty() || socket.close != nullptr)) wakeLocked(s);
  return finished;
}

// A claimed call ends: the direction is free again for the calls queued behind it.
void unclaimLocked(Operation& op) {
  op.claimed = false;
  op.socket->claimed[op.kind == OpKind::kSend ? kSending : kReceiving] = nullptr;
}

// The claimant's descriptor (or its wake-up) is ready: moves what it can. True when the call is over and
// has been completed in this thread's context.
bool claimReady(kernel::detail::BlockingWatch& watch) {
  auto* op = static_cast<Operation*>(watch.owner);
  const bool sending = op->kind == OpKind::kSend;
  const Direction direction = sending ? kSending : kReceiving;
  State& s = state();
  NTSTATUS status = STATUS_SUCCESS;
  bool moved = false;
  {
    std::unique_lock lock(s.lock);
    if (!op->cancelRequested && op->socket->close == nullptr && !op->socket->aborted) {
      lock.unlock();
      moved = sending ? progressSend(*op, &status) : progressReceive(*op, &status);
      lock.lock();
    }
    // Not moved: settled as cancelled or aborted, or still waiting for the descriptor.
    if (!moved && !op->cancelRequested && op->socket->close == nullptr && !op->socket->aborted) return false;
    unclaimLocked(*op);
    settleAfterMove(s, op, direction, moved, &status);
  }
  deliver({op, status, op->done});
  return true;
}

// The claimant stopped waiting before its call was over: the call goes back to the head of its queue
// for the I/O thread (or ends, when it was cancelled or its socket closed meanwhile).
void claimReleased(kernel::detail::BlockingWatch& watch) {
  auto* op = static_cast<Operation*>(watch.owner);
  const Direction direction = op->kind == OpKind::kSend ? kSending : kReceiving;
  State& s = state();
  NTSTATUS status = STATUS_SUCCESS;
  bool finished = false;
  {
    std::lock_guard lock(s.lock);
    unclaimLocked(*op);
    finished = settleAfterMove(s, op, direction, false, &status);
  }
  if (finished) deliver({op, status, op->done});
}

// Under the lock, for a call whose bytes could not all move at once on its caller's thread: that thread
// keeps the direction busy and watches the descriptor itself in the wait it makes next, so the I/O
// thread need not wake up between the peer and the caller. False when the thread cannot watch (the I/O
// thread itself, a thread already watching, a manual clock): the call goes to the I/O thread.
bool claimLocked(Operation& op, bool sending) {
  if (onIoThread || op.cancelRequested) return false;
  op.watch.descriptor = op.socket->fd;
  op.watch.forWriting = sending;
  op.watch.owner = &op;
  op.watch.ready = claimReady;
  op.watch.release = claimReleased;
  if (!kernel::detail::setBlockingWatch(&op.watch)) return false;
  op.claimed = true;
  op.claimantWake = kernel::detail::threadWakeDescriptor();
  op.socket->claimed[sending ? kSending : kReceiving] = &op;
  return true;
}

// Shared by send and receive: the caller's thread moves the bytes when nothing of that direction is
// ahead of it, else the call queues behind the calls of that direction for the I/O thread. What cannot
// move at once is finished by the caller's thread in its next wait when it can watch (claimLocked), else
// by the I/O thread. The provider lock is never held across the system calls.
NTSTATUS transfer(PWSK_SOCKET wskSocket, PWSK_BUF buffer, ULONG flags, PIRP irp, OpKind kind) {
  if (irp == nullptr) return STATUS_INVALID_PARAMETER;
  auto* socket = static_cast<Socket*>(wskSocket);
  auto* op = new Operation(kind, irp, socket);
  op->flags = flags;
  if (wskSocket == nullptr || !resolveBuffer(buffer, *op)) {
    delete op;
    return completeNow(irp, STATUS_INVALID_PARAMETER, 0);
  }
  armCancel(op);
  const bool sending = kind == OpKind::kSend;
  const Direction direction = sending ? kSending : kReceiving;
  const WskCall call = sending ? WskCall::kSend : WskCall::kReceive;
  State& s = state();
  NTSTATUS status = STATUS_PENDING;
  bool moveHere = false;
  {
    std::lock_guard lock(s.lock);
    const NTSTATUS injected = takeFailure(s, call);
    std::deque<Operation*>& queue = sending ? socket->sends : socket->receives;
    if (IoIsCancelled(irp) || op->cancelRequested) {
      status = STATUS_CANCELLED;
    } else if (injected != STATUS_SUCCESS) {
      status = injected;
    } else if (socket->close != nullptr || socket->aborted) {
      status = STATUS_CONNECTION_ABORTED;
    } else {
      op->stalled = takeStall(s, call);
      if (sending && (flags & WSK_FLAG_NODELAY) != 0 && !socket->noDelay) {
        socket->noDelay = posix::setNoDelay(socket->fd) == 0;
      }
      if (!op->stalled && queue.empty() && !socket->busy[direction]) {
        socket->busy[direction] = true;
        ++socket->inFlight;
        moveHere = true;
      } else {
        pendLocked(s, op, queue);
      }
    }
  }
  if (moveHere) {
    NTSTATUS result = STATUS_SUCCESS;
    // A receive right after one that emptied the socket would most likely find nothing: it goes
    // straight to the wait, which looks at the socket first and moves the bytes once they are there.
    const bool waitFirst = !sending && socket->receiveDrained;
    bool moved = !waitFirst && (sending ? progressSend(*op, &result) : progressReceive(*op, &result));
    if (!sending) {
      if (!waitFirst && op->done != 0) {
        notePeerDelay(*socket, 0, op->done);  // bytes were there at once: the connection is busy
      } else if (!moved) {
        moved = pollReceive(*op, &result);
      }
    }
    bool finished = false;
    {
      std::lock_guard lock(s.lock);
      if (!moved) IoMarkIrpPending(irp);
      // The thread keeps the direction busy and the descriptor counted as in flight while it watches.
      if (!moved && claimLocked(*op, sending)) return STATUS_PENDING;
      finished = settleAfterMove(s, op, direction, moved, &result);
    }
    if (!finished) return STATUS_PENDING;
    if (!moved) {
      // Marked pending above: the result goes through the completion only.
      deliver({op, result, op->done});
      return STATUS_PENDING;
    }
    status = result;
  }
  if (status == STATUS_PENDING) return STATUS_PENDING;
  return deliver({op, status, op->done});
}

NTSTATUS wskSend(PWSK_SOCKET socket, PWSK_BUF buffer, ULONG flags, PIRP irp) {
  return transfer(socket, buffer, flags, irp, OpKind::kSend);
}

NTSTATUS wskReceive(PWSK_SOCKET socket, PWSK_BUF buffer, ULONG flags, PIRP irp) {
  return transfer(socket, buffer, flags, irp, OpKind::kReceive);
}

NTSTATUS wskDisconnect(PWSK_SOCKET wskSocket, PWSK_BUF buffer, ULONG flags, PIRP irp) {
  if (irp == nullptr) return STATUS_INVALID_PARAMETER;
  if (wskSocket == nullptr) return completeNow(irp, STATUS_INVALID_PARAMETER, 0);
  if (buffer != nullptr && buffer->Length != 0) return completeNow(irp, STATUS_NOT_SUPPORTED, 0);
  auto* socket = static_cast<Socket*>(wskSocket);
  State& s = state();
  if ((flags & WSK_FLAG_ABORTIVE) != 0) {
    std::vector<Completion> done;
    NTSTATUS status = STATUS_SUCCESS;
    {
      std::lock_guard lock(s.lock);
      status = takeFailure(s, WskCall::kDisconnect);
      if (status == STATUS_SUCCESS && !socket->aborted) {
        socket->aborted = true;
        const int result = posix::abortConnection(socket->fd);
        if (result != 0) status = kernel::ntStatusFromErrno(-result);
        abortQueued(*socket, done);
        wakeClaimantsLocked(*socket);
      }
    }
    for (const Completion& completion : done) deliver(completion);
    return completeNow(irp, status, 0);
  }
  auto* op = new Operation(OpKind::kDisconnect, irp, socket);
  armCancel(op);
  NTSTATUS status = STATUS_PENDING;
  {
    std::lock_guard lock(s.lock);
    const NTSTATUS injected = takeFailure(s, WskCall::kDisconnect);
    if (IoIsCancelled(irp) || op->cancelRequested) {
      status = STATUS_CANCELLED;
    } else if (injected != STATUS_SUCCESS) {
      status = injected;
    } else if (socket->close != nullptr || socket->aborted) {
      status = STATUS_CONNECTION_ABORTED;
    } else {
      op->stalled = takeStall(s, WskCall::kDisconnect);
      pendLocked(s, op, socket->disconnects);
    }
  }
  if (status == STATUS_PENDING) return STATUS_PENDING;
  return deliver({op, status, 0});
}

NTSTATUS wskCloseSocket(PWSK_SOCKET wskSocket, PIRP irp) {
  if (irp == nullptr) return STATUS_INVALID_PARAMETER;
  if (wskSocket == nullptr) return completeNow(irp, STATUS_INVALID_PARAMETER, 0);
  auto* socket = static_cast<Socket*>(wskSocket);
  auto* op = new Operation(OpKind::kClose, irp, socket);
  State& s = state();
  std::lock_guard lock(s.lock);
  if (socket->close != nullptr) kernel::bugCheck("WskCloseSocket twice on one socket");
  // An injected failure is reported, but the socket goes all the same: nothing may leak.
  op->closeStatus = takeFailure(s, WskCall::kCloseSocket);
  socket->close = op;
  IoMarkIrpPending(irp);
  wakeClaimantsLocked(*socket);
  wakeLocked(s);
  return STATUS_PENDING;
}

const WSK_PROVIDER_CONNECTION_DISPATCH& connectionDispatch() {
  static const WSK_PROVIDER_CONNECTION_DISPATCH dispatch{
      {wskCloseSocket}, wskSend, wskReceive, wskDisconnect};
  return dispatch;
}

const WSK_PROVIDER_DISPATCH kProviderDispatch{MAKE_WSK_VERSION(1, 0), 0, wskSocketConnect};

}  // namespace

NTSTATUS WskRegister(const WSK_CLIENT_NPI* clientNpi, WSK_REGISTRATION* registration) {
  if (clientNpi == nullptr || clientNpi->Dispatch == nullptr || registration == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  State& s = state();
  {
    std::lock_guard lock(s.lock);
    const NTSTATUS injected = takeFailure(s, WskCall::kRegister);
    if (injected != STATUS_SUCCESS) return injected;
  }
  std::lock_guard lifecycle(s.lifecycle);
  if (s.clients == 0) {
    const int wakeup = posix::openWakeup();
    if (wakeup < 0) return kernel::ntStatusFromErrno(-wakeup);
    {
      std::lock_guard lock(s.lock);
      s.wakeup = wakeup;
      s.stopping = false;
    }
    s.thread = std::thread([&s] { runIoThread(s); });
  }
  ++s.clients;
  auto* client = new WSK_CLIENT;
  client->version = clientNpi->Dispatch->Version;
  registration->ReservedRegistrationState = client;
  registration->ReservedRegistrationContext = nullptr;
  return STATUS_SUCCESS;
}

NTSTATUS WskCaptureProviderNPI(WSK_REGISTRATION* registration, ULONG waitTimeout,
                               WSK_PROVIDER_NPI* providerNpi) {
  if (registration == nullptr || registration->ReservedRegistrationState == nullptr ||
      providerNpi == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  auto* client = static_cast<WSK_CLIENT*>(registration->ReservedRegistrationState);
  State& s = state();
  {
    std::lock_guard lock(s.lock);
    const NTSTATUS injected = takeFailure(s, WskCall::kCaptureProviderNPI);
    if (injected != STATUS_SUCCESS) return injected;
  }
  if (client->version >> 8 != 1) return STATUS_NOINTERFACE;
  if (KeReadStateEvent(&readyEvent()) == 0) {
    if (waitTimeout == WSK_NO_WAIT) return STATUS_DEVICE_NOT_READY;
    LARGE_INTEGER timeout;
    timeout.QuadPart = -static_cast<LONGLONG>(waitTimeout) * 10'000;
    const NTSTATUS wait = KeWaitForSingleObject(&readyEvent(), Executive, KernelMode, 0,
                                                waitTimeout == WSK_INFINITE_WAIT ? nullptr : &timeout);
    if (wait != STATUS_WAIT_0) return STATUS_DEVICE_NOT_READY;
  }
  {
    std::lock_guard lock(s.lock);
    ++client->captures;
  }
  providerNpi->Client = client;
  providerNpi->Dispatch = &kProviderDispatch;
  return STATUS_SUCCESS;
}

void WskReleaseProviderNPI(WSK_REGISTRATION* registration) {
  auto* client = static_cast<WSK_CLIENT*>(registration->ReservedRegistrationState);
  State& s = state();
  std::lock_guard lock(s.lock);
  if (client == nullptr || client->captures == 0) kernel::bugCheck("WskReleaseProviderNPI without a capture");
  --client->captures;
  s.clientsChanged.notify_all();
}

void WskDeregister(WSK_REGISTRATION* registration) {
  auto* client = static_cast<WSK_CLIENT*>(registration->ReservedRegistrationState);
  if (client == nullptr) kernel::bugCheck("WskDeregister of a registration that is not registered");
  if (onIoThread) kernel::bugCheck("WskDeregister from a completion on the provider's I/O thread");
  State& s = state();
  {
    std::unique_lock lock(s.lock);
    s.clientsChanged.wait(lock, [&] { return client->captures == 0 && client->sockets == 0; });
  }
  delete client;
  registration->ReservedRegistrationState = nullptr;
  std::lock_guard lifecycle(s.lifecycle);
  if (--s.clients != 0) return;
  {
    std::lock_guard lock(s.lock);
    s.stopping = true;
    wakeLocked(s);
  }
  s.thread.join();
  std::lock_guard lock(s.lock);
  posix::closeDescriptor(s.wakeup);
  s.wakeup = -1;
  s.stopping = false;
}

namespace kernel {

void wskFailNext(WskCall call, NTSTATUS status, ULONG count) {
  State& s = state();
  std::lock_guard lock(s.lock);
  Injection& injection = injectionFor(s, call);
  injection.failCount = count;
  injection.failStatus = status;
}

void wskStallNext(WskCall call, ULONG count) {
  State& s = state();
  std::lock_guard lock(s.lock);
  injectionFor(s, call).stallCount = count;
}

void wskClearFailures() {
  State& s = state();
  std::lock_guard lock(s.lock);
  for (Injection& injection : s.injections) injection = Injection{};
}

void wskRemap(const SOCKADDR_IN& from, const SOCKADDR_IN& to) {
  State& s = state();
  std::lock_guard lock(s.lock);
  const Remap remap{from.sin_addr.s_addr, from.sin_port, to.sin_addr.s_addr, to.sin_port};
  for (Remap& existing : s.remaps) {
    if (existing.fromIp == remap.fromIp && existing.fromPort == remap.fromPort) {
      existing = remap;
      return;
    }
  }
  s.remaps.push_back(remap);
}

void wskClearRemaps() {
  State& s = state();
  std::lock_guard lock(s.lock);
  s.remaps.clear();
}

void wskSetProviderReady(bool ready) {
  if (ready) {
    KeSetEvent(&readyEvent(), 0, 0);
  } else {
    KeResetEvent(&readyEvent());
  }
}

size_t wskOpenSocketCount() {
  State& s = state();
  std::lock_guard lock(s.lock);
  return s.sockets.size();
}

size_t wskReceivePollsStarted() {
  return pollsStarted.load();
}

size_t wskReceivePollsGivenUp() {
  return pollsGivenUp.load();
}

size_t wskCompletedCalls(WskCall call) {
  return state().completed[static_cast<size_t>(call)].load();
}

SOCKADDR_IN ipv4SocketAddress(UCHAR a, UCHAR b, UCHAR c, UCHAR d, USHORT port) {
  SOCKADDR_IN address{};
  address.sin_family = AF_INET;
  const UCHAR addressBytes[4] = {a, b, c, d};
  std::memcpy(&address.sin_addr.s_addr, addressBytes, sizeof(addressBytes));
  const UCHAR portBytes[2] = {static_cast<UCHAR>(port >> 8), static_cast<UCHAR>(port & 0xFF)};
  std::memcpy(&address.sin_port, portBytes, sizeof(portBytes));
  return address;
}

ScopedWskTestState::ScopedWskTestState() {
  wskClearFailures();
  wskClearRemaps();
  wskSetProviderReady(true);
}

ScopedWskTestState::~ScopedWskTestState() {
  wskClearFailures();
  wskClearRemaps();
  wskSetProviderReady(true);
}

}  // namespace kernel
