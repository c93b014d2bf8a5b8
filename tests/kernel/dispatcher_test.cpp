#include "platform/kernel/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/kernel/clock.h"
#include "tests/kernel/timeouts.h"

using namespace std::chrono_literals;

namespace {

NTSTATUS waitAny(std::vector<PVOID> objects, const LARGE_INTEGER* timeout) {
  return KeWaitForMultipleObjects(static_cast<ULONG>(objects.size()), objects.data(), WaitAny, Executive,
                                  KernelMode, false, timeout, nullptr);
}

NTSTATUS waitAll(std::vector<PVOID> objects, const LARGE_INTEGER* timeout) {
  return KeWaitForMultipleObjects(static_cast<ULONG>(objects.size()), objects.data(), WaitAll, Executive,
                                  KernelMode, false, timeout, nullptr);
}

NTSTATUS waitOne(PVOID object, const LARGE_INTEGER* timeout = nullptr) {
  return KeWaitForSingleObject(object, Executive, KernelMode, false, timeout);
}

// The manual clock counts every blocked thread, which lets tests act only once a thread is really waiting.
class DispatcherTest : public ::testing::Test {
 protected:
  kernel::ScopedManualClock clock_;
};

TEST_F(DispatcherTest, WaitAnyTakesTheLowestSignalledIndexAndConsumesOnlyThatObject) {
  KEVENT events[3];
  for (KEVENT& event : events) KeInitializeEvent(&event, SynchronizationEvent, false);
  KeSetEvent(&events[2], 0, false);
  KeSetEvent(&events[1], 0, false);

  EXPECT_EQ(waitAny({&events[0], &events[1], &events[2]}, &kPoll), STATUS_WAIT_0 + 1);
  EXPECT_EQ(KeReadStateEvent(&events[1]), 0);
  EXPECT_EQ(KeReadStateEvent(&events[2]), 1);
  EXPECT_EQ(waitAny({&events[0], &events[1], &events[2]}, &kPoll), STATUS_WAIT_0 + 2);
  EXPECT_EQ(waitAny({&events[0], &events[1], &events[2]}, &kPoll), STATUS_TIMEOUT);
}

TEST_F(DispatcherTest, WaitAnyOnANotificationEventLeavesItAndTheOthersSignalled) {
  KEVENT stop, work;
  KeInitializeEvent(&stop, NotificationEvent, true);
  KeInitializeEvent(&work, SynchronizationEvent, true);

  EXPECT_EQ(waitAny({&stop, &work}, &kPoll), STATUS_WAIT_0);
  EXPECT_EQ(KeReadStateEvent(&stop), 1);
  EXPECT_EQ(KeReadStateEvent(&work), 1);
}

TEST_F(DispatcherTest, BlockedWaitAnyReturnsTheIndexOfTheObjectThatWasSignalled) {
  KEVENT events[3];
  for (KEVENT& event : events) KeInitializeEvent(&event, SynchronizationEvent, false);
  NTSTATUS status = STATUS_PENDING;
  std::thread waiter([&] { status = waitAny({&events[0], &events[1], &events[2]}, nullptr); });

  ASSERT_TRUE(clock_->waitForWaiters(1));
  KeSetEvent(&events[2], 0, false);
  waiter.join();
  EXPECT_EQ(status, STATUS_WAIT_0 + 2);
  EXPECT_EQ(KeReadStateEvent(&events[2]), 0);
}

TEST_F(DispatcherTest, SynchronizationEventReleasesOneWaiterPerSetAndResets) {
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, false);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      EXPECT_EQ(waitOne(&event), STATUS_SUCCESS);
      ++released;
    });
  }
  ASSERT_TRUE(clock_->waitForWaiters(2));

  EXPECT_EQ(KeSetEvent(&event, 0, false), 0);
  EXPECT_EQ(clock_->waiters(), 1u);
  EXPECT_EQ(KeReadStateEvent(&event), 0);

  KeSetEvent(&event, 0, false);
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(released, 2);
  EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST_F(DispatcherTest, SynchronizationEventSetWithoutWaiterIsConsumedByTheNextWait) {
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, false);
  KeSetEvent(&event, 0, false);
  EXPECT_EQ(waitOne(&event, &kPoll), STATUS_SUCCESS);
  EXPECT_EQ(waitOne(&event, &kPoll), STATUS_TIMEOUT);
}

