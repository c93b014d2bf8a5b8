/*
 * Builds both kernel lock types on a std::mutex each, with the structs visible only here, so
 * callers handle them by pointer.
 */
#include "platform/iokit/io_lock.h"

#include <mutex>

#include "platform/iokit/io_memory.h"

struct IOLock {
  std::mutex mutex;
};

struct IOSimpleLock {
  std::mutex mutex;
};

// The caller must test for null before locking.
IOLock* IOLockAlloc() { return iokit::detail::allocationShouldFail() ? nullptr : new IOLock; }
// Null is accepted; a lock still held must not be freed.
void IOLockFree(IOLock* lock) { delete lock; }
void IOLockLock(IOLock* lock) { lock->mutex.lock(); }
void IOLockUnlock(IOLock* lock) { lock->mutex.unlock(); }
bool IOLockTryLock(IOLock* lock) { return lock->mutex.try_lock(); }

IOSimpleLock* IOSimpleLockAlloc() { return iokit::detail::allocationShouldFail() ? nullptr : new IOSimpleLock; }
void IOSimpleLockFree(IOSimpleLock* lock) { delete lock; }
void IOSimpleLockLock(IOSimpleLock* lock) { lock->mutex.lock(); }
void IOSimpleLockUnlock(IOSimpleLock* lock) { lock->mutex.unlock(); }
