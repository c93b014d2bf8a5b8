#pragma once
/*
 * Events: CreateEventW, SetEvent, ResetEvent (waited for with WaitForSingleObject).
 *
 * Promises: a manual-reset event stays signalled until reset and releases every waiter; an auto-reset
 * event releases one waiter per signal and resets itself in that step. Other stand-ins (a device file
 * completing an OVERLAPPED) signal events through EventObject directly, holding their own reference.
 * Does not: name events (a name gives NULL with ERROR_NOT_SUPPORTED), pulse them, or use the security
 * attributes (which must be null).
 */
#include "platform/win32/waitable_object.h"
#include "platform/win32/win32_types.h"

struct SECURITY_ATTRIBUTES;

// NULL (not INVALID_HANDLE_VALUE) on failure.
HANDLE CreateEventW(SECURITY_ATTRIBUTES* attributes, BOOL manualReset, BOOL initialState, const WCHAR* name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

namespace win32 {

class EventObject final : public WaitableObject {
 public:
  EventObject(bool manualReset, bool signalled) : manualReset_(manualReset), signalled_(signalled) {}

  void set();
  void reset();

 private:
  bool isSignalled() const override { return signalled_; }
  void satisfyWait() override;

  const bool manualReset_;
  bool signalled_;  // under the dispatcher lock
};

}  // namespace win32
