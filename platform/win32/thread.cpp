/*
 * Runs each routine on a detached std::thread that shares a ThreadObject with the returned handle.
 * The routine's return value goes into that object, which wakes its waiters and from then on
 * answers GetExitCodeThread. Exit state and sleeping both use the dispatcher lock, while thread
 * ids come from one atomic counter.
 */
#include "platform/win32/thread.h"

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/win32/failure_injection.h"
#include "platform/win32/waitable_object.h"
#include "platform/win32/win32_error.h"

namespace win32 {
namespace {

std::atomic<DWORD> lastThreadId{0};
thread_local DWORD currentThreadId = 0;

DWORD newThreadId() {
  return lastThreadId.fetch_add(1) + 1;
}

class ThreadObject final : public WaitableObject {
 public:
  void finish(DWORD exitCode) {
    // The code and the flag change under one lock before the waiters wake, so a woken thread finds
    // the final exit code.
    std::lock_guard lock(detail::dispatcherLock());
    exitCode_ = exitCode;
    finished_ = true;
    wakeWaiters();
  }

  DWORD exitCode() const {
    std::lock_guard lock(detail::dispatcherLock());
    return finished_ ? exitCode_ : STILL_ACTIVE;
  }

 private:
  bool isSignalled() const override { return finished_; }

  bool finished_ = false;  // under the dispatcher lock
  DWORD exitCode_ = 0;
};

}  // namespace
}  // namespace win32

HANDLE CreateThread(SECURITY_ATTRIBUTES* attributes, size_t, LPTHREAD_START_ROUTINE routine, void* parameter,
                    DWORD flags, DWORD* threadId) {
  if (attributes != nullptr || routine == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (flags != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (win32::detail::shouldFail(win32::FailurePoint::CreateThread)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto object = std::make_shared<win32::ThreadObject>();
  const DWORD id = win32::newThreadId();
  try {
    // Detached: the handle, not a std::thread, is what joins it, and the object may outlive its handle.
    std::thread([object, routine, parameter, id] {
      // Set before the routine runs, so GetCurrentThreadId inside it gives the same id that
      // CreateThread reports.
      win32::currentThreadId = id;
      object->finish(routine(parameter));
    }).detach();
  } catch (const std::system_error&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (threadId != nullptr) *threadId = id;
  return win32::insertObject(std::move(object));
}

BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode) {
  auto object = win32::referenceObject<win32::ThreadObject>(thread);
  if (!object || exitCode == nullptr) {
    SetLastError(object ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *exitCode = object->exitCode();
  return TRUE;
}

DWORD GetCurrentThreadId() {
  // Threads not started by CreateThread get their id on their first call here; 0 marks a thread
  // without one, as the counter hands out 1 first.
  if (win32::currentThreadId == 0) win32::currentThreadId = win32::newThreadId();
  return win32::currentThreadId;
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  std::unique_lock lock(win32::detail::dispatcherLock());
  win32::detail::ParkedThread self;
  // At tick 1000, Sleep(50) gives the deadline 1050. The loop reads the clock again after each
  // park, so waking early only parks the thread once more.
  self.deadline = milliseconds == INFINITE ? win32::kNoDeadline : win32::clock().tickCount() + milliseconds;
  while (self.deadline == win32::kNoDeadline || win32::clock().tickCount() < self.deadline)
    win32::detail::park(lock, self);
}