TEST_F(DispatcherTest, NotificationEventReleasesAllWaitersAndStaysSignalledUntilReset) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) waiters.emplace_back([&] { EXPECT_EQ(waitOne(&event), STATUS_SUCCESS); });
  ASSERT_TRUE(clock_->waitForWaiters(3));

  EXPECT_EQ(KeSetEvent(&event, 0, false), 0);
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(KeSetEvent(&event, 0, false), 1);
  EXPECT_EQ(waitOne(&event, &kPoll), STATUS_SUCCESS);

  EXPECT_EQ(KeResetEvent(&event), 1);
  EXPECT_EQ(waitOne(&event, &kPoll), STATUS_TIMEOUT);
  KeSetEvent(&event, 0, false);
  KeClearEvent(&event);
  EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST_F(DispatcherTest, MutexIsReentrantAndFreeOnlyAfterTheLastRelease) {
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  ASSERT_EQ(waitOne(&mutex), STATUS_SUCCESS);
  ASSERT_EQ(waitOne(&mutex, &kPoll), STATUS_SUCCESS);  // the owner takes it again

  std::atomic<bool> otherHasIt{false};
  std::thread other([&] {
    EXPECT_EQ(waitOne(&mutex, &kPoll), STATUS_TIMEOUT);
    EXPECT_EQ(waitOne(&mutex), STATUS_SUCCESS);
    otherHasIt = true;
    KeReleaseMutex(&mutex, false);
  });
  ASSERT_TRUE(clock_->waitForWaiters(1));

  EXPECT_EQ(KeReleaseMutex(&mutex, false), -1);
  EXPECT_EQ(clock_->waiters(), 1u);  // still held once
  EXPECT_FALSE(otherHasIt);

  EXPECT_EQ(KeReleaseMutex(&mutex, false), 0);
  other.join();
  EXPECT_TRUE(otherHasIt);
  EXPECT_EQ(waitOne(&mutex, &kPoll), STATUS_SUCCESS);
  KeReleaseMutex(&mutex, false);
}

TEST_F(DispatcherTest, WaitAllTakesNothingUntilEveryObjectIsSignalled) {
  KEVENT event;
  KMUTEX mutex;
  KeInitializeEvent(&event, SynchronizationEvent, false);
  KeInitializeMutex(&mutex, 0);

  EXPECT_EQ(waitAll({&event, &mutex}, &kPoll), STATUS_TIMEOUT);
  EXPECT_EQ(mutex.OwnerThread, nullptr);

  NTSTATUS status = STATUS_PENDING;
  std::thread waiter([&] {
    status = waitAll({&event, &mutex}, nullptr);
    KeReleaseMutex(&mutex, false);
  });
  ASSERT_TRUE(clock_->waitForWaiters(1));
  KeSetEvent(&event, 0, false);
  waiter.join();
  EXPECT_EQ(status, STATUS_WAIT_0);
  EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST_F(DispatcherTest, RelativeTimeoutEndsExactlyWhenTheClockReachesIt) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  NTSTATUS status = STATUS_PENDING;
  std::thread waiter([&] {
    const LARGE_INTEGER timeout = relativeTimeout(3s);
    status = waitOne(&event, &timeout);
  });
  ASSERT_TRUE(clock_->waitForTimedWaiters(1));

  clock_->advance(2999ms);
  EXPECT_EQ(clock_->timedWaiters(), 1u);
  clock_->advance(1ms);
  waiter.join();
  EXPECT_EQ(status, STATUS_TIMEOUT);
}

