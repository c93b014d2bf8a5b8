/*
 * Gives kernel code blocking socket calls whose real sockets live in a user space helper. A call
 * queues an event for the helper and, where it needs an answer, sleeps on a semaphore until a
 * report function finds the handle by its descriptor, stores the answer and signals. Stream data
 * comes the other way, pushed into a queue on the handle that the receive calls drain. Handles are
 * reference counted and linked in a list under gSocketListLock; when the helper goes, every linked
 * handle is marked failed and its waiters are woken. qv_relay_init must succeed before sockets are
 * made, and qv_relay_free comes last.
 */
#include "kext/socket_relay.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "kext/byte_order.h"
#include "kext/debug_log.h"
#include "kext/event_lists.h"
#include "platform/iokit/clock.h"
#include "platform/iokit/io_log.h"
#include "platform/iokit/io_memory.h"
#include "platform/iokit/mach_semaphore.h"

std::atomic<uint32_t> socket_helper_up{0};
// The helper's answer to the creation in progress: 0 while there is none, a positive descriptor,
// or a negated error.
std::atomic<int32_t> gTempSocket{0};
// Held through a whole creation, its wait included, so one request is out at a time and
// gTempSocket can only be the answer to that one. gSocketListLock is taken inside it, not the
// other way round.
IOLock* gSocketCreateLock = nullptr;
IOLock* gSocketListLock = nullptr;

namespace {

// One push from the helper, allocated together with its bytes, so it is freed with
// sizeof(StreamElement) + length. Status 0 with length 0 marks the end of the stream; a nonzero
// status is an error, and the bytes of such an element are not handed to the reader.
struct StreamElement {
  StreamElement* next;
  uint32_t length;
  uint32_t read;
  int32_t status;
  uint8_t data[];
};

semaphore_t gSocketCreateSemaphore = nullptr;
std::atomic<bool> gRelayStopping{false};
std::atomic<bool> gCreatePending{false};
// Threads waiting for a helper to come (or the creation's answer): each wake-up gives every one of them a
// signal, so a thread between its check and its wait is not missed.
std::atomic<int> gCreateWaiters{0};

void wakeCreateWaiters() {
  // A surplus signal does no more than cause an extra pass, since the waiters check their
  // condition again in a loop.
  for (int i = gCreateWaiters.load(); i > 0; --i) semaphore_signal(gSocketCreateSemaphore);
}

// Must be made before the awaited condition is checked; the destructor takes the count back on
// every way out of the scope.
struct CreateWaiter {
  CreateWaiter() { ++gCreateWaiters; }
  ~CreateWaiter() { --gCreateWaiters; }
};
// Goes up when a helper goes. A thread that slept through one helper's departure and the next
// one's arrival sees socket_helper_up at 1 again, and only this number tells it that its request
// is lost.
uint64_t gHelperGeneration = 0;   // under gSocketListLock
_qv_socket* gSocketList = nullptr;  // under gSocketListLock
// Attached handles up to their last release: a closed handle that a waiting thread still holds is
// counted.
size_t gLiveHandles = 0;           // under gSocketListLock

}  // namespace

// The first reference belongs to whoever receives the handle and is given back by qv_sock_close.
// Waiting calls and descriptor lookups take one of their own, so a close on another thread does
// not free the handle under them.
struct _qv_socket {
  int32_t descriptor = 0;
  semaphore_t statusSemaphore = nullptr;
  semaphore_t receiveSemaphore = nullptr;
  semaphore_t spaceSemaphore = nullptr;
  IOLock* lock = nullptr;  // every field below
  int32_t status = 0;
  bool statusAnswered = false;
  int32_t receiveStatus = 0;
  uint32_t receivedLength = 0;
  int32_t acceptedDescriptor = 0;
  int32_t acceptedValue = 0;
  bool receiveFromPending = false;
  bool receiveAnswered = false;
  uint32_t receiveFromWanted = 0;
  uint8_t receiveFromBuffer[kSocketPieceMax] = {};
  uint8_t sourceAddress[16] = {};
  StreamElement* head = nullptr;
  StreamElement* tail = nullptr;
  size_t queuedBytes = 0;
  int spaceWaiters = 0;
  bool endOfStream = false;
  int32_t streamError = 0;
  std::atomic<uint32_t> closed{0};
  std::atomic<bool> failed{false};  // its helper went
  // Kept apart from `closed`, which a shutdown sets too: a close after a shutdown still has to do
  // its work, while a second close must not release again.
  bool closeCalled = false;
  bool linked = false;               // under gSocketListLock
  _qv_socket* next = nullptr;        // under gSocketListLock
  std::atomic<int> references{1};
};

