#pragma once
/*
 * Objects a thread can wait for, and WaitForSingleObject.
 *
 * Promises: a wait returns WAIT_OBJECT_0 once the object is signalled for the caller, and then satisfies
 * it (an auto-reset event resets in the same step, so it releases one waiter per signal); WAIT_TIMEOUT
 * when the time-out ran out first (0 only polls; INFINITE never runs out); WAIT_FAILED with
 * ERROR_INVALID_HANDLE for a handle that names nothing waitable. Time-outs run on the Win32 clock
 * (clock.h), so a manual clock makes them deterministic. Closing the handle during a wait does not end it.
 * WaitForMultipleObjects waits for up to MAXIMUM_WAIT_OBJECTS handles at once: with waitAll FALSE it
 * returns WAIT_OBJECT_0 + the lowest index signalled at that moment and satisfies that object only (an
 * auto-reset event further up stays set); with waitAll TRUE it returns WAIT_OBJECT_0 once all are
 * signalled together and satisfies them all in one step. A bad handle anywhere fails the whole call.
 * Does not: alert or deliver APCs; objects with their own signal rules (threads, processes, ...) derive
 * from WaitableObject.
 */
#include <memory>
#include <span>
#include <vector>

#include "platform/win32/clock.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/win32_types.h"

constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

namespace win32 {

class WaitableObject : public Object {
 public:
  // Blocks until the object is signalled for the caller (and satisfies it) or the time-out runs out.
  DWORD wait(DWORD milliseconds);
  // WaitForMultipleObjects on objects already looked up.
  static DWORD waitMultiple(std::span<const std::shared_ptr<WaitableObject>> objects, bool all,
                            DWORD milliseconds);

 protected:
  // Both run with detail::dispatcherLock() held.
  virtual bool isSignalled() const = 0;
  virtual void satisfyWait() {}

  // Wakes every thread waiting for this object, which re-check it; the caller holds the dispatcher lock.
  void wakeWaiters();

 private:
  std::vector<detail::ParkedThread*> waiters_;
};

}  // namespace win32
