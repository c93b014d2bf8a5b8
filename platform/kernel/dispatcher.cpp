#include "platform/kernel/dispatcher.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/kernel/bug_check.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/system_thread.h"

using kernel::detail::DispatcherType;

namespace {

// One thread inside KeWaitFor*Objects.
struct Waiter {
  KTHREAD* thread;
  PVOID* objects;
  ULONG count;
  WAIT_TYPE type;
  bool satisfied = false;
  NTSTATUS status = STATUS_TIMEOUT;
  kernel::detail::ParkedThread park;
};

// Blocked waiters in arrival order, guarded by the dispatcher lock. Signalling walks it front to back, so
// the longest waiting thread gets a synchronization event or a free mutex first.
// Never destroyed, like the other dispatcher state, so threads ending during process exit still find it.
std::vector<Waiter*>& waiters() {
  static std::vector<Waiter*>& list = *new std::vector<Waiter*>;
  return list;
}

DISPATCHER_HEADER* headerOf(PVOID object) {
  auto* header = static_cast<DISPATCHER_HEADER*>(object);
  if (header == nullptr) kernel::bugCheck("wait on a null object");
  switch (header->Type) {
    case kernel::detail::kNotificationEventObject:
    case kernel::detail::kSynchronizationEventObject:
    case kernel::detail::kMutexObject:
    case kernel::detail::kThreadObject:
      return header;
    default:
      kernel::bugCheck("wait on something that is not a dispatcher object");
  }
}

bool isSignalledFor(DISPATCHER_HEADER* header, KTHREAD* thread) {
  if (header->Type == kernel::detail::kMutexObject) {
    KTHREAD* owner = reinterpret_cast<KMUTEX*>(header)->OwnerThread;
    return owner == nullptr || owner == thread;
  }
  return header->SignalState != 0;
}

// What a satisfied wait does to the object: a synchronization event resets, a mutex is taken.
void consume(DISPATCHER_HEADER* header, KTHREAD* thread) {
  if (header->Type == kernel::detail::kSynchronizationEventObject) {
    header->SignalState = 0;
  } else if (header->Type == kernel::detail::kMutexObject) {
    auto* mutex = reinterpret_cast<KMUTEX*>(header);
    mutex->OwnerThread = thread;
    ++mutex->RecursionCount;
    header->SignalState = 1 - static_cast<LONG>(mutex->RecursionCount);
  }
}

bool trySatisfy(Waiter& waiter) {
  if (waiter.type == WaitAny) {
    for (ULONG i = 0; i < waiter.count; ++i) {
      DISPATCHER_HEADER* header = headerOf(waiter.objects[i]);
      if (isSignalledFor(header, waiter.thread)) {
        consume(header, waiter.thread);
        waiter.status = STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
        return true;
      }
    }
    return false;
  }
  for (ULONG i = 0; i < waiter.count; ++i) {
    if (!isSignalledFor(headerOf(waiter.objects[i]), waiter.thread)) return false;
  }
  for (ULONG i = 0; i < waiter.count; ++i) consume(headerOf(waiter.objects[i]), waiter.thread);
  waiter.status = STATUS_WAIT_0;
  return true;
}

// After an object became signalled: satisfy, in arrival order, every waiter that can now go. They are
// woken through `woken` once the caller has let go of the dispatcher lock.
void releaseWaiters(kernel::detail::WakeList& woken) {
  auto& list = waiters();
  for (size_t i = 0; i < list.size();) {
    Waiter* waiter = list[i];
    if (trySatisfy(*waiter)) {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
      waiter->satisfied = true;
      woken.add(waiter->park);
    } else {
      ++i;
    }
  }
}

// Interrupt time at which a wait with this time-out ends; 0 means "poll only".
LONGLONG deadlineFor(const LARGE_INTEGER* timeout) {
  if (timeout == nullptr) return kernel::kNoDeadline;
  kernel::Clock& clock = kernel::clock();
  const LONGLONG now = clock.interruptTime();
  const LONGLONG value = timeout->QuadPart;
  if (value == 0) return 0;
  // Relative times count down from now; absolute ones are measured against the system time.
  const LONGLONG span = value < 0 ? (value == INT64_MIN ? INT64_MAX : -value) : value - clock.systemTime();
  if (span <= 0) return 0;
  return span >= kernel::kNoDeadline - now ? kernel::kNoDeadline : now + span;
}

void checkWaitIrql(const LARGE_INTEGER* timeout) {
  const bool blocking = timeout == nullptr || timeout->QuadPart != 0;
  if (blocking && KeGetCurrentIrql() > APC_LEVEL) kernel::bugCheck("blocking wait above APC_LEVEL");
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) kernel::bugCheck("wait above DISPATCH_LEVEL");
}

// Blocks until the waiter is satisfied or the deadline passes; the caller holds the dispatcher lock.
void block(std::unique_lock<std::mutex>& lock, kernel::detail::ParkedThread& park, LONGLONG deadline,
           const bool& satisfied) {
  park.deadline = deadline;
  while (!satisfied) {
    if (deadline != kernel::kNoDeadline && kernel::clock().interruptTime() >= deadline) return;
    kernel::detail::park(lock, park);
  }
}