namespace {

void destroyHandle(_qv_socket* so) {
  while (StreamElement* e = so->head) {
    so->head = e->next;
    IOFree(e, sizeof(StreamElement) + e->length);
  }
  if (so->statusSemaphore != nullptr) semaphore_destroy(current_task(), so->statusSemaphore);
  if (so->receiveSemaphore != nullptr) semaphore_destroy(current_task(), so->receiveSemaphore);
  if (so->spaceSemaphore != nullptr) semaphore_destroy(current_task(), so->spaceSemaphore);
  if (so->lock != nullptr) IOLockFree(so->lock);
  so->~_qv_socket();
  IOFree(so, sizeof(_qv_socket));
}

// The handle comes back with one reference, neither linked nor counted. A half-built one goes
// straight to destroyHandle, which skips what is null; qv_sock_release would lower gLiveHandles,
// which was not raised yet.
_qv_socket* newHandle(int32_t descriptor) {
  void* memory = IOMalloc(sizeof(_qv_socket));
  if (memory == nullptr) return nullptr;
  auto* so = new (memory) _qv_socket;
  so->descriptor = descriptor;
  so->lock = IOLockAlloc();
  if (so->lock == nullptr ||
      semaphore_create(current_task(), &so->statusSemaphore, SYNC_POLICY_FIFO, 0) != KERN_SUCCESS ||
      semaphore_create(current_task(), &so->receiveSemaphore, SYNC_POLICY_FIFO, 0) != KERN_SUCCESS ||
      semaphore_create(current_task(), &so->spaceSemaphore, SYNC_POLICY_FIFO, 0) != KERN_SUCCESS) {
    destroyHandle(so);
    return nullptr;
  }
  return so;
}

// Marks the handle failed or closed and wakes whoever waits on it. Takes so->lock.
void wakeEveryWaiter(_qv_socket* so) {
  // The caller sets `closed` or `failed` before this call. A woken thread reads those flags again,
  // and with the old values it would go back to sleep.
  IOLockLock(so->lock);
  const int spaceWaiters = so->spaceWaiters;
  IOLockUnlock(so->lock);
  semaphore_signal(so->statusSemaphore);
  semaphore_signal(so->receiveSemaphore);
  for (int i = 0; i < spaceWaiters; ++i) semaphore_signal(so->spaceSemaphore);
}

// Queues a socket event for the helper of this handle's time; false when that helper is gone.
bool queueForHandle(_qv_socket* so, uint32_t op, const void* payload, uint32_t length) {
  // The check and the queueing share one hold of the lock that qv_relay_helper_gone takes to mark
  // its handles. An event is therefore either queued before the mark, and so ahead of the flush,
  // or refused.
  IOLockLock(gSocketListLock);
  const bool live = !so->failed.load() && socket_helper_up.load() != 0;
  if (live) addEventToSocketEventList(op, payload, length);
  IOLockUnlock(gSocketListLock);
  return live;
}

void putField(uint8_t* at, uint32_t value) { putLE32(at, value); }
void putAddress(uint8_t* at, uint32_t networkOrder) { std::memcpy(at, &networkOrder, 4); }
void putPort(uint8_t* at, uint16_t networkOrder) {
  // Port 80 in network order fills the four byte field as 00 50 00 00.
  std::memcpy(at, &networkOrder, 2);
  at[2] = at[3] = 0;
}

// Queues the event and waits for its status answer. `endOnClose`: a close of the handle ends the wait.
int statusOperation(_qv_socket* so, uint32_t op, const uint8_t* payload, uint32_t length, bool endOnClose) {
  if (so == nullptr) return kQvBadDescriptor;
  qv_sock_retain(so);
  IOLockLock(so->lock);
  // Cleared before the event goes out. The helper may answer before queueForHandle returns, and
  // clearing afterwards would wipe that answer and leave this thread asleep.
  so->statusAnswered = false;
  IOLockUnlock(so->lock);
  int result;
  if (so->failed.load()) {
    result = kQvHelperGone;
  } else if (endOnClose && so->closed.load() != 0) {
    result = kQvBadDescriptor;
  } else if (!queueForHandle(so, op, payload, length)) {
    result = kQvHelperGone;
  } else {
    // A signal only means "look again": it may be left over from an earlier call or come from a
    // close. The answer is looked at first, so a status that has arrived wins over a helper that
    // went or a close that came just after it.
    for (;;) {
      IOLockLock(so->lock);
      const bool answered = so->statusAnswered;
      const int32_t status = so->status;
      IOLockUnlock(so->lock);
      if (answered) {
        result = status;
        break;
      }
      if (so->failed.load()) {
        result = kQvHelperGone;
        break;
      }
      if (endOnClose && so->closed.load() != 0) {
        result = kQvBadDescriptor;
        break;
      }
      if (semaphore_wait(so->statusSemaphore) != KERN_SUCCESS) {
        result = kQvHelperGone;
        break;
      }
    }
  }
  qv_sock_release(so);
  return result;
}

bool sendMayWait(void* context) {
  auto* so = static_cast<_qv_socket*>(context);
  return so->closed.load() == 0 && !so->failed.load() && !gRelayStopping.load();
}

}  // namespace

