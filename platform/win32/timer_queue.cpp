/*
 * Runs one-shot callbacks on a worker thread owned by each queue. Creating a timer stores it in a
 * map sorted by due time and wakes the worker, which parks until the earliest entry is due, takes
 * it out and calls it. Deleting a queue first removes its handle, then drops the pending timers
 * and joins the worker. The map, the stop flag and the worker's deadline are used under the
 * dispatcher lock.
 */
#include "platform/win32/timer_queue.h"

#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include "platform/win32/clock.h"
#include "platform/win32/failure_injection.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/win32_error.h"

namespace win32 {
namespace {

struct Timer {
  WAITORTIMERCALLBACK callback;
  void* parameter;
};

// Shared by all queues, so timer ids differ across them; the first is 1, which keeps the handle
// made from it non-null.
std::atomic<uintptr_t> lastTimerId{0};

class TimerQueue final : public Object {
 public:
  TimerQueue() : worker_([this] { run(); }) {}
  ~TimerQueue() override { stop(); }

  bool closableByCloseHandle() const override { return false; }

  uintptr_t add(ULONGLONG due, const Timer& timer) {
    std::lock_guard lock(detail::dispatcherLock());
    const uintptr_t id = ++lastTimerId;
    // The id breaks ties: timers 3 and 4, both due at tick 500, run in that order, and neither
    // displaces the other in the map.
    timers_.emplace(std::pair(due, id), timer);
    detail::unpark(self_);  // the new timer may be due before the one the worker waits for
    return id;
  }

  bool onWorker() const { return std::this_thread::get_id() == worker_.get_id(); }

  // Drops the pending timers and joins the worker once a running callback has returned.
  void stop() {
    {
      std::lock_guard lock(detail::dispatcherLock());
      stopping_ = true;
      timers_.clear();
      detail::unpark(self_);
    }
    // Joined after the lock is released, because the worker needs it to see stopping_ and return.
    // The check lets the destructor call stop again after DeleteTimerQueue.
    if (worker_.joinable()) worker_.join();
  }

 private:
  void run() {
    std::unique_lock lock(detail::dispatcherLock());
    for (;;) {
      if (stopping_) return;
      if (!timers_.empty() && timers_.begin()->first.first <= clock().tickCount()) {
        // Copied and erased before the lock is dropped, since stop may clear the map while the
        // callback runs. The callback runs unlocked because creating a timer from inside it takes
        // the same lock in add.
        const Timer timer = timers_.begin()->second;
        timers_.erase(timers_.begin());
        lock.unlock();
        timer.callback(timer.parameter, 1);
        lock.lock();
        continue;
      }
      self_.deadline = timers_.empty() ? kNoDeadline : timers_.begin()->first.first;
      detail::park(lock, self_);
    }
  }

  // All under the dispatcher lock.
  std::map<std::pair<ULONGLONG, uintptr_t>, Timer> timers_;  // by due time, then creation
  bool stopping_ = false;
  detail::ParkedThread self_;
  std::thread worker_;  // last: starts once the rest exists
};

bool acceptQueue(const Object& object) {
  return dynamic_cast<const TimerQueue*>(&object) != nullptr;
}

}  // namespace
}  // namespace win32

HANDLE CreateTimerQueue() {
  if (win32::detail::shouldFail(win32::FailurePoint::CreateTimerQueue)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  try {
    return win32::insertObject(std::make_shared<win32::TimerQueue>());
  } catch (const std::system_error&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

BOOL CreateTimerQueueTimer(HANDLE* newTimer, HANDLE timerQueue, WAITORTIMERCALLBACK callback, void* parameter,
                           DWORD dueTime, DWORD period, ULONG) {
  if (newTimer == nullptr || callback == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (period != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  auto queue = win32::referenceObject<win32::TimerQueue>(timerQueue);
  if (!queue) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (win32::detail::shouldFail(win32::FailurePoint::CreateTimerQueueTimer)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  const uintptr_t id = queue->add(win32::clock().tickCount() + dueTime, {callback, parameter});
  *newTimer = reinterpret_cast<HANDLE>(id);
  return TRUE;
}

BOOL DeleteTimerQueue(HANDLE timerQueue) {
  auto queue = win32::referenceObject<win32::TimerQueue>(timerQueue);
  if (!queue) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // A callback that deleted its own queue would make the worker join itself. Refusing before
  // removeObject leaves the handle in place for a later call from another thread.
  if (queue->onWorker()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!win32::removeObject(timerQueue, win32::acceptQueue)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  queue->stop();
  return TRUE;
}
