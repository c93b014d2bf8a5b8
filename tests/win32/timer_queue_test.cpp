/*
 * Drives the timer queue from a manual clock: a test creates timers, waits until the queue is
 * blocked on the clock, advances it, and then waits on an event that the callback sets. Callbacks
 * receive a pointer to a struct on the test's stack, so the queue is deleted, or the callback has
 * signalled its end, before that struct goes away. The tests cover firing order, deletion while a
 * callback runs, and the calls the queue refuses.
 */
#include "platform/win32/timer_queue.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "platform/win32/clock.h"
#include "platform/win32/event.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/waitable_object.h"
#include "platform/win32/win32_error.h"

namespace {

// Shared by the callbacks and the test thread; the mutex guards order. The event is auto-reset, so
// two callbacks in quick succession can collapse into a single wake-up, and a waiter has to check
// the size of order instead of counting wake-ups.
struct Fired {
  std::mutex mutex;
  std::vector<int> order;
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ~Fired() { CloseHandle(event); }
};

struct Timer {
  Fired* fired;
  int id;
};

void record(void* parameter, BOOLEAN timerFired) {
  auto* timer = static_cast<Timer*>(parameter);
  EXPECT_TRUE(timerFired);
  {
    std::lock_guard lock(timer->fired->mutex);
    timer->fired->order.push_back(timer->id);
  }
  // Signalled after the id is stored and the lock released, so a woken test finds the entry and
  // can take the mutex.
  SetEvent(timer->fired->event);
}

TEST(TimerQueue, OneShotTimersFireInDueOrderWhenTheClockReachesThem) {
  win32::ScopedManualClock clock;
  HANDLE queue = CreateTimerQueue();
  ASSERT_NE(queue, nullptr);
  Fired fired;
  Timer late{&fired, 2}, early{&fired, 1}, sameAsLate{&fired, 3};
  HANDLE timer = nullptr;
  // Created out of due order, with ids naming the expected firing order: 500 ms is id 1, and the
  // two at 1000 ms are ids 2 and 3, a tie settled by creation order. The timer handle is
  // overwritten because the test does not use it.
  ASSERT_TRUE(CreateTimerQueueTimer(&timer, queue, record, &late, 1000, 0, WT_EXECUTEDEFAULT));
  ASSERT_TRUE(CreateTimerQueueTimer(&timer, queue, record, &early, 500, 0, WT_EXECUTEDEFAULT));
  ASSERT_TRUE(CreateTimerQueueTimer(&timer, queue, record, &sameAsLate, 1000, 0, WT_EXECUTEDEFAULT));
  ASSERT_TRUE(clock->waitForTimedWaiters(1));
  // 499 + 1 brings the clock to exactly 500, when id 1 is due and the other two are not.
  clock->advance(std::chrono::milliseconds(499));
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_EQ(WaitForSingleObject(fired.event, INFINITE), WAIT_OBJECT_0);
  {
    std::lock_guard lock(fired.mutex);
    EXPECT_EQ(fired.order, std::vector<int>{1});
  }
  ASSERT_TRUE(clock->waitForTimedWaiters(1));
  clock->advance(std::chrono::milliseconds(500));
  // Ids 2 and 3 may produce one wake-up or two, so the loop runs until three entries are stored.
  for (;;) {
    ASSERT_EQ(WaitForSingleObject(fired.event, INFINITE), WAIT_OBJECT_0);
    std::lock_guard lock(fired.mutex);
    if (fired.order.size() == 3) break;
  }
  ASSERT_TRUE(DeleteTimerQueue(queue));
  std::lock_guard lock(fired.mutex);
  EXPECT_EQ(fired.order, (std::vector<int>{1, 2, 3}));
}

// Both events are manual-reset and stay set, so it does not matter whether the waiter or the
// signaller gets there first.
struct Blocking {
  HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> returned{false};
  std::atomic<int> calls{0};
  ~Blocking() {
    CloseHandle(entered);
    CloseHandle(release);
  }
};

void blockUntilReleased(void* parameter, BOOLEAN) {
  auto* blocking = static_cast<Blocking*>(parameter);
  ++blocking->calls;
  SetEvent(blocking->entered);
  WaitForSingleObject(blocking->release, INFINITE);
  // Set as the last step: a DeleteTimerQueue that did not wait for the callback could return while
  // this is still false.
  blocking->returned = true;
}

TEST(TimerQueue, DeleteWaitsForARunningCallbackAndDropsPendingTimers) {
  win32::ScopedManualClock clock;
  HANDLE queue = CreateTimerQueue();
  Blocking blocking;
  HANDLE timer = nullptr;
  ASSERT_TRUE(CreateTimerQueueTimer(&timer, queue, blockUntilReleased, &blocking, 100, 0, 0));
  ASSERT_TRUE(CreateTimerQueueTimer(&timer, queue, blockUntilReleased, &blocking, 60000, 0, 0));
  ASSERT_TRUE(clock->waitForTimedWaiters(1));
  clock->advance(std::chrono::milliseconds(100));
  // Ensures the callback is running, not just due, before the deletion starts.
  ASSERT_EQ(WaitForSingleObject(blocking.entered, INFINITE), WAIT_OBJECT_0);

  std::atomic<bool> deleted{false};
  std::thread deleter([&] {
    EXPECT_TRUE(DeleteTimerQueue(queue));
    deleted = true;
  });
  // The deleter cannot finish while the callback runs; once released, the later timer is dropped.
  EXPECT_FALSE(deleted.load());
  SetEvent(blocking.release);
  deleter.join();
  EXPECT_TRUE(blocking.returned.load());
  // Two timers shared this callback; one call means the 60000 ms timer was dropped and not run
  // early.
  EXPECT_EQ(blocking.calls.load(), 1);
  EXPECT_FALSE(CreateTimerQueueTimer(&timer, queue, blockUntilReleased, &blocking, 1, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// The queue stays the first field because the test initialises it by position. Result starts as
// TRUE, so a callback that stored nothing would fail the check.
struct SelfDelete {
  HANDLE queue;
  BOOL result = TRUE;
  DWORD error = 0;
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~SelfDelete() { CloseHandle(done); }
};

TEST(TimerQueue, ACallbackCannotDeleteItsOwnQueueAndOnlyOneShotTimersExist) {
  win32::ScopedManualClock clock;
  SelfDelete self{CreateTimerQueue()};
  HANDLE timer = nullptr;
  // The period of 10 asks for a repeating timer, which is refused; the later calls pass 0.
  EXPECT_FALSE(CreateTimerQueueTimer(
      &timer, self.queue, [](void*, BOOLEAN) {}, nullptr, 10, 10, 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  ASSERT_TRUE(CreateTimerQueueTimer(
      &timer, self.queue,
      [](void* parameter, BOOLEAN) {
        auto* s = static_cast<SelfDelete*>(parameter);
        // Deletion waits for running callbacks, so from inside one it would wait for itself; it is
        // refused instead. The last error belongs to the calling thread and so has to be read
        // here, not in the test body.
        s->result = DeleteTimerQueue(s->queue);
        s->error = GetLastError();
        SetEvent(s->done);
      },
      &self, 0, 0, 0));
  ASSERT_EQ(WaitForSingleObject(self.done, INFINITE), WAIT_OBJECT_0);
  EXPECT_FALSE(self.result);
  EXPECT_EQ(self.error, ERROR_INVALID_PARAMETER);
  // A queue handle is not closed through CloseHandle. The DeleteTimerQueue that follows succeeds,
  // which shows that neither refused attempt harmed the queue.
  EXPECT_FALSE(CloseHandle(self.queue));
  EXPECT_TRUE(DeleteTimerQueue(self.queue));
}

}  // namespace
