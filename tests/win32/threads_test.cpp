/*
 * Runs the Win32 thread, event, wait and critical-section calls on real threads and checks their
 * return codes, last-error values and which events stay signalled. Tests that need another thread
 * to be asleep or blocked install a manual clock, wait until it reports the expected waiter, and
 * then advance it or signal an event, so the outcome does not hinge on how fast that thread
 * starts. Results written by a helper thread into plain variables are read after its join.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/win32/clock.h"
#include "platform/win32/critical_section.h"
#include "platform/win32/event.h"
#include "platform/win32/failure_injection.h"
#include "platform/win32/thread.h"
#include "platform/win32/waitable_object.h"
#include "platform/win32/win32_error.h"

namespace {

// Closes the handles pushed into it at scope exit, so an ASSERT that returns early from the test
// still releases them.
struct Handles {
  std::vector<HANDLE> list;
  ~Handles() {
    for (HANDLE h : list) CloseHandle(h);
  }
};

TEST(Threads, WaitJoinsTheThreadAndGivesItsExitCode) {
  // Static so that the lambda can use it without a capture; a capturing lambda would not convert
  // to the plain function pointer that CreateThread takes.
  static std::atomic<int> ran{0};
  // Manual-reset and initially unset. It holds the thread back, so the checks before SetEvent look
  // at a thread that cannot have finished.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD id = 0;
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](void* parameter) -> DWORD {
        WaitForSingleObject(static_cast<HANDLE>(parameter), INFINITE);
        ran = 1;
        return 42;
      },
      event, 0, &id);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  // A running thread has no exit code yet and reads as STILL_ACTIVE; 42 appears after the wait has
  // seen it end.
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
  SetEvent(event);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(ran.load(), 1);
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 42u);
  CloseHandle(thread);
  CloseHandle(event);
}

TEST(Threads, CreationFailsWhenToldTo) {
  win32::failNext(win32::FailurePoint::CreateThread);
  EXPECT_EQ(CreateThread(
                nullptr, 0, [](void*) -> DWORD { return 0; }, nullptr, 0, nullptr),
            nullptr);
  // CreateThread reports failure as a null handle, not INVALID_HANDLE_VALUE, and leaves the reason
  // in the last error.
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

TEST(Threads, SleepEndsWhenTheManualClockReachesIt) {
  win32::ScopedManualClock clock;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    Sleep(1000);
    woke = true;
  });
  // Advancing before the sleeper is registered could let its deadline be counted from the moved
  // clock, and the join would then hang.
  ASSERT_TRUE(clock->waitForTimedWaiters(1));
  // One millisecond short of the 1000 asked for; the next advance lands exactly on the deadline,
  // which has to be enough to wake it.
  clock->advance(std::chrono::milliseconds(999));
  EXPECT_FALSE(woke.load());
  clock->advance(std::chrono::milliseconds(1));
  sleeper.join();
  EXPECT_TRUE(woke.load());
}

// Which index a WaitAny returns for the events set, and which events are still set afterwards
// (auto-reset events are consumed only when returned).
struct WaitAnyCase {
  const char* name;
  std::vector<bool> manualReset;
  std::vector<bool> set;
  DWORD expected;
  // Probed after the call with zero-timeout waits, which themselves consume auto-reset events, so
  // an index can be probed just once.
  std::vector<bool> stillSet;
};

TEST(WaitForMultipleObjects, WaitAnyReturnsTheLowestSignalledIndexAndConsumesOnlyIt) {
  const WaitAnyCase cases[] = {
      {"only the last",
       {false, false, false},
       {false, false, true},
       WAIT_OBJECT_0 + 2,
       {false, false, false}},
      {"two auto-reset", {false, false, false}, {false, true, true}, WAIT_OBJECT_0 + 1, {false, false, true}},
      {"manual first", {true, false}, {true, true}, WAIT_OBJECT_0, {true, true}},
      {"none", {false, true}, {false, false}, WAIT_TIMEOUT, {false, false}},
  };
  // In "two auto-reset", events 1 and 2 are set: the wait returns WAIT_OBJECT_0 + 1 and resets
  // event 1, and the probes then find event 2 alone. In "manual first" both stay set, since event
  // 0 is manual-reset and event 1 was not the one returned.
  for (const WaitAnyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Handles events;
    for (size_t i = 0; i < c.set.size(); ++i)
      events.list.push_back(CreateEventW(nullptr, c.manualReset[i], c.set[i], nullptr));
    EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(events.list.size()), events.list.data(), FALSE, 0),
              c.expected);
    for (size_t i = 0; i < c.set.size(); ++i)
      EXPECT_EQ(WaitForSingleObject(events.list[i], 0) == WAIT_OBJECT_0, c.stillSet[i]) << i;
  }
}

TEST(WaitForMultipleObjects, ABlockedWaitAnyWakesForALaterSignal) {
  win32::ScopedManualClock clock;
  Handles events;
  for (int i = 0; i < 3; ++i) events.list.push_back(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  DWORD result = WAIT_FAILED;
  std::thread waiter([&] { result = WaitForMultipleObjects(3, events.list.data(), FALSE, INFINITE); });
  // An INFINITE wait has no deadline, hence waitForWaiters and not waitForTimedWaiters.
  ASSERT_TRUE(clock->waitForWaiters(1));
  SetEvent(events.list[2]);
  waiter.join();
  EXPECT_EQ(result, WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForSingleObject(events.list[2], 0), WAIT_TIMEOUT);
}

TEST(WaitForMultipleObjects, WaitAllTakesEveryObjectAtOnceOrNone) {
  win32::ScopedManualClock clock;
  Handles events;
  events.list.push_back(CreateEventW(nullptr, FALSE, TRUE, nullptr));
  events.list.push_back(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  // Event 0 is set and event 1 is not, so this times out and has to leave event 0 alone. The probe
  // that proves it consumes the event, which is why it is set again below.
  EXPECT_EQ(WaitForMultipleObjects(2, events.list.data(), TRUE, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(events.list[0], 0), WAIT_OBJECT_0) << "a failed WaitAll consumed an event";
  SetEvent(events.list[0]);
  DWORD result = WAIT_FAILED;
  std::thread waiter([&] { result = WaitForMultipleObjects(2, events.list.data(), TRUE, 5000); });
  // The clock is not advanced, so the 5000 ms cannot run out and the signal is what ends the wait.
  ASSERT_TRUE(clock->waitForTimedWaiters(1));
  SetEvent(events.list[1]);
  waiter.join();
  EXPECT_EQ(result, WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(2, events.list.data(), FALSE, 0), WAIT_TIMEOUT);
}

TEST(WaitForMultipleObjects, BadArgumentsFailTheCall) {
  Handles events;
  events.list.push_back(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  HANDLE withBad[] = {events.list[0], reinterpret_cast<HANDLE>(uintptr_t{0x7FFF0})};
  // The first event is set, so a wait that looked at signals before checking the handles would
  // return index 0 instead of failing.
  EXPECT_EQ(WaitForMultipleObjects(2, withBad, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForMultipleObjects(0, withBad, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, withBad, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(CriticalSection, TheHolderReentersWhileOtherThreadsWait) {
  CCriticalSection section;
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        section.Lock();
        // If the inner Unlock gave the section up, the second increment would race with the other
        // threads and updates to the plain int could be lost. The expected total is 4 threads *
        // 1000 rounds * 2 increments = 8000.
        section.Lock();  // a nested call path takes it again
        ++counter;
        section.Unlock();
        ++counter;
        section.Unlock();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
}

}  // namespace