bool qv_relay_init() {
  // Only what is missing is made, so a call after a partial failure completes the set. On false,
  // what was made stays until qv_relay_free.
  if (gSocketListLock == nullptr) gSocketListLock = IOLockAlloc();
  if (gSocketCreateLock == nullptr) gSocketCreateLock = IOLockAlloc();
  if (gSocketCreateSemaphore == nullptr &&
      semaphore_create(current_task(), &gSocketCreateSemaphore, SYNC_POLICY_FIFO, 0) != KERN_SUCCESS) {
    gSocketCreateSemaphore = nullptr;
  }
  return gSocketListLock != nullptr && gSocketCreateLock != nullptr && gSocketCreateSemaphore != nullptr;
}

void qv_relay_start() { gRelayStopping = false; }

void qv_relay_helper_up() {
  IOLockLock(gSocketListLock);
  // Raised before the wake-up, or the waiters would find it still 0 and sleep on.
  socket_helper_up = 1;
  IOLockUnlock(gSocketListLock);
  wakeCreateWaiters();
}

void qv_relay_helper_gone() {
  if (gSocketListLock == nullptr) return;
  IOLockLock(gSocketListLock);
  socket_helper_up = 0;
  ++gHelperGeneration;
  // wakeEveryWaiter takes so->lock inside gSocketListLock, which fixes the order of the two: code
  // that holds so->lock must not take gSocketListLock.
  for (_qv_socket* so = gSocketList; so != nullptr; so = so->next) {
    so->failed = true;
    wakeEveryWaiter(so);
  }
  IOLockUnlock(gSocketListLock);
  // What is still queued names sockets of the helper that went, and the next helper may use the
  // same numbers for others.
  flushSocketEvents();
  wakeCreateWaiters();
}

void qv_relay_stop() {
  // Set before the wake-up below, so a thread waiting in qv_sock_socket sees it and gives up
  // instead of waiting for another helper.
  gRelayStopping = true;
  qv_relay_helper_gone();
}

void qv_relay_free() {
  // No handle may be alive by now (see qv_relay_live_handles): the last release of one takes
  // gSocketListLock, which is freed here.
  if (gSocketCreateSemaphore != nullptr) semaphore_destroy(current_task(), gSocketCreateSemaphore);
  gSocketCreateSemaphore = nullptr;
  if (gSocketCreateLock != nullptr) IOLockFree(gSocketCreateLock);
  gSocketCreateLock = nullptr;
  if (gSocketListLock != nullptr) IOLockFree(gSocketListLock);
  gSocketListLock = nullptr;
}

size_t qv_relay_live_handles() {
  if (gSocketListLock == nullptr) return 0;
  IOLockLock(gSocketListLock);
  const size_t n = gLiveHandles;
  IOLockUnlock(gSocketListLock);
  return n;
}

void qv_sock_retain(_qv_socket* so) { ++so->references; }

void qv_sock_release(_qv_socket* so) {
  // The list holds no reference, so a handle must be unlinked before its last release, or the list
  // would keep a pointer to freed memory.
  if (--so->references == 0) {
    IOLockLock(gSocketListLock);
    --gLiveHandles;
    IOLockUnlock(gSocketListLock);
    destroyHandle(so);
  }
}

int32_t qv_sock_descriptor(const _qv_socket* so) { return so->descriptor; }
uint32_t qv_sock_accepted_value(const _qv_socket* so) { return static_cast<uint32_t>(so->acceptedValue); }

