#include "platform/kernel/spin_lock.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/kernel/bug_check.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/irql.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define TETHRA_TSAN_MUTEX(call) call
#else
#define TETHRA_TSAN_MUTEX(call)
#endif

namespace {

constexpr std::chrono::milliseconds kLongSpin{100};

// The lock word holds the owner's identity, so that recursion and foreign releases can be caught.
ULONG_PTR ownerId() {
  thread_local char marker;
  return reinterpret_cast<ULONG_PTR>(&marker);
}

void lockWord(KSPIN_LOCK* lock) {
  TETHRA_TSAN_MUTEX(__tsan_mutex_pre_lock(lock, 0));
  std::atomic_ref<ULONG_PTR> word(*lock);
  const ULONG_PTR self = ownerId();
  if (word.load(std::memory_order_relaxed) == self) kernel::bugCheck("spin lock acquired recursively");
  std::chrono::steady_clock::time_point spinningSince{};
  for (unsigned spins = 0;; ++spins) {
    ULONG_PTR expected = 0;
    if (word.compare_exchange_weak(expected, self, std::memory_order_acquire, std::memory_order_relaxed)) {
      break;
    }
    // Threads here can be preempted while holding a lock, so a waiter gives its processor away early.
    if (spins < 64) continue;
    std::this_thread::yield();
    // A lock held far longer than a spin lock ever should be: a queue callback spinning here lets the
    // queue's next callback start elsewhere, as it would when it blocked.
    if (spins == 64) spinningSince = std::chrono::steady_clock::now();
    if (spins % 1024 == 0 && std::chrono::steady_clock::now() - spinningSince > kLongSpin) {
      // The hand-off takes locks and starts a thread: outside this lock's annotation.
      TETHRA_TSAN_MUTEX(__tsan_mutex_pre_divert(lock, 0));
      kernel::detail::handOffBlockedTurn();
      TETHRA_TSAN_MUTEX(__tsan_mutex_post_divert(lock, 0));
    }
  }
  TETHRA_TSAN_MUTEX(__tsan_mutex_post_lock(lock, 0, 0));
}

void unlockWord(KSPIN_LOCK* lock) {
  std::atomic_ref<ULONG_PTR> word(*lock);
  if (word.load(std::memory_order_relaxed) != ownerId()) {
    kernel::bugCheck("spin lock released by a thread that does not hold it");
  }
  TETHRA_TSAN_MUTEX(__tsan_mutex_pre_unlock(lock, 0));
  word.store(0, std::memory_order_release);
  TETHRA_TSAN_MUTEX(__tsan_mutex_post_unlock(lock, 0));
}

}  // namespace

void KeInitializeSpinLock(KSPIN_LOCK* lock) {
  *lock = 0;
}

void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql) {
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) kernel::bugCheck("KeAcquireSpinLock above DISPATCH_LEVEL");
  KeRaiseIrql(DISPATCH_LEVEL, oldIrql);
  lockWord(lock);
}

void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL newIrql) {
  unlockWord(lock);
  KeLowerIrql(newIrql);
}

void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock) {
  if (KeGetCurrentIrql() < DISPATCH_LEVEL)
    kernel::bugCheck("KeAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL");
  lockWord(lock);
}

void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* lock) {
  if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
    kernel::bugCheck("KeReleaseSpinLockFromDpcLevel below DISPATCH_LEVEL");
  }
  unlockWord(lock);
}
