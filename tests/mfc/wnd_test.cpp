/*
 * Drives CWnd and CWinThread through message maps, the thread's queue, creation and destruction,
 * geometry, window state and posting from other threads. Each test sets up a CWinThread before its
 * first window and then works on the windows by sends, which run the handler before they return,
 * or by posts, which wait until the thread pumps. Handlers write to a log or to counters, and the
 * tests compare these with the expected order or totals. Handles are copied before a window goes,
 * because the CWnd gives them up while the old values are still needed to show that they are dead.
 */
#include "platform/mfc/wnd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/win32_error.h"

namespace {

// Offsets 1 to 3 from WM_USER are taken here, which leaves WM_USER + 9 free as the unmapped
// message in the dispatch table.
constexpr UINT WM_USER_FIRST = WM_USER + 1;
constexpr UINT WM_USER_SECOND = WM_USER + 2;
constexpr UINT WM_USER_RECORD = WM_USER + 3;
constexpr UINT IDC_CONNECT = 1001;
constexpr UINT IDC_TREE = 1002;

// A window that logs what its map dispatched.
class LoggingWnd : public CWnd {
 public:
  // The log is held by reference and must outlive the window. Several windows may share one log;
  // the name in front of each entry tells them apart and shows how their messages interleave.
  explicit LoggingWnd(std::vector<std::string>& log, std::string name = "w")
      : log_(log), name_(std::move(name)) {
    OnMessage(WM_USER_FIRST, [this](WPARAM w, LPARAM) { return note("first", w); });
    OnMessage(WM_USER_SECOND, [this](WPARAM w, LPARAM) { return note("second", w); });
    // A command handler returns nothing, so the 7 from note is dropped and the send yields 0, as
    // the table expects.
    OnCommand(IDC_CONNECT, [this] { note("connect", 0); });
    OnNotify(NM_CLICK, IDC_TREE, [this](NMHDR&) { return note("click", 0); });
    OnNotify(NM_RCLICK, IDC_TREE, [this](NMHDR&) { return note("rclick", 0); });
    OnNotify(NM_DBLCLK, IDC_TREE, [this](NMHDR&) { return note("dblclick", 0); });
  }

  // Appends name, event and a nonzero wParam: window "w" given WM_USER_FIRST with 3 logs
  // "w:first3", while 0 adds no number. The 7 differs from the 0 of an unhandled message, so a
  // test can see that the handler's own result came back.
  LRESULT note(const std::string& what, WPARAM w) {
    log_.push_back(name_ + ":" + what + (w != 0 ? std::to_string(w) : ""));
    return 7;
  }