void attachToSocketList(_qv_socket* so) {
  IOLockLock(gSocketListLock);
  so->next = gSocketList;
  gSocketList = so;
  so->linked = true;
  ++gLiveHandles;
  IOLockUnlock(gSocketListLock);
}

void removeFromSocketList(_qv_socket* so) {
  IOLockLock(gSocketListLock);
  // Walks by the address of the pointer that leads to each handle, so the first entry is unlinked
  // in the same way as a later one.
  _qv_socket** link = &gSocketList;
  while (*link != nullptr && *link != so) link = &(*link)->next;
  if (*link == nullptr) {
    IOLockUnlock(gSocketListLock);
    printd("removeFromSocketList: error so:%p socket:%d not found\n", static_cast<void*>(so), so->descriptor);
    return;
  }
  *link = so->next;
  so->next = nullptr;
  so->linked = false;
  IOLockUnlock(gSocketListLock);
}

_qv_socket* findQvSocket(int32_t descriptor) {
  IOLockLock(gSocketListLock);
  _qv_socket* found = gSocketList;
  // A handle of an earlier helper's time may carry the same number; it is not this helper's socket.
  while (found != nullptr && (found->descriptor != descriptor || found->failed.load())) found = found->next;
  // Retained before the lock is dropped, since a close could otherwise free the handle between the
  // lookup and its use. The caller releases it.
  if (found != nullptr) qv_sock_retain(found);
  IOLockUnlock(gSocketListLock);
  return found;
}

int qv_sock_socket(int domain, int type, int protocol, _qv_socket** handle) {
  *handle = nullptr;
  if (gSocketListLock == nullptr || gSocketCreateLock == nullptr) return kQvHelperGone;
  {
    CreateWaiter waiting;
    AbsoluteTime start = 0;
    clock_get_uptime(&start);
    // A step is 100 ms, so 50 steps would make 5 seconds. The limit is measured on the clock and
    // not by counting waits, because a signal can end a wait early.
    const AbsoluteTime giveUp = start + static_cast<AbsoluteTime>(kHelperWaitSteps) * 100 * kMillisecondScale;
    AbsoluteTime nextNotice = start + 10ULL * kSecondScale;
    while (socket_helper_up.load() == 0) {
      AbsoluteTime now = 0;
      clock_get_uptime(&now);
      if (gRelayStopping.load() || now >= giveUp) {
        printd("qv_sock_socket: no user space helper, giving up\n");
        return kQvHelperGone;
      }
      if (now >= nextNotice) {
        printd("qv_sock_socket: wait user space helper ready...\n");
        nextNotice += 10ULL * kSecondScale;
      }
      // A helper's arrival or the extension's end wakes the wait before its 100 ms are up.
      semaphore_timedwait(gSocketCreateSemaphore, {0, 100 * 1000 * 1000});
    }
  }
  // Counted before the request is queued, so that an answer arriving at once finds a waiter to
  // signal.
  CreateWaiter waiting;
  IOLockLock(gSocketCreateLock);
  uint8_t payload[12];
  putField(payload, static_cast<uint32_t>(domain));
  putField(payload + 4, static_cast<uint32_t>(type));
  putField(payload + 8, static_cast<uint32_t>(protocol));
  // The generation is read, the helper checked and the event queued in one hold of the lock, which
  // ties the request to this generation. gTempSocket is cleared in the same hold, so an answer to
  // this request cannot be overwritten by the clearing.
  IOLockLock(gSocketListLock);
  const uint64_t generation = gHelperGeneration;
  const bool helperUp = socket_helper_up.load() != 0 && !gRelayStopping.load();
  if (helperUp) {
    gTempSocket = 0;
    gCreatePending = true;
    addEventToSocketEventList(SOCK_EVENT_SOCKET, payload, sizeof payload);
  }
  IOLockUnlock(gSocketListLock);
  int result = kQvHelperGone;
  while (helperUp) {
    IOLockLock(gSocketListLock);
    const bool same = generation == gHelperGeneration;
    const int32_t answer = gTempSocket.load();
    IOLockUnlock(gSocketListLock);
    // Tested before the answer: after a change of generation, a descriptor in gTempSocket may
    // belong to a helper that no longer exists.
    if (!same) break;
    if (answer > 0) {
      _qv_socket* so = newHandle(answer);
      if (so == nullptr) {
        // The helper made a socket nobody can use: have it closed.
        uint8_t closePayload[4];
        putField(closePayload, static_cast<uint32_t>(answer));
        addEventToSocketEventList(SOCK_EVENT_CLOSE, closePayload, sizeof closePayload);
        result = kQvHelperGone;
        break;
      }
      IOLockLock(gSocketListLock);
      // If the helper went after the answer was read, qv_relay_helper_gone could not find this
      // handle in the list, so it is marked here.
      if (generation != gHelperGeneration) so->failed = true;
      IOLockUnlock(gSocketListLock);
      attachToSocketList(so);
      *handle = so;
      result = 0;
      break;
    }
    if (answer < 0) {
      // A helper's error 13 arrives as -13 and is returned as 13.
      result = -answer;
      break;
    }
    // There is no time limit here: an answer or the helper's departure ends the wait, and both
    // signal the counted waiters.
    semaphore_wait(gSocketCreateSemaphore);
  }
  gCreatePending = false;
  gTempSocket = 0;
  IOLockUnlock(gSocketCreateLock);
  return result;
}

