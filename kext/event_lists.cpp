/*
 * Queues events in first-in first-out lists, one each for UI events, socket events and audio data,
 * for readers that block until something arrives. A producer copies its payload into a heap
 * element, appends it under the list's lock and then signals the list's semaphore. A reader takes
 * the first element under the same lock, writes the op as four little-endian bytes followed by the
 * payload, and frees the element. The locks and most semaphores are made on first use by initAll
 * and go away in freeAll; gUiEventSemaphore is neither made nor destroyed here.
 */
#include "kext/event_lists.h"

#include <cstring>

#include "kext/byte_order.h"
#include "kext/debug_log.h"
#include "kext/kext_globals.h"
#include "platform/iokit/clock.h"
#include "platform/iokit/io_memory.h"

std::atomic<uint32_t> gInited{0};
IOLock* gUiEventListLock = nullptr;
uint32_t gUiEventQueueCnt = 0;
IOLock* gSocketEventListLock = nullptr;
semaphore_t gSocketEventSemaphore = nullptr;
semaphore_t gSocketEventSpaceSemaphore = nullptr;
IOLock* gAudioDataListLock = nullptr;
semaphore_t gAudioDataSemaphore = nullptr;
std::atomic<uint32_t> gAbortIo{0};
std::atomic<uint32_t> gAbortAudioDataIo{0};

namespace {

// Header and payload share one allocation. length counts the payload alone, so a reader needs 4 +
// length bytes of room, and it must not change after creation because freeElement computes the
// allocation size from it.
struct ListElement {
  uint32_t op;
  uint32_t length;
  ListElement* next;
  uint8_t payload[];
};

struct List {
  ListElement* head = nullptr;
  ListElement* tail = nullptr;
};

List gUiEvents;      // under gUiEventListLock
List gSocketEvents;  // under gSocketEventListLock
size_t gSocketEventQueuedBytes = 0;  // SEND data in gSocketEvents
List gAudioData;     // under gAudioDataListLock

// Made during static initialization and kept by freeAll, so initAll and freeAll can serialize on
// it before the other locks exist and after they are gone.
IOLock* gInitLock = IOLockAlloc();

// Readers inside a blocking read: a wake-up gives each of them one signal, so a reader between its last
// check and its wait cannot miss it (a signal-all would only reach those already waiting).
std::atomic<int> gUiReaders{0};
std::atomic<int> gSocketEventReaders{0};
std::atomic<int> gAudioReaders{0};
std::atomic<int> gSpaceWaiters{0};

// Counts the current thread for as long as the object lives, so every return path of a blocking
// call takes it off again.
struct Inside {
  std::atomic<int>& count;
  explicit Inside(std::atomic<int>& c) : count(c) { ++count; }
  ~Inside() { --count; }
};

// The semaphore keeps signals nobody is waiting for yet. With two readers counted and one of them
// waiting, the second signal stays for the other; a surplus one only costs a reader another round
// of its loop.
void wakeReaders(semaphore_t semaphore, const std::atomic<int>& readers) {
  for (int i = readers.load(); i > 0; --i) semaphore_signal(semaphore);
}

ListElement* newElement(uint32_t op, uint32_t length) {
  auto* element = static_cast<ListElement*>(IOMalloc(sizeof(ListElement) + length));
  if (element == nullptr) return nullptr;
  element->op = op;
  element->length = length;
  element->next = nullptr;
  return element;
}

void freeElement(ListElement* element) { IOFree(element, sizeof(ListElement) + element->length); }

void append(List& list, ListElement* element) {
  if (list.tail == nullptr) {
    list.head = list.tail = element;
  } else {
    list.tail->next = element;
    list.tail = element;
  }
}

// Ownership passes to the caller. Clearing tail with the last element matters: append would
// otherwise link the next element to one that has been freed.
ListElement* takeFirst(List& list) {
  ListElement* first = list.head;
  if (first != nullptr) {
    list.head = first->next;
    if (list.head == nullptr) list.tail = nullptr;
  }
  return first;
}

void freeList(List& list) {
  while (ListElement* element = takeFirst(list)) freeElement(element);
}

// Op 24 elements are counted with their whole payload, including the four descriptor bytes: 1000
// bytes of data count as 1004.
size_t sendBytes(const ListElement* element) { return element->op == 24 ? element->length : 0; }

}  // namespace

