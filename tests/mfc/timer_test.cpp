#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/mfc/wnd.h"
#include "platform/win32/clock.h"

namespace {

using std::chrono::milliseconds;

constexpr UINT WM_USER_NOTE = WM_USER + 1;
constexpr UINT_PTR kFast = 1;
constexpr UINT_PTR kSlow = 2;

class TimerWnd : public CWnd {
 public:
  TimerWnd() {
    OnMessage(WM_TIMER, [this](WPARAM id, LPARAM) {
      log.push_back("timer" + std::to_string(id));
      return 0;
    });
    OnMessage(WM_USER_NOTE, [this](WPARAM, LPARAM) {
      log.push_back("note");
      return 0;
    });
  }
  std::vector<std::string> log;
};

// Advances the clock, pumps what is due, and hands back what the window saw.
std::vector<std::string> step(win32::ScopedManualClock& clock, CWinThread& thread, TimerWnd& wnd, int ms) {
  wnd.log.clear();
  clock->advance(milliseconds(ms));
  thread.PumpPending();
  return wnd.log;
}

TEST(Timer, FiresPerPeriodOnTheClockAfterPostedMessagesAndNeverCatchesUp) {
  win32::ScopedManualClock clock;
  CWinThread thread;
  TimerWnd wnd;
  EXPECT_EQ(wnd.SetTimer(kFast, 100), 0u);  // not created yet
  ASSERT_TRUE(wnd.Create("main", RECT{}, nullptr, 0));
  EXPECT_EQ(wnd.SetTimer(kSlow, 1000), kSlow);
  EXPECT_EQ(wnd.SetTimer(kFast, 300), kFast);
  using Log = std::vector<std::string>;
  EXPECT_EQ(step(clock, thread, wnd, 299), Log{});
  EXPECT_EQ(step(clock, thread, wnd, 1), Log{"timer1"});
  // Both behind: each fires once, the one due first first, after what was posted.
  wnd.PostMessage(WM_USER_NOTE);
  EXPECT_EQ(step(clock, thread, wnd, 1000), (Log{"note", "timer1", "timer2"}));
  // The fast timer's next period counts from when it fired.
  EXPECT_EQ(step(clock, thread, wnd, 299), Log{});
  EXPECT_EQ(step(clock, thread, wnd, 1), Log{"timer1"});
  // Setting an id again restarts it with the new period.
  EXPECT_EQ(wnd.SetTimer(kFast, 0), kFast);
  EXPECT_EQ(step(clock, thread, wnd, 10), Log{"timer1"});
  EXPECT_TRUE(wnd.KillTimer(kFast));
  EXPECT_FALSE(wnd.KillTimer(kFast));
  EXPECT_EQ(step(clock, thread, wnd, 700), Log{"timer2"});
  wnd.DestroyWindow();
  EXPECT_EQ(step(clock, thread, wnd, 5000), Log{});
  // A window object that goes without DestroyWindow takes its timers along.
  {
    TimerWnd dropped;
    ASSERT_TRUE(dropped.Create("dropped", RECT{}, nullptr, 0));
    ASSERT_EQ(dropped.SetTimer(kFast, 100), kFast);
  }
  clock->advance(milliseconds(100));
  EXPECT_EQ(thread.PumpPending(), 0);
}

TEST(Timer, AWaitingLoopWakesWhenTheTimerIsDue) {
  win32::ScopedManualClock clock;
  CWinThread thread;
  TimerWnd wnd;
  ASSERT_TRUE(wnd.Create("main", RECT{}, nullptr, 0));
  ASSERT_EQ(wnd.SetTimer(kSlow, 500), kSlow);
  std::thread advancer([&] {
    ASSERT_TRUE(clock->waitForTimedWaiters(1));
    clock->advance(milliseconds(500));
  });
  ASSERT_TRUE(thread.PumpMessage());
  advancer.join();
  EXPECT_EQ(wnd.log, std::vector<std::string>{"timer2"});
  // From another thread a timer is refused: it belongs to the window's thread.
  std::thread([&] { EXPECT_EQ(wnd.SetTimer(kFast, 100), 0u); }).join();
  wnd.DestroyWindow();
}

}  // namespace
