/*
 * Checks semaphores, timed waits and kernel threads, mostly against a manual clock that moves only
 * when a test advances it. The clock also reports how many threads are waiting. The tests use that
 * instead of sleeping: they start threads, wait until these are registered as waiters, and only
 * then signal, destroy or advance.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/iokit/clock.h"
#include "platform/iokit/kernel_thread.h"
#include "platform/iokit/mach_semaphore.h"

using namespace std::chrono_literals;

namespace {

// Creates a semaphore for one test and destroys it at the end of the scope. Threads that use it
// must be joined before that.
struct Semaphore {
  semaphore_t handle = nullptr;
  explicit Semaphore(int count = 0) {
    EXPECT_EQ(semaphore_create(current_task(), &handle, SYNC_POLICY_FIFO, count), KERN_SUCCESS);
  }
  ~Semaphore() {
    if (handle != nullptr) semaphore_destroy(current_task(), handle);
  }
};

TEST(MachSemaphore, HandsSignalsToWaitersInTheOrderTheyCame) {
  iokit::ScopedManualClock clock;
  Semaphore sem;
  std::mutex lock;
  std::condition_variable recorded;
  std::vector<int> woken;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      EXPECT_EQ(semaphore_wait(sem.handle), KERN_SUCCESS);
      std::lock_guard guard(lock);
      woken.push_back(i);
      recorded.notify_all();
    });
    // The next thread starts only once this one is waiting, which fixes the queue order as 0, 1,
    // 2.
    ASSERT_TRUE(clock->waitForWaiters(static_cast<size_t>(i + 1)));
  }
  // One signal at a time, each taken up before the next, so the order seen is the order of the grants.
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(semaphore_signal(sem.handle), KERN_SUCCESS);
    std::unique_lock guard(lock);
    // The condition is checked under the lock, so a wake-up recorded before this wait starts is
    // not missed. The time limit is real time and only bounds a failing run.
    ASSERT_TRUE(recorded.wait_for(guard, std::chrono::seconds(60), [&] { return woken.size() == i + 1; }));
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(woken, (std::vector<int>{0, 1, 2}));
}

TEST(MachSemaphore, CountsSignalsGivenBeforeAnyWait) {
  // The starting count of 1 and one signal allow two waits. The third, with a zero timeout,
  // returns at once as timed out.
  Semaphore sem(1);
  ASSERT_EQ(semaphore_signal(sem.handle), KERN_SUCCESS);
  EXPECT_EQ(semaphore_wait(sem.handle), KERN_SUCCESS);
  EXPECT_EQ(semaphore_wait(sem.handle), KERN_SUCCESS);
  EXPECT_EQ(semaphore_timedwait(sem.handle, {0, 0}), KERN_OPERATION_TIMED_OUT);
}

TEST(MachSemaphore, DestroyFailsEveryWaiter) {
  iokit::ScopedManualClock clock;
  semaphore_t sem = nullptr;
  ASSERT_EQ(semaphore_create(current_task(), &sem, SYNC_POLICY_FIFO, 0), KERN_SUCCESS);
  std::atomic<int> terminated{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      if (semaphore_wait(sem) == KERN_TERMINATED) ++terminated;
    });
  }
  threads.emplace_back([&] {
    // The timed wait must end by termination as well. The manual clock never moves here, so its
    // timeout cannot be what ends it.
    if (semaphore_timedwait(sem, {60, 0}) == KERN_TERMINATED) ++terminated;
  });
  ASSERT_TRUE(clock->waitForWaiters(3));
  EXPECT_EQ(semaphore_destroy(current_task(), sem), KERN_SUCCESS);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(terminated.load(), 3);
}

TEST(MachSemaphore, SignalAllWakesEveryWaiterAndKeepsNoCount) {
  iokit::ScopedManualClock clock;
  Semaphore sem;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] { EXPECT_EQ(semaphore_wait(sem.handle), KERN_SUCCESS); });
  // A thread that came to wait after the signal would never be woken and the join would hang.
  ASSERT_TRUE(clock->waitForWaiters(3));
  ASSERT_EQ(semaphore_signal_all(sem.handle), KERN_SUCCESS);
  for (auto& thread : threads) thread.join();
  // A semaphore that had kept a count from signal_all would let this wait succeed.
  EXPECT_EQ(semaphore_timedwait(sem.handle, {0, 0}), KERN_OPERATION_TIMED_OUT);
}

// A 5 s keep-alive period driven in milliseconds: the wait ends exactly when the clock reaches it.
TEST(KernelClock, TimedWaitsAndSleepsEndWhenTheManualClockReachesTheirDeadline) {
  iokit::ScopedManualClock clock;
  Semaphore sem;
  // -1 means that the wait has not returned yet.
  std::atomic<int> timedWaitResult{-1};
  std::atomic<bool> slept{false};
  std::thread waiter([&] { timedWaitResult = semaphore_timedwait(sem.handle, {5, 0}); });
  std::thread sleeper([&] {
    IOSleep(5000);
    slept = true;
  });
  // Both deadlines are taken from the clock when the wait begins. Advancing before both threads
  // have registered would leave a late one with a deadline beyond 5 s, and its join would hang.
  ASSERT_TRUE(clock->waitForTimedWaiters(2));
  // One millisecond short: both threads must still be waiting.
  clock->advance(4999ms);
  EXPECT_TRUE(clock->waitForTimedWaiters(2));
  EXPECT_EQ(timedWaitResult.load(), -1);
  EXPECT_FALSE(slept.load());
  clock->advance(1ms);
  waiter.join();
  sleeper.join();
  EXPECT_EQ(timedWaitResult.load(), KERN_OPERATION_TIMED_OUT);
  EXPECT_TRUE(slept.load());
  AbsoluteTime now = 0;
  clock_get_uptime(&now);
  // The manual clock starts at 0, so uptime is the 5 s advanced and a deadline 3 s ahead is 8 s.
  EXPECT_EQ(now, 5ULL * kSecondScale);
  AbsoluteTime deadline = 0;
  clock_interval_to_deadline(3, kSecondScale, &deadline);
  EXPECT_EQ(deadline, 8ULL * kSecondScale);
}

TEST(KernelThread, RunsItsContinuationAndIsJoinedByItsOwner) {
  std::atomic<int> ran{0};
  thread_t thread = nullptr;
  ASSERT_EQ(
      kernel_thread_start([](void* p, int) { static_cast<std::atomic<int>*>(p)->store(7); }, &ran, &thread),
      KERN_SUCCESS);
  // Joining first makes sure the thread has finished with ran; the handle is given up only after
  // that.
  iokit::threadJoin(thread);
  thread_deallocate(thread);
  EXPECT_EQ(ran.load(), 7);
}

}  // namespace
