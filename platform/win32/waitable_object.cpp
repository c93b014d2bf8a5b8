#include "platform/win32/waitable_object.h"

#include <algorithm>

#include "platform/win32/win32_error.h"

namespace win32 {

DWORD WaitableObject::wait(DWORD milliseconds) {
  std::unique_lock lock(detail::dispatcherLock());
  const ULONGLONG deadline = milliseconds == INFINITE ? kNoDeadline : clock().tickCount() + milliseconds;
  detail::ParkedThread self;
  self.deadline = deadline;
  for (;;) {
    if (isSignalled()) {
      satisfyWait();
      return WAIT_OBJECT_0;
    }
    if (deadline != kNoDeadline && clock().tickCount() >= deadline) return WAIT_TIMEOUT;
    waiters_.push_back(&self);
    detail::park(lock, self);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
  }
}

void WaitableObject::wakeWaiters() {
  for (detail::ParkedThread* thread : waiters_) detail::unpark(*thread);
}

}  // namespace win32

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  std::shared_ptr<win32::WaitableObject> object = win32::referenceObject<win32::WaitableObject>(handle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return object->wait(milliseconds);
}