// Skips null handles and nulls what it frees, so it can clean up after a partly failed initAll.
void releaseListObjects() {
  auto freeLock = [](IOLock*& lock) {
    if (lock != nullptr) IOLockFree(lock);
    lock = nullptr;
  };
  auto freeSemaphore = [](semaphore_t& semaphore) {
    if (semaphore != nullptr) semaphore_destroy(current_task(), semaphore);
    semaphore = nullptr;
  };
  freeLock(gUiEventListLock);
  freeLock(gSocketEventListLock);
  freeLock(gAudioDataListLock);
  freeSemaphore(gSocketEventSemaphore);
  freeSemaphore(gSocketEventSpaceSemaphore);
  freeSemaphore(gAudioDataSemaphore);
}

bool initAll() {
  IOLockLock(gInitLock);
  if (gInited.load() == 0) {
    gUiEventListLock = IOLockAlloc();
    gSocketEventListLock = IOLockAlloc();
    gAudioDataListLock = IOLockAlloc();
    // The chain stops at the first failure, leaving the later handles null. gInited is set only
    // once all six objects exist; after a failure it stays 0 and the next call tries again.
    const bool semaphores =
        semaphore_create(current_task(), &gSocketEventSemaphore, SYNC_POLICY_FIFO, 0) == KERN_SUCCESS &&
        semaphore_create(current_task(), &gSocketEventSpaceSemaphore, SYNC_POLICY_FIFO, 0) == KERN_SUCCESS &&
        semaphore_create(current_task(), &gAudioDataSemaphore, SYNC_POLICY_FIFO, 0) == KERN_SUCCESS;
    if (semaphores && gUiEventListLock != nullptr && gSocketEventListLock != nullptr && gAudioDataListLock != nullptr) {
      gInited = 1;
    } else {
      releaseListObjects();
    }
  }
  const bool ok = gInited.load() != 0;
  IOLockUnlock(gInitLock);
  return ok;
}

// The lists are emptied without their own locks, which are then destroyed, so no producer or
// reader may still be at work when this is called.
void freeAll() {
  IOLockLock(gInitLock);
  if (gInited.load() != 0) {
    freeList(gUiEvents);
    freeList(gSocketEvents);
    freeList(gAudioData);
    gUiEventQueueCnt = 0;
    gSocketEventQueuedBytes = 0;
    releaseListObjects();
    gInited = 0;
  }
  IOLockUnlock(gInitLock);
}

void addEventToUiEventList(uint32_t op, const void* payload, uint32_t length) {
  if (!initAll()) return;
  IOLockLock(gUiEventListLock);
  // One pending bus list update is enough. The queued one keeps its place and payload, and the new
  // one is dropped.
  if (op == OP_MBUS_UPDATE_BUS_LIST) {
    for (ListElement* e = gUiEvents.head; e != nullptr; e = e->next) {
      if (e->op == OP_MBUS_UPDATE_BUS_LIST) {
        IOLockUnlock(gUiEventListLock);
        return;
      }
    }
  }
  // The check and the append happen under one hold of the lock, so concurrent producers cannot
  // push the count past kUiEventQueueMax.
  if (gUiEventQueueCnt > kUiEventQueueMax - 1) {
    IOLockUnlock(gUiEventListLock);
    printd("Warning: UiEventQueue full, skip event op:%d\n", op);
    return;
  }
  ListElement* element = newElement(op, length);
  if (element == nullptr) {
    IOLockUnlock(gUiEventListLock);
    return;
  }
  if (length > 0) std::memcpy(element->payload, payload, length);
  append(gUiEvents, element);
  ++gUiEventQueueCnt;
  IOLockUnlock(gUiEventListLock);
  semaphore_signal(gUiEventSemaphore);
}

