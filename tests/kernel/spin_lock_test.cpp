#include "platform/kernel/spin_lock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/kernel/irql.h"

namespace {

TEST(SpinLockTest, AcquireRaisesToDispatchLevelAndReleaseRestoresTheCallersLevel) {
  KSPIN_LOCK outer, inner;
  KeInitializeSpinLock(&outer);
  KeInitializeSpinLock(&inner);

  KIRQL outerOld = 0xFF, innerOld = 0xFF;
  KeAcquireSpinLock(&outer, &outerOld);
  EXPECT_EQ(outerOld, PASSIVE_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);

  KeAcquireSpinLock(&inner, &innerOld);
  EXPECT_EQ(innerOld, DISPATCH_LEVEL);
  KeReleaseSpinLock(&inner, innerOld);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);

  KSPIN_LOCK dpc;
  KeInitializeSpinLock(&dpc);
  KeAcquireSpinLockAtDpcLevel(&dpc);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KeReleaseSpinLockFromDpcLevel(&dpc);

  KeReleaseSpinLock(&outer, outerOld);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(SpinLockTest, IrqlIsPerThread) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  KIRQL other = 0xFF;
  std::thread([&] { other = KeGetCurrentIrql(); }).join();
  KeLowerIrql(old);
  EXPECT_EQ(other, PASSIVE_LEVEL);
}

TEST(SpinLockTest, ExcludesOtherThreads) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  long counter = 0;  // plain on purpose: ThreadSanitizer reports any access the lock fails to order
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        ++counter;
        KeReleaseSpinLock(&lock, old);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, 40000);
}

}  // namespace