void report_qv_socket_created(int32_t descriptor) {
  if (gSocketListLock == nullptr || !gCreatePending.load()) return;
  IOLockLock(gSocketListLock);
  // 0 means "no answer yet" to the waiting thread, which would sleep on, so a reported 0 is turned
  // into an error. 7 stays 7 and -13 stays -13.
  gTempSocket = descriptor > 0 ? descriptor : (descriptor < 0 ? descriptor : -kQvHelperGone);
  IOLockUnlock(gSocketListLock);
  wakeCreateWaiters();
}

int qv_sock_connect(_qv_socket* so, uint32_t address, uint16_t port, uint32_t timeoutSeconds) {
  uint8_t payload[16];
  putField(payload, static_cast<uint32_t>(so->descriptor));
  putAddress(payload + 4, address);
  putPort(payload + 8, port);
  // The time limit is for the helper to apply. This side waits until the helper answers or goes,
  // or the handle is closed.
  putField(payload + 12, timeoutSeconds);
  return statusOperation(so, SOCK_EVENT_CONNECT, payload, sizeof payload, true);
}

int qv_sock_bind(_qv_socket* so, uint32_t address, uint16_t port) {
  uint8_t payload[12];
  putField(payload, static_cast<uint32_t>(so->descriptor));
  putAddress(payload + 4, address);
  putPort(payload + 8, port);
  return statusOperation(so, SOCK_EVENT_BIND, payload, sizeof payload, true);
}

int qv_sock_listen(_qv_socket* so, uint32_t backlog) {
  uint8_t payload[8];
  putField(payload, static_cast<uint32_t>(so->descriptor));
  putField(payload + 4, backlog);
  return statusOperation(so, SOCK_EVENT_LISTEN, payload, sizeof payload, true);
}

int qv_sock_setsockopt(_qv_socket* so, uint32_t level, uint32_t option, uint32_t value) {
  uint8_t payload[16];
  putField(payload, static_cast<uint32_t>(so->descriptor));
  putField(payload + 4, level);
  putField(payload + 8, option);
  putField(payload + 12, value);
  return statusOperation(so, SOCK_EVENT_SETSOCKOPT, payload, sizeof payload, true);
}

int qv_sock_accept(_qv_socket* so, _qv_socket** accepted) {
  *accepted = nullptr;
  uint8_t payload[4];
  putField(payload, static_cast<uint32_t>(so->descriptor));
  const int status = statusOperation(so, SOCK_EVENT_ACCEPT, payload, sizeof payload, true);
  if (status != 0) return status;
  // report_qv_accept stores the status and the accepted socket in one hold of this lock, so the
  // descriptor read here belongs to the status just returned.
  IOLockLock(so->lock);
  const int32_t descriptor = so->acceptedDescriptor;
  const int32_t value = so->acceptedValue;
  IOLockUnlock(so->lock);
  _qv_socket* created = newHandle(descriptor);
  if (created == nullptr) {
    uint8_t closePayload[4];
    putField(closePayload, static_cast<uint32_t>(descriptor));
    queueForHandle(so, SOCK_EVENT_CLOSE, closePayload, sizeof closePayload);
    return kQvHelperGone;
  }
  created->acceptedDescriptor = descriptor;
  created->acceptedValue = value;
  // A socket accepted by a helper that has gone since is as dead as its listener, and the new
  // handle was not in the list to be marked.
  created->failed = so->failed.load();
  attachToSocketList(created);
  *accepted = created;
  return 0;
}

