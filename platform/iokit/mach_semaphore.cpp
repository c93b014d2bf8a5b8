/*
 * Builds counting semaphores on the dispatcher's lock and its park call. A wait takes a kept count
 * at once, or queues a record from its own stack and parks. Signal, signal_all and destroy mark
 * such records and wake them, and the waiter reads from its marks how the wait ended. The count is
 * above 0 only while the queue is empty. Whoever leaves a destroyed semaphore last frees it.
 */
#include "platform/iokit/mach_semaphore.h"

#include <algorithm>
#include <deque>

#include "platform/iokit/clock.h"
#include "platform/iokit/io_memory.h"

namespace {

struct Waiter {
  iokit::detail::Parked parked;
  bool granted = false;
  bool terminated = false;
};

}  // namespace

// Every field is guarded by the dispatcher lock.
struct semaphore {
  int count = 0;
  std::deque<Waiter*> waiters;
  // Also counts waiters already woken and off the queue but not yet returned, so it can exceed
  // waiters.size().
  int users = 0;  // waiters inside a wait call
  bool destroyed = false;
};

namespace {

kern_return_t waitUntil(semaphore_t sem, AbsoluteTime deadline) {
  if (sem == nullptr) return KERN_INVALID_ARGUMENT;
  std::unique_lock lock(iokit::detail::dispatcherLock());
  if (sem->destroyed) return KERN_TERMINATED;
  if (sem->count > 0 && sem->waiters.empty()) {
    --sem->count;
    return KERN_SUCCESS;
  }
  Waiter waiter;
  waiter.parked.deadline = deadline;
  sem->waiters.push_back(&waiter);
  ++sem->users;
  // The marks are tested before the clock, so a grant that arrives together with the deadline
  // still counts as success, and a wake without a mark parks again while time is left.
  while (!waiter.granted && !waiter.terminated && iokit::clock().uptime() < deadline) {
    iokit::detail::park(lock, waiter.parked);
  }
  kern_return_t result = KERN_SUCCESS;
  if (!waiter.granted) {
    result = waiter.terminated ? KERN_TERMINATED : KERN_OPERATION_TIMED_OUT;
    // A timed-out waiter is still queued and must leave before its stack record goes; a terminated
    // one was already cleared from the queue.
    auto it = std::find(sem->waiters.begin(), sem->waiters.end(), &waiter);
    if (it != sem->waiters.end()) sem->waiters.erase(it);
  }
  if (--sem->users == 0 && sem->destroyed) {
    lock.unlock();
    delete sem;
  }
  return result;
}

}  // namespace

task_t current_task() {
  static task kernelTask{0, 0};
  return &kernelTask;
}

kern_return_t semaphore_create(task_t, semaphore_t* result, int, int value) {
  if (result == nullptr || value < 0) return KERN_INVALID_ARGUMENT;
  if (iokit::detail::allocationShouldFail()) return KERN_RESOURCE_SHORTAGE;
  *result = new semaphore;
  (*result)->count = value;
  return KERN_SUCCESS;
}

kern_return_t semaphore_destroy(task_t, semaphore_t sem) {
  if (sem == nullptr) return KERN_INVALID_ARGUMENT;
  std::unique_lock lock(iokit::detail::dispatcherLock());
  if (sem->destroyed) return KERN_INVALID_ARGUMENT;
  sem->destroyed = true;
  for (Waiter* waiter : sem->waiters) {
    waiter->terminated = true;
    waiter->parked.wake.notify_all();
  }
  sem->waiters.clear();
  if (sem->users == 0) {
    lock.unlock();
    delete sem;
  }
  return KERN_SUCCESS;
}

kern_return_t semaphore_signal(semaphore_t sem) {
  if (sem == nullptr) return KERN_INVALID_ARGUMENT;
  std::lock_guard lock(iokit::detail::dispatcherLock());
  if (sem->destroyed) return KERN_TERMINATED;
  if (sem->waiters.empty()) {
    ++sem->count;
    return KERN_SUCCESS;
  }
  Waiter* first = sem->waiters.front();
  sem->waiters.pop_front();
  // The count stays as it is: the signal goes straight to this waiter, so a later wait cannot take
  // it first.
  first->granted = true;
  first->parked.wake.notify_all();
  return KERN_SUCCESS;
}

kern_return_t semaphore_signal_all(semaphore_t sem) {
  if (sem == nullptr) return KERN_INVALID_ARGUMENT;
  std::lock_guard lock(iokit::detail::dispatcherLock());
  if (sem->destroyed) return KERN_TERMINATED;
  for (Waiter* waiter : sem->waiters) {
    waiter->granted = true;
    waiter->parked.wake.notify_all();
  }
  sem->waiters.clear();
  sem->count = 0;
  return KERN_SUCCESS;
}

kern_return_t semaphore_wait(semaphore_t sem) { return waitUntil(sem, iokit::kNoDeadline); }

kern_return_t semaphore_timedwait(semaphore_t sem, mach_timespec_t waitTime) {
  // A tv_nsec of 1000000000 is refused; a zero interval takes a kept count or times out without
  // parking.
  if (waitTime.tv_nsec < 0 || waitTime.tv_nsec >= 1000000000) return KERN_INVALID_ARGUMENT;
  const AbsoluteTime interval = static_cast<AbsoluteTime>(waitTime.tv_sec) * kSecondScale +
                                static_cast<AbsoluteTime>(waitTime.tv_nsec);
  return waitUntil(sem, iokit::clock().uptime() + interval);
}

namespace iokit {

size_t semaphoreWaiters(semaphore_t sem) {
  if (sem == nullptr) return 0;
  std::lock_guard lock(detail::dispatcherLock());
  return sem->waiters.size();
}

}  // namespace iokit