// No size limit applies here and the caller never waits for room. The element is filled before the
// lock is taken, which keeps the hold down to the append.
void addEventToSocketEventList(uint32_t op, const void* payload, uint32_t length) {
  if (!initAll()) return;
  ListElement* element = newElement(op, length);
  if (element == nullptr) return;
  if (length > 0) std::memcpy(element->payload, payload, length);
  IOLockLock(gSocketEventListLock);
  append(gSocketEvents, element);
  IOLockUnlock(gSocketEventListLock);
  semaphore_signal(gSocketEventSemaphore);
}

bool addTransferEventToSocketEventList(uint32_t op, int32_t descriptor, const void* data, uint32_t length,
                                       bool (*keepWaiting)(void*), void* context) {
  if (length == 0 || !initAll()) return false;
  // The payload is the descriptor followed by the data: 100 bytes of data make a length of 104,
  // and the reader receives 108 bytes with the op in front.
  ListElement* element = newElement(op, 4 + length);
  if (element == nullptr) return false;
  putLE32(element->payload, static_cast<uint32_t>(descriptor));
  std::memcpy(element->payload + 4, data, length);
  IOLockLock(gSocketEventListLock);
  // A helper that reads slower than the extension sends slows the sender down instead of growing the list.
  while (gSocketEventQueuedBytes >= kSocketEventQueuedBytesMax) {
    // Counted before the check, so a close that comes after the check still finds this sender to wake.
    Inside inside(gSpaceWaiters);
    // Runs with gSocketEventListLock held, so the callback must not call anything that takes that
    // lock. A null callback means a full list fails at once instead of blocking.
    if (keepWaiting == nullptr || !keepWaiting(context)) {
      IOLockUnlock(gSocketEventListLock);
      freeElement(element);
      return false;
    }
    // The reader needs this lock to make room, so it cannot be held across the wait. The total is
    // checked again afterwards, since another sender may have used the space first.
    IOLockUnlock(gSocketEventListLock);
    semaphore_wait(gSocketEventSpaceSemaphore);
    IOLockLock(gSocketEventListLock);
  }
  append(gSocketEvents, element);
  gSocketEventQueuedBytes += sendBytes(element);
  IOLockUnlock(gSocketEventListLock);
  semaphore_signal(gSocketEventSemaphore);
  return true;
}

IOReturn tethraGetEvent(uint8_t* out, uint32_t* outSize) {
  printd("tethraUserClient::tethraGetEvent\n");
  if (!initAll()) return -1;
  Inside inside(gUiReaders);
  for (int round = 1;; ++round) {
    IOLockLock(gUiEventListLock);
    const bool empty = gUiEvents.head == nullptr;
    IOLockUnlock(gUiEventListLock);
    // Waits only on an empty list, so an event taken without waiting leaves its signal behind. A
    // later call may then wake with nothing queued, which the retry below absorbs.
    if (empty && gAbortIo.load() == 0) {
      const kern_return_t status = semaphore_wait(gUiEventSemaphore);
      if (status != KERN_SUCCESS) {
        printd("tethraUserClient::tethraGetEvent wait status:%08X, return\n", status);
        return -1;
      }
    }
    if (gAbortIo.load() != 0) {
      printd("tethraUserClient::tethraGetEvent return -1\n");
      return -1;
    }
    IOLockLock(gUiEventListLock);
    ListElement* first = gUiEvents.head;
    if (first != nullptr && 4 + first->length <= *outSize) {
      takeFirst(gUiEvents);
      --gUiEventQueueCnt;
    } else if (first != nullptr) {
      // The event stays queued, so the caller can come back with a larger buffer; that call finds
      // the list filled and does not wait.
      IOLockUnlock(gUiEventListLock);
      return kIOReturnBadArgument;
    }
    IOLockUnlock(gUiEventListLock);
    if (first == nullptr) {
      printd("gUiEventHead null ? retry..\n");
      // Backs off after many fruitless rounds: round 51 sleeps 51 ms, round 52 sleeps 52 ms.
      if (round > 50) IOSleep(static_cast<unsigned>(round));
      continue;
    }
    putLE32(out, first->op);
    if (first->length > 0) std::memcpy(out + 4, first->payload, first->length);
    *outSize = 4 + first->length;
    freeElement(first);
    return kIOReturnSuccess;
  }
}

