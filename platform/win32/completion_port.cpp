#include "platform/win32/completion_port.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <vector>

#include "platform/win32/clock.h"
#include "platform/win32/failure_injection.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/waitable_object.h"
#include "platform/win32/win32_error.h"

namespace win32 {
namespace {

struct Packet {
  DWORD bytes;
  ULONG_PTR key;
  OVERLAPPED* overlapped;
};

class CompletionPort final : public Object {
 public:
  bool post(const Packet& packet) {
    std::lock_guard lock(detail::dispatcherLock());
    if (closed_) return false;
    packets_.push_back(packet);
    if (!waiters_.empty()) detail::unpark(*waiters_.front());
    return true;
  }

  // ERROR_SUCCESS with a packet, else why not.
  DWORD take(Packet& packet, DWORD milliseconds) {
    std::unique_lock lock(detail::dispatcherLock());
    const ULONGLONG deadline = milliseconds == INFINITE ? kNoDeadline : clock().tickCount() + milliseconds;
    detail::ParkedThread self;
    self.deadline = deadline;
    for (;;) {
      if (closed_) return ERROR_ABANDONED_WAIT_0;
      if (!packets_.empty()) {
        packet = packets_.front();
        packets_.pop_front();
        // Another waiter may have been woken for a packet this one took: pass the wake on.
        if (!packets_.empty() && !waiters_.empty()) detail::unpark(*waiters_.front());
        return ERROR_SUCCESS;
      }
      if (deadline != kNoDeadline && clock().tickCount() >= deadline) return WAIT_TIMEOUT;
      waiters_.push_back(&self);
      detail::park(lock, self);
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
    }
  }

  void closed() override {
    std::lock_guard lock(detail::dispatcherLock());
    closed_ = true;
    packets_.clear();
    for (detail::ParkedThread* waiter : waiters_) detail::unpark(*waiter);
  }

 private:
  // All under the dispatcher lock.
  bool closed_ = false;
  std::deque<Packet> packets_;
  std::vector<detail::ParkedThread*> waiters_;
};

}  // namespace
}  // namespace win32

HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existingPort, ULONG_PTR, DWORD) {
  if (file != INVALID_HANDLE_VALUE || existingPort != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (win32::detail::shouldFail(win32::FailurePoint::CreateIoCompletionPort)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return win32::insertObject(std::make_shared<win32::CompletionPort>());
}

BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key, OVERLAPPED* overlapped) {
  auto object = win32::referenceObject<win32::CompletionPort>(port);
  if (!object || !object->post({bytes, key, overlapped})) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL GetQueuedCompletionStatus(HANDLE port, DWORD* bytes, ULONG_PTR* key, OVERLAPPED** overlapped,
                               DWORD milliseconds) {
  if (bytes == nullptr || key == nullptr || overlapped == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *overlapped = nullptr;
  auto object = win32::referenceObject<win32::CompletionPort>(port);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  win32::Packet packet{};
  if (const DWORD error = object->take(packet, milliseconds); error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  *bytes = packet.bytes;
  *key = packet.key;
  *overlapped = packet.overlapped;
  return TRUE;
}
