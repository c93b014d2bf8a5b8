#pragma once
/*
 * IOLock (a sleeping mutex) and IOSimpleLock (a spin lock).
 *
 * Promises: mutual exclusion between kernel threads; allocation can be told to fail (io_memory.h) and
 * then returns null. Locking an IOLock twice from one thread is a fault (ThreadSanitizer reports it),
 * as on the platform, which is not recursive.
 * Does not: disable interrupts or preemption for IOSimpleLock; it is a plain mutex here.
 */
struct IOLock;
struct IOSimpleLock;
using IOSimpleLockIntState = int;

IOLock* IOLockAlloc();
void IOLockFree(IOLock* lock);
void IOLockLock(IOLock* lock);
void IOLockUnlock(IOLock* lock);
bool IOLockTryLock(IOLock* lock);

IOSimpleLock* IOSimpleLockAlloc();
void IOSimpleLockFree(IOSimpleLock* lock);
void IOSimpleLockLock(IOSimpleLock* lock);
void IOSimpleLockUnlock(IOSimpleLock* lock);