NTSTATUS waitLocked(ULONG count, PVOID objects[], WAIT_TYPE type, const LARGE_INTEGER* timeout) {
  std::unique_lock lock(kernel::detail::dispatcherLock());
  Waiter waiter{KeGetCurrentThread(), objects, count, type, false, STATUS_TIMEOUT, {}};
  if (trySatisfy(waiter)) return waiter.status;
  const LONGLONG deadline = deadlineFor(timeout);
  if (deadline == 0) return STATUS_TIMEOUT;
  waiters().push_back(&waiter);
  block(lock, waiter.park, deadline, waiter.satisfied);
  if (!waiter.satisfied) {
    auto& list = waiters();
    list.erase(std::find(list.begin(), list.end(), &waiter));
    return STATUS_TIMEOUT;
  }
  const NTSTATUS status = waiter.status;
  lock.unlock();
  // The waker may still be on its way to signal this record.
  kernel::detail::awaitWakesDelivered(waiter.park);
  return status;
}

NTSTATUS wait(ULONG count, PVOID objects[], WAIT_TYPE type, const LARGE_INTEGER* timeout) {
  checkWaitIrql(timeout);
  const NTSTATUS status = waitLocked(count, objects, type, timeout);
  // A call this wait did not finish while watching goes back to its provider's own thread.
  kernel::detail::releaseBlockingWatch();
  return status;
}

}  // namespace

void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state) {
  std::lock_guard lock(kernel::detail::dispatcherLock());
  event->Header.Type = type == SynchronizationEvent ? kernel::detail::kSynchronizationEventObject
                                                    : kernel::detail::kNotificationEventObject;
  event->Header.SignalState = state ? 1 : 0;
}

LONG KeSetEvent(KEVENT* event, KPRIORITY, BOOLEAN) {
  kernel::detail::WakeList woken;  // delivered after the lock is let go
  std::lock_guard lock(kernel::detail::dispatcherLock());
  const LONG previous = event->Header.SignalState;
  event->Header.SignalState = 1;
  releaseWaiters(woken);
  return previous;
}

LONG KeResetEvent(KEVENT* event) {
  std::lock_guard lock(kernel::detail::dispatcherLock());
  const LONG previous = event->Header.SignalState;
  event->Header.SignalState = 0;
  return previous;
}

void KeClearEvent(KEVENT* event) {
  KeResetEvent(event);
}

LONG KeReadStateEvent(KEVENT* event) {
  std::lock_guard lock(kernel::detail::dispatcherLock());
  return event->Header.SignalState;
}

void KeInitializeMutex(KMUTEX* mutex, ULONG) {
  std::lock_guard lock(kernel::detail::dispatcherLock());
  mutex->Header.Type = kernel::detail::kMutexObject;
  mutex->Header.SignalState = 1;
  mutex->OwnerThread = nullptr;
  mutex->RecursionCount = 0;
}

LONG KeReleaseMutex(KMUTEX* mutex, BOOLEAN) {
  kernel::detail::WakeList woken;  // delivered after the lock is let go
  std::lock_guard lock(kernel::detail::dispatcherLock());
  if (mutex->Header.Type != kernel::detail::kMutexObject)
    kernel::bugCheck("KeReleaseMutex on something else");
  if (mutex->OwnerThread != KeGetCurrentThread())
    kernel::bugCheck("KeReleaseMutex by a thread that does not own it");
  // The platform reports the signal state before the release: 1 - the number of holds.
  const LONG previous = 1 - static_cast<LONG>(mutex->RecursionCount);
  if (--mutex->RecursionCount == 0) {
    mutex->OwnerThread = nullptr;
    releaseWaiters(woken);
  }
  mutex->Header.SignalState = 1 - static_cast<LONG>(mutex->RecursionCount);
  return previous;
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                               const LARGE_INTEGER* timeout) {
  return wait(1, &object, WaitAny, timeout);
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType, KWAIT_REASON,
                                  KPROCESSOR_MODE, BOOLEAN, const LARGE_INTEGER* timeout,
                                  KWAIT_BLOCK* waitBlockArray) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS)
    kernel::bugCheck("KeWaitForMultipleObjects with a bad count");
  if (count > THREAD_WAIT_OBJECTS && waitBlockArray == nullptr) {
    kernel::bugCheck("KeWaitForMultipleObjects on more objects than the thread's wait blocks");
  }
  return wait(count, objects, waitType == WaitAll ? WaitAll : WaitAny, timeout);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, const LARGE_INTEGER* interval) {
  if (interval == nullptr) kernel::bugCheck("KeDelayExecutionThread without an interval");
  checkWaitIrql(interval);
  std::unique_lock lock(kernel::detail::dispatcherLock());
  const LONGLONG deadline = deadlineFor(interval);
  if (deadline == 0) return STATUS_SUCCESS;
  kernel::detail::ParkedThread park;
  const bool never = false;
  block(lock, park, deadline, never);
  lock.unlock();
  kernel::detail::releaseBlockingWatch();
  return STATUS_SUCCESS;
}

namespace kernel::detail {

void signalThreadObject(DISPATCHER_HEADER* header) {
  WakeList woken;  // delivered after the lock is let go
  std::lock_guard lock(dispatcherLock());
  header->SignalState = 1;
  releaseWaiters(woken);
}

}  // namespace kernel::detail