TEST_F(DispatcherTest, AbsoluteTimeoutIsMeasuredAgainstSystemTime) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  const LARGE_INTEGER past = absoluteTimeout(clock_->systemTime() - 1);
  EXPECT_EQ(waitOne(&event, &past), STATUS_TIMEOUT);

  NTSTATUS status = STATUS_PENDING;
  const LARGE_INTEGER deadline = absoluteTimeout(clock_->systemTime() + 5 * kernel::kTicksPerSecond);
  std::thread waiter([&] { status = waitOne(&event, &deadline); });
  ASSERT_TRUE(clock_->waitForTimedWaiters(1));
  clock_->advance(4s);
  EXPECT_EQ(clock_->timedWaiters(), 1u);
  clock_->advance(1s);
  waiter.join();
  EXPECT_EQ(status, STATUS_TIMEOUT);
}

TEST_F(DispatcherTest, SignalBeforeTheDeadlineEndsATimedWait) {
  KEVENT stop, work;
  KeInitializeEvent(&stop, NotificationEvent, false);
  KeInitializeEvent(&work, SynchronizationEvent, false);
  NTSTATUS status = STATUS_PENDING;
  std::thread waiter([&] {
    const LARGE_INTEGER timeout = relativeTimeout(3s);
    status = waitAny({&stop, &work}, &timeout);
  });
  ASSERT_TRUE(clock_->waitForTimedWaiters(1));
  KeSetEvent(&work, 0, false);
  waiter.join();
  EXPECT_EQ(status, STATUS_WAIT_1);
}

// The shape of a keep-alive thread: wait up to 3 s for the stop event, act on every time-out.
TEST_F(DispatcherTest, PeriodicTimedWaitFiresOncePerPeriodOnTheManualClock) {
  KEVENT stop;
  KeInitializeEvent(&stop, NotificationEvent, false);
  std::atomic<int> ticks{0};
  std::thread keepAlive([&] {
    for (;;) {
      const LARGE_INTEGER period = relativeTimeout(3s);
      if (waitOne(&stop, &period) != STATUS_TIMEOUT) return;
      ++ticks;
    }
  });

  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(clock_->waitForTimedWaiters(1));
    EXPECT_EQ(ticks, i - 1);
    clock_->advance(3s);
  }
  ASSERT_TRUE(clock_->waitForTimedWaiters(1));
  EXPECT_EQ(ticks, 5);
  KeSetEvent(&stop, 0, false);
  keepAlive.join();
  EXPECT_EQ(ticks, 5);
}

TEST_F(DispatcherTest, DelayExecutionSleepsOnTheClock) {
  const LARGE_INTEGER zero{.QuadPart = 0};
  EXPECT_EQ(KeDelayExecutionThread(KernelMode, false, &zero), STATUS_SUCCESS);

  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    const LARGE_INTEGER interval = relativeTimeout(10ms);
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, false, &interval), STATUS_SUCCESS);
    woke = true;
  });
  ASSERT_TRUE(clock_->waitForTimedWaiters(1));
  clock_->advance(9ms);
  EXPECT_FALSE(woke);
  clock_->advance(1ms);
  sleeper.join();
  EXPECT_TRUE(woke);
}

TEST(DispatcherRealClockTest, TimedWaitEndsOnTheRealClock) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  const LARGE_INTEGER timeout = relativeTimeout(20ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(waitOne(&event, &timeout), STATUS_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

// A signal and the end of a waiter's time-out race here on purpose, each round on a fresh thread that
// ends as soon as its wait does: the set is either taken by that wait or still there afterwards, never
// lost, and a wake delivered after the waiter's lock is let go never reaches a thread that has gone
// (the sanitizers see that).
TEST(DispatcherRealClockTest, SetRacingATimeOutIsTakenOnceAndTheWaiterMayEndAtOnce) {
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, false);
  for (int round = 0; round < 200; ++round) {
    NTSTATUS waited = STATUS_PENDING;
    std::thread waiter([&] {
      const LARGE_INTEGER timeout = relativeTimeout(50us);
      waited = waitOne(&event, &timeout);
    });
    KeSetEvent(&event, 0, false);
    waiter.join();
    ASSERT_TRUE(waited == STATUS_SUCCESS || waited == STATUS_TIMEOUT) << "round " << round;
    EXPECT_EQ(waitOne(&event, &kPoll), waited == STATUS_SUCCESS ? STATUS_TIMEOUT : STATUS_SUCCESS)
        << "round " << round;
  }
}

}  // namespace
