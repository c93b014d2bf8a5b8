#include "platform/win32/event.h"

#include "platform/win32/win32_error.h"

namespace win32 {

void EventObject::set() {
  std::lock_guard lock(detail::dispatcherLock());
  signalled_ = true;
  wakeWaiters();
}

void EventObject::reset() {
  std::lock_guard lock(detail::dispatcherLock());
  signalled_ = false;
}

void EventObject::satisfyWait() {
  if (!manualReset_) signalled_ = false;
}

}  // namespace win32

HANDLE CreateEventW(SECURITY_ATTRIBUTES* attributes, BOOL manualReset, BOOL initialState, const WCHAR* name) {
  if (attributes != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (name != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  return win32::insertObject(
      std::make_shared<win32::EventObject>(manualReset != FALSE, initialState != FALSE));
}

BOOL SetEvent(HANDLE event) {
  auto object = win32::referenceObject<win32::EventObject>(event);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  object->set();
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  auto object = win32::referenceObject<win32::EventObject>(event);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  object->reset();
  return TRUE;
}