int qv_sock_send(_qv_socket* so, const void* data, size_t length, int, size_t* sent) {
  *sent = 0;
  qv_sock_retain(so);
  const auto* bytes = static_cast<const uint8_t*>(data);
  int result = 0;
  while (result == 0 && *sent < length) {
    IOLockLock(so->lock);
    const bool broken = so->streamError != 0;
    IOLockUnlock(so->lock);
    if (so->closed.load() != 0 || so->failed.load() || broken || socket_helper_up.load() == 0) {
      result = -1;
      break;
    }
    // Data longer than kSocketPieceMax goes out as several events; two and a half pieces make
    // three. *sent counts bytes queued for the helper, not bytes delivered, and after -1 it tells
    // how far the queueing got. No status answer is awaited.
    const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(length - *sent, kSocketPieceMax));
    if (!addTransferEventToSocketEventList(SOCK_EVENT_SEND, so->descriptor, bytes + *sent, piece, sendMayWait, so)) {
      result = -1;
      break;
    }
    *sent += piece;
  }
  qv_sock_release(so);
  return result;
}

int qv_sock_receive(_qv_socket* so, void* buffer, size_t length, int flags, size_t* received) {
  return qv_sock_receive_until(so, buffer, length, flags, received, iokit::kNoDeadline);
}

int qv_sock_receive_until(_qv_socket* so, void* buffer, size_t length, int, size_t* received,
                          AbsoluteTime deadline) {
  *received = 0;
  qv_sock_retain(so);
  int result = -1;
  for (;;) {
    // The queue is looked at before the end mark, `closed`, `failed` and the deadline. Data that
    // arrived before a close can thus still be read, and a deadline already past still takes what
    // is there. Once the queue is empty, an ended stream answers 0 with nothing received.
    IOLockLock(so->lock);
    StreamElement* e = so->head;
    if (e != nullptr) {
      const bool whole = e->status != 0 || e->length == 0;
      size_t n = 0;
      if (!whole) {
        // One call never joins two elements. An element of 10 bytes read with a length of 4 gives
        // 4, 4 and 2, and the third read frees it.
        n = std::min<size_t>(length, e->length - e->read);
        std::memcpy(buffer, e->data + e->read, n);
        e->read += static_cast<uint32_t>(n);
        so->queuedBytes -= n;
      }
      const bool done = whole || e->read == e->length;
      if (done) {
        so->head = e->next;
        if (so->head == nullptr) so->tail = nullptr;
        // Nothing is left to subtract for data read to its end; a failed element that carried 20
        // bytes takes those 20 off here.
        so->queuedBytes -= e->length - e->read;
        if (e->status != 0) so->streamError = e->status;
        if (e->status == 0 && e->length == 0) so->endOfStream = true;
      }
      const int spaceWaiters = so->spaceWaiters;
      IOLockUnlock(so->lock);
      for (int i = 0; i < spaceWaiters; ++i) semaphore_signal(so->spaceSemaphore);
      if (e->status != 0) {
        printd("qv_sock_receive status:%d datalen:%d\n", e->status, e->length);
        result = -1;
      } else {
        *received = n;
        result = 0;
      }
      if (done) IOFree(e, sizeof(StreamElement) + e->length);
      break;
    }
    const bool end = so->endOfStream;
    IOLockUnlock(so->lock);
    if (end) {
      result = 0;
      break;
    }
    if (so->closed.load() != 0 || so->failed.load()) break;
    if (deadline == iokit::kNoDeadline) {
      if (semaphore_wait(so->receiveSemaphore) != KERN_SUCCESS) break;
      continue;
    }
    AbsoluteTime now = 0;
    clock_get_uptime(&now);
    if (now >= deadline) {
      result = kQvTimedOut;
      break;
    }
    const uint64_t left = deadline - now;
    // With 2.5 seconds left the wait is {2, 500000000}. A timeout goes round the loop again, so
    // the queue is checked once more before kQvTimedOut is returned.
    const kern_return_t waited = semaphore_timedwait(
        so->receiveSemaphore, {static_cast<unsigned>(left / kSecondScale), static_cast<int>(left % kSecondScale)});
    if (waited != KERN_SUCCESS && waited != KERN_OPERATION_TIMED_OUT) break;
  }
  qv_sock_release(so);
  return result;
}

