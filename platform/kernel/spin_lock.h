#pragma once
/*
 * Kernel spin locks.
 *
 * Promises: KSPIN_LOCK is the platform's plain integer (zero = free), so it can sit in zeroed memory.
 * KeAcquireSpinLock raises the thread to DISPATCH_LEVEL and returns the previous level for
 * KeReleaseSpinLock to restore; the AtDpcLevel pair requires the caller to be at DISPATCH_LEVEL already.
 * Acquire/release order memory like a mutex (ThreadSanitizer sees them as one). Taking a lock the thread
 * already holds, releasing a lock the thread does not hold, and the IRQL misuses above are bug checks.
 * Does not: spin forever on a busy lock (a waiting thread yields its processor), or guarantee fairness.
 */
#include "platform/kernel/nt_types.h"

using KSPIN_LOCK = ULONG_PTR;

void KeInitializeSpinLock(KSPIN_LOCK* lock);
void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql);
void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL newIrql);
void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock);
void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* lock);
