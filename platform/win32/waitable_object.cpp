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

DWORD WaitableObject::waitMultiple(std::span<const std::shared_ptr<WaitableObject>> objects, bool all,
                                   DWORD milliseconds) {
  std::unique_lock lock(detail::dispatcherLock());
  const ULONGLONG deadline = milliseconds == INFINITE ? kNoDeadline : clock().tickCount() + milliseconds;
  detail::ParkedThread self;
  self.deadline = deadline;
  for (;;) {
    if (all) {
      if (std::all_of(objects.begin(), objects.end(),
                      [](const auto& object) { return object->isSignalled(); })) {
        for (const auto& object : objects) object->satisfyWait();
        return WAIT_OBJECT_0;
      }
    } else {
      for (size_t i = 0; i < objects.size(); ++i) {
        if (objects[i]->isSignalled()) {
          objects[i]->satisfyWait();
          return WAIT_OBJECT_0 + static_cast<DWORD>(i);
        }
      }
    }
    if (deadline != kNoDeadline && clock().tickCount() >= deadline) return WAIT_TIMEOUT;
    for (const auto& object : objects) object->waiters_.push_back(&self);
    detail::park(lock, self);
    for (const auto& object : objects)
      object->waiters_.erase(std::find(object->waiters_.begin(), object->waiters_.end(), &self));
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

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<win32::WaitableObject>> objects;
  for (DWORD i = 0; i < count; ++i) {
    objects.push_back(win32::referenceObject<win32::WaitableObject>(handles[i]));
    if (!objects.back()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  return win32::WaitableObject::waitMultiple(objects, waitAll != FALSE, milliseconds);
}
