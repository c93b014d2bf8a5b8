#pragma once
/*
 * CCriticalSection: the re-entrant lock of the class library, used by every thread that touches shared
 * program state.
 *
 * Promises: Lock blocks until the caller holds the section; the holder may lock it again, and must
 * unlock it as often. Lock and Unlock return TRUE. Usable with std::lock_guard / std::unique_lock
 * (lock/unlock) as well.
 * Does not: time out, or check that Unlock comes from the holder (that is a bug in the caller).
 */
#include <mutex>

#include "platform/win32/win32_types.h"

class CCriticalSection {
 public:
  BOOL Lock() {
    mutex_.lock();
    return TRUE;
  }
  BOOL Unlock() {
    mutex_.unlock();
    return TRUE;
  }
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};