int qv_sock_receive_from(_qv_socket* so, void* buffer, size_t length, uint8_t source[16], int, size_t* total) {
  *total = 0;
  if (length == 0) return 0;
  qv_sock_retain(so);
  // Bounded by both the caller's buffer and receiveFromBuffer. The report cuts its data to this
  // number, so neither copy can run over.
  const uint32_t wanted = static_cast<uint32_t>(std::min<size_t>(length, kSocketPieceMax));
  IOLockLock(so->lock);
  // Set before the event is queued, because report_qv_sock_recv drops an answer that finds no
  // receive pending.
  so->receiveFromPending = true;
  so->receiveAnswered = false;
  so->receiveFromWanted = wanted;
  IOLockUnlock(so->lock);
  uint8_t payload[8];
  putField(payload, static_cast<uint32_t>(so->descriptor));
  putField(payload + 4, wanted);
  int result;
  if (so->closed.load() != 0) {
    result = kQvBadDescriptor;
  } else if (!queueForHandle(so, SOCK_EVENT_RECEIVE_FROM, payload, sizeof payload)) {
    result = kQvHelperGone;
  } else {
    for (;;) {
      IOLockLock(so->lock);
      if (so->receiveAnswered) {
        result = so->receiveStatus;
        if (result == 0) {
          std::memcpy(buffer, so->receiveFromBuffer, so->receivedLength);
          std::memcpy(source, so->sourceAddress, 16);
          *total = so->receivedLength;
        }
        IOLockUnlock(so->lock);
        break;
      }
      IOLockUnlock(so->lock);
      if (so->failed.load()) {
        result = kQvHelperGone;
        break;
      }
      if (so->closed.load() != 0) {
        result = kQvBadDescriptor;
        break;
      }
      if (semaphore_wait(so->receiveSemaphore) != KERN_SUCCESS) {
        result = kQvHelperGone;
        break;
      }
    }
  }
  IOLockLock(so->lock);
  so->receiveFromPending = false;
  IOLockUnlock(so->lock);
  qv_sock_release(so);
  return result;
}

int qv_sock_shutdown(_qv_socket* so, int how) {
  // Ends the waits of other threads and makes later sends fail. The handle stays in the list,
  // where the helper's answer to the shutdown must find it, and still needs a qv_sock_close.
  so->closed = 1;
  wakeEveryWaiter(so);
  printd("%s %d\n", "qv_sock_shutdown", 426);
  uint8_t payload[8];
  putField(payload, static_cast<uint32_t>(so->descriptor));
  putField(payload + 4, static_cast<uint32_t>(how));
  // `closed` is set already, so with endOnClose true this would return without queueing the event.
  // The helper's status is not passed on.
  statusOperation(so, SOCK_EVENT_SHUTDOWN, payload, sizeof payload, false);
  return 0;
}

void qv_sock_close(_qv_socket* so) {
  if (so == nullptr) return;
  IOLockLock(so->lock);
  const bool again = so->closeCalled;
  so->closeCalled = true;
  IOLockUnlock(so->lock);
  if (again) return;
  printd("qv_sock_close %d\n", so->descriptor);
  so->closed = 1;
  wakeEveryWaiter(so);
  wakeSocketEventSpaceWaiters();
  uint8_t payload[4];
  putField(payload, static_cast<uint32_t>(so->descriptor));
  // The event is queued while this thread still holds its reference. Once the handle is unlinked,
  // reports for its number no longer reach it. The release may free it, so the caller must not use
  // it after this call.
  queueForHandle(so, SOCK_EVENT_CLOSE, payload, sizeof payload);
  removeFromSocketList(so);
  qv_sock_release(so);
}

void report_qv_sock_status(int32_t descriptor, int32_t status) {
  _qv_socket* so = findQvSocket(descriptor);
  if (so == nullptr) {
    IOLog("TE:report_qv_sock_status: err socket %d not found\n", descriptor);
    return;
  }
  IOLockLock(so->lock);
  // The status and its flag change in one hold, so the waiter cannot see the flag with an older
  // status.
  so->status = status;
  so->statusAnswered = true;
  IOLockUnlock(so->lock);
  semaphore_signal(so->statusSemaphore);
  qv_sock_release(so);
}

