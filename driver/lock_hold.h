#pragma once
// Scope holds of the kernel's locks, so every path out of a block releases what it took.
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/spin_lock.h"

// Holds a spin lock (and the raised IRQL) for a scope.
class SpinHold {
 public:
  explicit SpinHold(KSPIN_LOCK& lock) : lock_(lock) { KeAcquireSpinLock(&lock_, &irql_); }
  ~SpinHold() { KeReleaseSpinLock(&lock_, irql_); }
  SpinHold(const SpinHold&) = delete;
  SpinHold& operator=(const SpinHold&) = delete;

 private:
  KSPIN_LOCK& lock_;
  KIRQL irql_;
};

// Holds a kernel mutex for a scope; waits without limit to take it.
class MutexHold {
 public:
  explicit MutexHold(KMUTEX& mutex) : mutex_(mutex) {
    KeWaitForSingleObject(&mutex_, Executive, KernelMode, FALSE_B, nullptr);
  }
  ~MutexHold() { KeReleaseMutex(&mutex_, FALSE_B); }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  KMUTEX& mutex_;
};