 private:
  std::vector<std::string>& log_;
  std::string name_;
};

TEST(MessageMap, DispatchesByMessageCommandIdAndNotificationCode) {
  struct Case {
    const char* name;
    UINT message;
    WPARAM wParam;
    UINT notifyCode;  // WM_NOTIFY only
    UINT notifyId;
    LRESULT result;
    const char* logged;  // "" for nothing
  };
  // MAKEWPARAM puts the control id in the low word and the notification code in the high word.
  // BN_CLICKED is 0, so the row with code 5 carries the mapped id and must still reach no handler.
  const Case cases[] = {
      {"private message", WM_USER_FIRST, 3, 0, 0, 7, "w:first3"},
      {"unmapped private message", WM_USER + 9, 0, 0, 0, 0, ""},
      {"command by id", WM_COMMAND, MAKEWPARAM(IDC_CONNECT, BN_CLICKED), 0, 0, 0, "w:connect"},
      {"command of another id", WM_COMMAND, MAKEWPARAM(IDC_CONNECT + 1, BN_CLICKED), 0, 0, 0, ""},
      {"command with another notification", WM_COMMAND, MAKEWPARAM(IDC_CONNECT, 5), 0, 0, 0, ""},
      {"click", WM_NOTIFY, IDC_TREE, NM_CLICK, IDC_TREE, 7, "w:click"},
      {"right click", WM_NOTIFY, IDC_TREE, NM_RCLICK, IDC_TREE, 7, "w:rclick"},
      {"double click", WM_NOTIFY, IDC_TREE, NM_DBLCLK, IDC_TREE, 7, "w:dblclick"},
      {"click from another control", WM_NOTIFY, IDC_TREE + 1, NM_CLICK, IDC_TREE + 1, 0, ""},
  };
  CWinThread thread;
  std::vector<std::string> log;
  LoggingWnd wnd(log);
  ASSERT_TRUE(wnd.Create("main", RECT{0, 0, 100, 100}, nullptr, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    // NMHDR takes the id before the code, the reverse of their order in Case. The header can live
    // on the stack because SendMessage returns only after the handler has finished with it.
    NMHDR header{nullptr, c.notifyId, c.notifyCode};
    LPARAM lParam = c.message == WM_NOTIFY ? reinterpret_cast<LPARAM>(&header) : 0;
    EXPECT_EQ(wnd.SendMessage(c.message, c.wParam, lParam), c.result);
    EXPECT_EQ(
        log, std::string(c.logged).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged});
  }
  wnd.DestroyWindow();
}

TEST(MessageQueue, SendRunsAtOncePostsKeepOneOrderAcrossTheThreadsWindows) {
  CWinThread thread;
  std::vector<std::string> log;
  LoggingWnd a(log, "a");
  LoggingWnd b(log, "b");
  ASSERT_TRUE(a.Create("a", RECT{}, nullptr, 0));
  ASSERT_TRUE(b.Create("b", RECT{}, nullptr, 0));
  ASSERT_TRUE(a.PostMessage(WM_USER_FIRST, 1));
  ASSERT_TRUE(b.PostMessage(WM_USER_FIRST, 2));
  ASSERT_TRUE(a.PostMessage(WM_USER_SECOND, 3));
  // Sent after three posts yet logged first: a send on the window's own thread calls the handler
  // directly and does not wait behind the queue.
  EXPECT_EQ(b.SendMessage(WM_USER_SECOND, 4), 7);
  EXPECT_EQ(log, (std::vector<std::string>{"b:second4"}));
  // The result counts the dispatched messages. The log then shows a, b, a as posted, not grouped
  // by window.
  EXPECT_EQ(thread.PumpPending(), 3);
  EXPECT_EQ(log, (std::vector<std::string>{"b:second4", "a:first1", "b:first2", "a:second3"}));

  // WM_QUIT ends Run after what was posted before it.
  log.clear();
  ASSERT_TRUE(b.PostMessage(WM_USER_FIRST, 5));
  PostQuitMessage(42);
  // Queued behind the quit, so "a:first6" must not show up in the log that Run leaves.
  ASSERT_TRUE(a.PostMessage(WM_USER_FIRST, 6));
  EXPECT_EQ(thread.Run(), 42);
  EXPECT_EQ(log, (std::vector<std::string>{"b:first5"}));
  // The quit outlasts Run: pumping again still reports false, although one more message was posted
  // after it.
  EXPECT_FALSE(thread.PumpMessage());
  a.DestroyWindow();
  b.DestroyWindow();
}

// Accepts or refuses WM_CREATE, logs the messages that shape it, and keeps a minimum track size.
class ShapedWnd : public CWnd {
 public:
  // The log is captured by reference and has to outlive the window, since WM_DESTROY still writes
  // to it.
  ShapedWnd(bool refuse, std::vector<std::string>& log) {
    OnMessage(WM_CREATE, [this, refuse, &log](WPARAM, LPARAM lParam) -> LRESULT {
      // The handle is already valid during WM_CREATE. It is kept here because a refused window has
      // no other way to show which handle it had.
      created = GetSafeHwnd();
      const CREATESTRUCT& create = *reinterpret_cast<const CREATESTRUCT*>(lParam);
      log.push_back("create " + std::to_string(create.rect.Width()));
      return refuse ? -1 : 0;
    });
    OnMessage(WM_DESTROY, [&log](WPARAM, LPARAM) -> LRESULT {
      log.push_back("destroy");
      return 0;
    });
    // WM_SIZE packs the width in the low word and the height in the high word, so a 30 by 20
    // window logs "size 30x20".
    OnMessage(WM_SIZE, [&log](WPARAM, LPARAM lParam) -> LRESULT {
      log.push_back("size " + std::to_string(LOWORD(lParam)) + "x" + std::to_string(HIWORD(lParam)));
      return 0;
    });
    // The sender passes a structure to fill in; the answer goes back through the pointer, not
    // through the result.
    OnMessage(WM_GETMINMAXINFO, [](WPARAM, LPARAM lParam) -> LRESULT {
      reinterpret_cast<MINMAXINFO*>(lParam)->ptMinTrackSize = POINT{600, 350};
      return 0;
    });
  }
  HWND created = nullptr;
};

TEST(WindowCreation, MinusOneFromCreateRefusesTheWindow) {
  CWinThread thread;
  std::vector<std::string> log;
  CWnd parent;
  ASSERT_TRUE(parent.Create("parent", RECT{0, 0, 800, 600}, nullptr, 0));
  ShapedWnd refused(true, log);
  EXPECT_FALSE(refused.Create("child", RECT{0, 0, 30, 20}, &parent, 5));
  // The refused window gets WM_DESTROY to undo what WM_CREATE began, but no WM_SIZE.
  EXPECT_EQ(log, (std::vector<std::string>{"create 30", "destroy"}));
  ASSERT_NE(refused.created, nullptr);
  EXPECT_FALSE(IsWindow(refused.created));
  EXPECT_EQ(refused.GetSafeHwnd(), nullptr);
  EXPECT_EQ(parent.GetDlgItem(5), nullptr);
  EXPECT_FALSE(PostMessage(refused.created, WM_USER_FIRST, 0, 0));

  log.clear();
  ShapedWnd accepted(false, log);
  ASSERT_TRUE(accepted.Create("child", RECT{0, 0, 30, 20}, &parent, 5));
  // The size stays 30x20 although the handler asks for at least 600x350: the minimum does not
  // apply to a child window.
  EXPECT_EQ(log, (std::vector<std::string>{"create 30", "size 30x20"}));
  EXPECT_EQ(parent.GetDlgItem(5), &accepted);

  // Destroying the parent takes the child with it.
  log.clear();
  HWND child = accepted.GetSafeHwnd();
  parent.DestroyWindow();
  EXPECT_EQ(log, (std::vector<std::string>{"destroy"}));
  EXPECT_FALSE(IsWindow(child));
}

TEST(WindowCreation, ATopLevelWindowIsKeptAtItsMinimumTrackSize) {
  CWinThread thread;
  std::vector<std::string> log;
  ShapedWnd main(false, log);
  ASSERT_TRUE(main.Create("main", RECT{10, 20, 810, 620}, nullptr, 0));
  log.clear();
  // Asks for 200 by 900. The width is raised to 600 and the height, already above 350, is kept;
  // the origin stays, so the right edge becomes 10 + 600 = 610.
  main.MoveWindow(RECT{10, 20, 210, 920});
  EXPECT_EQ(main.GetWindowRect(), (RECT{10, 20, 610, 920}));
  EXPECT_EQ(main.GetClientRect(), (RECT{0, 0, 600, 900}));
  EXPECT_EQ(log, (std::vector<std::string>{"size 600x900"}));
  main.DestroyWindow();
}

TEST(WindowCreation, SetWindowPosMovesSizesShowsAndKeepsTheTopmostBand) {
  CWinThread thread;
  std::vector<std::string> log;
  ShapedWnd main(false, log);
  ASSERT_TRUE(main.Create("main", RECT{10, 20, 810, 620}, nullptr, 0));
  main.ShowWindow(FALSE);
  // The steps build on each other, so their order matters. The second ignores its HWND_NOTOPMOST
  // and zero size because of its flags: 1 + 700 and 2 + 400 give 701 and 402. The third asks for a
  // width of 100, gets 600 and ends at 601. The last finally leaves the topmost band and, with no
  // show flag, stays hidden.
  const struct {
    HWND after;
    int x, y, cx, cy;
    UINT flags;
    RECT rect;
    BOOL topmost, visible;
  } steps[] = {
      {HWND_TOPMOST, 5, 6, 700, 400, SWP_SHOWWINDOW | SWP_NOACTIVATE, RECT{5, 6, 705, 406}, TRUE, TRUE},
      {HWND_NOTOPMOST, 1, 2, 0, 0, SWP_NOZORDER | SWP_NOSIZE, RECT{1, 2, 701, 402}, TRUE, TRUE},
      {nullptr, 0, 0, 100, 900, SWP_NOMOVE | SWP_HIDEWINDOW, RECT{1, 2, 601, 902}, TRUE, FALSE},  // min size
      {HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE, RECT{1, 2, 601, 902}, FALSE, FALSE},
  };
  for (const auto& step : steps) {
    EXPECT_TRUE(main.SetWindowPos(step.after, step.x, step.y, step.cx, step.cy, step.flags));
    EXPECT_EQ(main.GetWindowRect(), step.rect);
    EXPECT_EQ(main.IsTopmost(), step.topmost);
    EXPECT_EQ(main.IsWindowVisible(), step.visible);
  }
  main.DestroyWindow();
  EXPECT_FALSE(main.SetWindowPos(HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
}

TEST(WindowState, TextEnabledVisibleCheckedAreTheWindowsOwn) {
  CWinThread thread;
  CWnd button;
  ASSERT_TRUE(button.Create("Connect", RECT{0, 0, 80, 24}, nullptr, IDC_CONNECT));
  EXPECT_EQ(button.GetWindowText(), "Connect");
  button.SetWindowText("Disconnect");
  EXPECT_EQ(button.GetWindowText(), "Disconnect");
  // The result is the former disabled state, as in Win32, so FALSE here does not mean failure.
  EXPECT_FALSE(button.EnableWindow(FALSE));  // was enabled
  EXPECT_FALSE(button.IsWindowEnabled());
  EXPECT_TRUE(button.EnableWindow(TRUE));  // was disabled
  button.ShowWindow(FALSE);
  EXPECT_FALSE(button.IsWindowVisible());
  button.SetCheck(TRUE);
  EXPECT_TRUE(button.GetCheck());
  button.DestroyWindow();
}

// Minimising and restoring tell the window by WM_SIZE and repaint it; showing or hiding alone does not.
TEST(WindowState, MinimiseAndRestoreSendSizeAndRepaint) {
  CWinThread thread;
  class SizeWnd : public CWnd {
   public:
    SizeWnd() {
      OnMessage(WM_SIZE, [this](WPARAM kind, LPARAM size) {
        sizes.push_back({kind, size});
        return 0;
      });
      OnMessage(WM_PAINT, [this](WPARAM, LPARAM) {
        ++paints;
        return 0;
      });
    }
    std::vector<std::pair<WPARAM, LPARAM>> sizes;
    int paints = 0;
  } wnd;
  ASSERT_TRUE(wnd.Create("main", RECT{10, 10, 110, 60}, nullptr, 0));
  // Drains what creation queued, so that the paint count taken below is a settled baseline.
  thread.PumpPending();
  wnd.sizes.clear();
  const int paints = wnd.paints;
  struct Step {
    int command;
    BOOL iconic;
    bool sized;
  };
  // Each command acts on the state the previous one left. SW_SHOW keeps a minimised window
  // minimised, and a second minimise sends nothing. TRUE equals SW_SHOWNORMAL (1): it restores a
  // minimised window but changes nothing on a restored one.
  for (const Step& step :
       {Step{SW_MINIMIZE, TRUE, true}, Step{5 /* SW_SHOW */, TRUE, false},
        Step{SW_SHOWMINIMIZED, TRUE, false}, Step{SW_RESTORE, FALSE, true}, Step{TRUE, FALSE, false},
        Step{SW_SHOWMINIMIZED, TRUE, true}, Step{TRUE, FALSE, true}}) {
    SCOPED_TRACE(step.command);
    wnd.sizes.clear();
    wnd.ShowWindow(step.command);
    EXPECT_EQ(wnd.IsIconic(), step.iconic);
    // A minimised window still counts as visible.
    EXPECT_TRUE(wnd.IsWindowVisible());
    ASSERT_EQ(wnd.sizes.size(), step.sized ? 1u : 0u);
    if (step.sized) {
      // Restoring reports the full size again, 110 - 10 = 100 by 60 - 10 = 50, while minimising
      // reports 0.
      EXPECT_EQ(wnd.sizes[0], (std::pair<WPARAM, LPARAM>{step.iconic ? SIZE_MINIMIZED : SIZE_RESTORED,
                                                         step.iconic ? 0 : MAKELPARAM(100, 50)}));
    }
  }
  // Repaints arrive through the queue, so they are counted only after pumping. The test asks for
  // more than before, not for an exact number.
  thread.PumpPending();
  EXPECT_GT(wnd.paints, paints);
  EXPECT_EQ(wnd.GetWindowRect(), (RECT{10, 10, 110, 60}));

  // The foreground window is one that exists.
  EXPECT_TRUE(SetForegroundWindow(wnd.GetSafeHwnd()));
  EXPECT_EQ(GetForegroundWindow(), wnd.GetSafeHwnd());
  const HWND gone = wnd.GetSafeHwnd();
  wnd.DestroyWindow();
  EXPECT_EQ(GetForegroundWindow(), nullptr);
  EXPECT_FALSE(SetForegroundWindow(gone));
}

// Takes the records posted to it, and those still queued when it goes.
class RecordWnd : public CWnd {
 public:
  RecordWnd() {
    OnMessage(WM_USER_RECORD, [this](WPARAM, LPARAM lParam) -> LRESULT {
      // lParam carries ownership of a heap int; the unique_ptr frees it when the handler returns.
      std::unique_ptr<int> record(reinterpret_cast<int*>(lParam));
      ++received;
      return 0;
    });
  }
  int received = 0;
  int dropped = 0;

 protected:
  // Called for messages that were accepted but not dispatched before the window went. Their
  // records have no other owner left, so they are freed here.
  void OnPostedMessageDropped(const MSG& message) override {
    if (message.message != WM_USER_RECORD) return;
    std::unique_ptr<int> record(reinterpret_cast<int*>(message.lParam));
    ++dropped;
  }
};

// A successful post hands the record over, and a refused one leaves it with the sender. Each
// accepted record must therefore end up in exactly one of received or dropped.
TEST(MessageQueue, RecordsPostedFromWorkersAreFreedByReceiverQueueOrSender) {
  CWinThread thread;
  RecordWnd wnd;
  ASSERT_TRUE(wnd.Create("main", RECT{}, nullptr, 0));
  HWND target = wnd.GetSafeHwnd();
  constexpr int kWorkers = 3;
  std::atomic<int> posted{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    // Worker 0 posts as the core does, straight to the Win32 handle.
    auto post = i == 0 ? &PostMessageW : &PostMessage;
    // The function pointer is captured by value because it is local to the loop body; the rest is
    // captured by reference and lives past the joins.
    workers.emplace_back([&, post] {
      // Posts until the window is gone; the record of the refused post stays the sender's.
      for (;;) {
        auto record = std::make_unique<int>(1);
        if (!post(target, WM_USER_RECORD, 0, reinterpret_cast<LPARAM>(record.get()))) {
          EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
          ++refused;
          return;
        }
        // Let go only after the post succeeded. The receiver may already have freed the int by
        // now, which does no harm because release gives up the pointer without touching what it
        // points to.
        record.release();
        ++posted;
      }
    });
  }
  while (wnd.received < 200) ASSERT_TRUE(thread.PumpMessage());
  // A send from another thread is refused rather than run on the wrong thread.
  std::thread([&] {
    EXPECT_EQ(SendMessage(target, WM_USER_RECORD, 0, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  }).join();
  // Must come before the joins: the workers stop only on a refused post, so joining them first
  // would wait forever.
  wnd.DestroyWindow();
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(refused.load(), kWorkers);
  // Compared after the joins, when posted can no longer change.
  EXPECT_EQ(wnd.received + wnd.dropped, posted.load());
  // Tokens of the gone window's messages are skipped.
  thread.PumpPending();
  EXPECT_EQ(wnd.received + wnd.dropped, posted.load());
}

TEST(MessageQueue, PlainWin32PostsFromAnotherThreadArriveInOrderWithWindowPosts) {
  CWinThread thread;
  // Only handlers pumped on this thread write to the log, so it needs no lock while the worker
  // posts.
  std::vector<std::string> log;
  LoggingWnd wnd(log);
  ASSERT_TRUE(wnd.Create("main", RECT{}, nullptr, 0));
  HWND target = wnd.GetSafeHwnd();
  constexpr WPARAM kPairs = 50;
  // Alternates the two ways of posting, so any reordering between them would break the sequence
  // first1, second1, first2, second2 that is built below.
  std::thread worker([&] {
    for (WPARAM i = 1; i <= kPairs; ++i) {
      EXPECT_TRUE(PostMessageW(target, WM_USER_FIRST, i, 0));
      EXPECT_TRUE(PostMessage(target, WM_USER_SECOND, i, 0));
    }
  });
  // Blocks in the thread's queue: a plain post must wake it without a window post behind it.
  while (log.size() < 2 * kPairs) ASSERT_TRUE(thread.PumpMessage());
  worker.join();
  std::vector<std::string> expected;
  for (WPARAM i = 1; i <= kPairs; ++i) {
    expected.push_back("w:first" + std::to_string(i));
    expected.push_back("w:second" + std::to_string(i));
  }
  EXPECT_EQ(log, expected);
  // A lone plain post is seen too.
  ASSERT_TRUE(PostMessageW(target, WM_USER_FIRST, 99, 0));
  // Here PumpPending must find the message without blocking, and must count it once.
  EXPECT_EQ(thread.PumpPending(), 1);
  EXPECT_EQ(log.back(), "w:first99");
  wnd.DestroyWindow();
}

}  // namespace