void report_qv_accept(int32_t descriptor, int32_t status, int32_t acceptedDescriptor, int32_t acceptedValue) {
  printd("report_qv_accept\n");
  _qv_socket* so = findQvSocket(descriptor);
  if (so == nullptr) {
    IOLog("TE:report_qv_sock_status: err socket %d not found\n", descriptor);
    return;
  }
  IOLockLock(so->lock);
  so->status = status;
  so->acceptedDescriptor = acceptedDescriptor;
  so->acceptedValue = acceptedValue;
  so->statusAnswered = true;
  IOLockUnlock(so->lock);
  semaphore_signal(so->statusSemaphore);
  qv_sock_release(so);
}

void report_qv_sock_recv(int32_t descriptor, int32_t status, const uint8_t* data, uint32_t length, uint32_t kind,
                         const uint8_t source[16]) {
  _qv_socket* so = findQvSocket(descriptor);
  if (so == nullptr) {
    IOLog("TE:report_qv_sock_recv err: socket:%d not found\n", descriptor);
    return;
  }
  if (kind != 0) {
    IOLockLock(so->lock);
    // Only the first answer to a pending receive is kept; a second or a late one is dropped,
    // though the signal is still sent.
    if (so->receiveFromPending && !so->receiveAnswered) {
      std::memcpy(so->sourceAddress, source, 16);
      so->receivedLength = std::min(length, so->receiveFromWanted);
      if (so->receivedLength > 0) std::memcpy(so->receiveFromBuffer, data, so->receivedLength);
      so->receiveStatus = status;
      so->receiveAnswered = true;
    }
    IOLockUnlock(so->lock);
    semaphore_signal(so->receiveSemaphore);
    qv_sock_release(so);
    return;
  }
  auto* element = static_cast<StreamElement*>(IOMalloc(sizeof(StreamElement) + length));
  if (element == nullptr) {
    // Losing stream data silently would corrupt the stream: end it with an error instead.
    IOLockLock(so->lock);
    so->streamError = 12;  // ENOMEM
    IOLockUnlock(so->lock);
    semaphore_signal(so->receiveSemaphore);
    qv_sock_release(so);
    return;
  }
  element->next = nullptr;
  element->length = length;
  element->read = 0;
  element->status = status;
  if (length > 0) std::memcpy(element->data, data, length);
  // kStreamQueueMax is compared before the push is added, so the queue may pass it by one push:
  // with a limit of 100, a push of 50 onto 99 bytes is taken and leaves 149.
  IOLockLock(so->lock);
  // A reader slower than the helper's pushes slows the helper down (its call waits here).
  while (so->queuedBytes >= kStreamQueueMax && so->closed.load() == 0 && !so->failed.load()) {
    // Counted before the lock is dropped, so a reader or a close that comes next knows to signal;
    // the semaphore keeps a signal sent before the wait begins.
    ++so->spaceWaiters;
    IOLockUnlock(so->lock);
    semaphore_wait(so->spaceSemaphore);
    IOLockLock(so->lock);
    --so->spaceWaiters;
  }
  // Read again because the wait may have ended through a close or a failure; the element is then
  // freed here, as no reader will take it.
  const bool keep = so->closed.load() == 0 && !so->failed.load();
  if (keep) {
    if (so->tail == nullptr) {
      so->head = so->tail = element;
    } else {
      so->tail->next = element;
      so->tail = element;
    }
    so->queuedBytes += length;
  }
  IOLockUnlock(so->lock);
  if (keep) {
    semaphore_signal(so->receiveSemaphore);
  } else {
    IOFree(element, sizeof(StreamElement) + length);
  }
  qv_sock_release(so);
}

bool parseSocketRecvRecord(const uint8_t* bytes, size_t size, SocketRecvRecord* record) {
  if (size < kSocketRecvHeaderSize || size > kSocketRecvRecordMax) return false;
  const uint32_t length = getLE32(bytes + 8);
  // The length is bounded before it is added to the header size, and the sum must match exactly:
  // with a header of 32 bytes, a record of 42 has to state 10.
  if (length > kSocketRecvRecordMax - kSocketRecvHeaderSize || size != kSocketRecvHeaderSize + length) return false;
  record->descriptor = static_cast<int32_t>(getLE32(bytes));
  record->status = static_cast<int32_t>(getLE32(bytes + 4));
  record->length = length;
  record->kind = getLE32(bytes + 12);
  // Both pointers lead into `bytes`, so the record is good only as long as the caller's buffer.
  record->source = bytes + 16;
  record->data = bytes + kSocketRecvHeaderSize;
  return true;
}