IOReturn tethraGetSocketEvent(uint8_t* out, uint32_t* outSize, bool (*stillHelper)(void*), void* context) {
  if (!initAll()) return -1;
  Inside inside(gSocketEventReaders);
  for (;;) {
    // Asked again after each wake-up, which is how a reader woken by flushSocketEvents learns that
    // it should give up.
    if (!stillHelper(context)) return -1;
    IOLockLock(gSocketEventListLock);
    ListElement* first = gSocketEvents.head;
    if (first != nullptr) {
      if (4 + first->length > *outSize) {
        IOLockUnlock(gSocketEventListLock);
        return kIOReturnBadArgument;
      }
      takeFirst(gSocketEvents);
      const size_t freed = sendBytes(first);
      gSocketEventQueuedBytes -= freed;
      IOLockUnlock(gSocketEventListLock);
      // Signalled after the unlock and only when counted bytes left the list, since other events
      // make no room for a waiting sender.
      if (freed > 0) semaphore_signal(gSocketEventSpaceSemaphore);
      putLE32(out, first->op);
      std::memcpy(out + 4, first->payload, first->length);
      *outSize = 4 + first->length;
      freeElement(first);
      return kIOReturnSuccess;
    }
    IOLockUnlock(gSocketEventListLock);
    const kern_return_t status = semaphore_wait(gSocketEventSemaphore);
    if (status != KERN_SUCCESS) {
      printd("tethraUserClient::tethraGetSocketEvent wait status:%08X, return\n", status);
      return -1;
    }
  }
}

IOReturn tethraGetAudioData(uint8_t* out, uint32_t* outSize) {
  if (!initAll()) return -1;
  Inside inside(gAudioReaders);
  for (;;) {
    // Checked before the list in each round, so an abort wins over queued data and ends a reader
    // that was woken from its wait.
    if (gAbortAudioDataIo.load() != 0) {
      printd("tethraUserClient::tethraGetAudioData return -1\n");
      return -1;
    }
    IOLockLock(gAudioDataListLock);
    ListElement* first = gAudioData.head;
    if (first != nullptr && 4 + first->length <= *outSize) takeFirst(gAudioData);
    IOLockUnlock(gAudioDataListLock);
    if (first != nullptr) {
      putLE32(out, first->op);
      std::memcpy(out + 4, first->payload, first->length);
      *outSize = 4 + first->length;
      freeElement(first);
      return kIOReturnSuccess;
    }
    if (semaphore_wait(gAudioDataSemaphore) != KERN_SUCCESS) return -1;
  }
}

// The flags are set before the readers are counted, while readers count themselves before checking
// the flags. Either the reader sees the flag or it is counted here and gets a signal; swapping the
// order could leave one asleep. Queued audio data is discarded, but UI events stay in their list.
void abortEventReaders() {
  if (!initAll()) return;
  gAbortIo = 1;
  gAbortAudioDataIo = 1;
  wakeReaders(gUiEventSemaphore, gUiReaders);
  wakeReaders(gAudioDataSemaphore, gAudioReaders);
  IOLockLock(gAudioDataListLock);
  freeList(gAudioData);
  IOLockUnlock(gAudioDataListLock);
}

// The byte total is zeroed under the same lock as the list, so senders see both change together.
// Readers wake to repeat their stillHelper check, and blocked senders wake to find room.
void flushSocketEvents() {
  if (!initAll()) return;
  IOLockLock(gSocketEventListLock);
  freeList(gSocketEvents);
  gSocketEventQueuedBytes = 0;
  IOLockUnlock(gSocketEventListLock);
  wakeReaders(gSocketEventSemaphore, gSocketEventReaders);
  wakeSocketEventSpaceWaiters();
}

void wakeSocketEventSpaceWaiters() {
  // Tests gInited instead of calling initAll, so a wake-up never creates the objects just to find
  // nobody waiting.
  if (gInited.load() != 0) wakeReaders(gSocketEventSpaceSemaphore, gSpaceWaiters);
}
