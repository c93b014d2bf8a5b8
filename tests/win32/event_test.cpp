#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win32/clock.h"
#include "platform/win32/event.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/waitable_object.h"
#include "platform/win32/win32_error.h"

namespace {

// Counts threads that came back from a wait, for the test thread to wait on (bounded).
class Returns {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  bool waitFor(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

TEST(Events, ManualResetReleasesEveryWaiterAndStaysSignalled) {
  win32::ScopedManualClock clock;
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  Returns returns;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
      returns.add();
    });
  }
  ASSERT_TRUE(clock->waitForWaiters(3));
  ASSERT_TRUE(SetEvent(event));
  EXPECT_TRUE(returns.waitFor(3));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(event));
}

TEST(Events, AutoResetReleasesOneWaiterPerSignal) {
  win32::ScopedManualClock clock;
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  Returns returns;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
      returns.add();
    });
  }
  ASSERT_TRUE(clock->waitForWaiters(2));
  SetEvent(event);
  ASSERT_TRUE(returns.waitFor(1));
  // The one signal was consumed by the thread it released, so the other still waits.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  EXPECT_EQ(returns.count(), 1);
  SetEvent(event);
  EXPECT_TRUE(returns.waitFor(2));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  CloseHandle(event);
}

TEST(Events, TimedWaitRunsOutOnTheClock) {
  win32::ScopedManualClock clock;
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<DWORD> result{WAIT_FAILED};
  std::thread waiter([&] { result = WaitForSingleObject(event, 5000); });
  ASSERT_TRUE(clock->waitForTimedWaiters(1));
  clock->advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(result.load(), WAIT_FAILED);
  ASSERT_TRUE(clock->waitForTimedWaiters(1));
  clock->advance(std::chrono::milliseconds(1));
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_TIMEOUT);
  CloseHandle(event);
}

TEST(Events, AWaitOutlivesTheClosedHandle) {
  win32::ScopedManualClock clock;
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<DWORD> result{WAIT_FAILED};
  std::thread waiter([&] { result = WaitForSingleObject(event, 100); });
  ASSERT_TRUE(clock->waitForTimedWaiters(1));
  EXPECT_TRUE(CloseHandle(event));
  clock->advance(std::chrono::milliseconds(100));
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_TIMEOUT);
}

TEST(Handles, BadHandlesAreRefusedWithTheLastErrorSet) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(event));
  for (HANDLE bad : {event, INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr)}) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(CloseHandle(bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(bad, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(SetEvent(bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  // Named events are not modelled.
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"Global\\Tethra"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST(Handles, HandlesAreNeverReused) {
  HANDLE first = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  CloseHandle(first);
  HANDLE second = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(second) % 4, 0u);
  EXPECT_FALSE(SetEvent(first));
  CloseHandle(second);
}

TEST(Handles, LastErrorBelongsToEachThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  std::thread other([] {
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    SetLastError(ERROR_GEN_FAILURE);
  });
  other.join();
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

}  // namespace
