#include "hubdesk/core/command_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "hubdesk/core/program_state.h"
#include "platform/win32/clock.h"
#include "platform/win32/completion_port.h"
#include "platform/win32/event.h"
#include "platform/win32/failure_injection.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/thread.h"
#include "platform/win32/waitable_object.h"
#include "platform/win32/window.h"

namespace {

// What the test commands record: the order they ran in, overlaps, and destructions.
struct Journal {
  std::mutex mutex;
  std::vector<int> executed;
  std::vector<int> destroyed;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  HANDLE ran = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // set after each Execute
  ~Journal() { CloseHandle(ran); }
};

class RecordingCmd final : public CCommand {
 public:
  RecordingCmd(Journal& journal, int id) : journal_(journal), id_(id) {}
  ~RecordingCmd() override {
    std::lock_guard lock(journal_.mutex);
    journal_.destroyed.push_back(id_);
  }
  void Execute() override {
    if (journal_.running.fetch_add(1) != 0) journal_.overlapped = true;
    std::this_thread::yield();
    {
      std::lock_guard lock(journal_.mutex);
      // Destroyed only after it ran: its own id is not yet among the destroyed.
      for (int id : journal_.destroyed) EXPECT_NE(id, id_);
      journal_.executed.push_back(id_);
    }
    journal_.running.fetch_sub(1);
    SetEvent(journal_.ran);
  }

 private:
  Journal& journal_;
  int id_;
};

// Blocks the execute thread until released, so that tests can queue behind it.
class GateCmd final : public CCommand {
 public:
  GateCmd(HANDLE entered, HANDLE release) : entered_(entered), release_(release) {}
  void Execute() override {
    SetEvent(entered_);
    WaitForSingleObject(release_, INFINITE);
  }

 private:
  HANDLE entered_;
  HANDLE release_;
};

class CommandQueueTest : public testing::Test {
 protected:
  void SetUp() override {
    g_hMainWnd = win32::createWindow();
    g_hCommandPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 2);
    ASSERT_NE(g_hCommandPort, nullptr);
  }
  void TearDown() override {
    DestroyWindow(g_hMainWnd);
    g_hMainWnd = nullptr;
  }

  // Starts the execute thread on a fresh context, as the main dialog does.
  static void start(CExecuteThread& context) {
    context.completionPort = g_hCommandPort;
    context.thread = CreateThread(nullptr, 0, ExecuteThread, &context, 0, nullptr);
    ASSERT_NE(context.thread, nullptr);
  }

  // The thread-end notices waiting in the main dialog's queue.
  static int threadEndNotices() {
    int count = 0;
    MSG message{};
    while (PeekMessageW(&message, g_hMainWnd, 0, 0, PM_REMOVE)) {
      EXPECT_EQ(message.message, WM_USER + 16);
      EXPECT_EQ(message.wParam, 0u);
      EXPECT_EQ(message.lParam, 0);
      ++count;
    }
    return count;
  }
};

TEST_F(CommandQueueTest, RunsCommandsOneAtATimeInPostingOrderAndDestroysThoseQueuedAfterQuit) {
  Journal journal;
  {
    CExecuteThread context;
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    start(context);
    // Held at the gate, the thread leaves the rest queued, so the posting order alone decides.
    ASSERT_TRUE(PostCommand(new GateCmd(entered, release)));
    ASSERT_EQ(WaitForSingleObject(entered, INFINITE), WAIT_OBJECT_0);
    std::vector<std::thread> producers;
    std::atomic<int> next{0};
    std::vector<int> postedOrder(3);
    std::mutex orderLock;
    for (int p = 0; p < 3; ++p) {
      producers.emplace_back([&] {
        std::lock_guard lock(orderLock);  // the posting order is recorded with the post itself
        const int id = next.fetch_add(1) + 1;
        postedOrder[static_cast<size_t>(id - 1)] = id;
        EXPECT_TRUE(PostCommand(new RecordingCmd(journal, id)));
      });
    }
    for (auto& producer : producers) producer.join();
    ASSERT_TRUE(PostCommand(new CQuitThreadCmd(&context.run)));
    ASSERT_TRUE(PostCommand(new RecordingCmd(journal, 99)));
    SetEvent(release);
    ASSERT_EQ(WaitForSingleObject(context.thread, INFINITE), WAIT_OBJECT_0);
    {
      std::lock_guard lock(journal.mutex);
      EXPECT_EQ(journal.executed, (std::vector<int>{1, 2, 3}));
      EXPECT_EQ(journal.destroyed, (std::vector<int>{1, 2, 3}));
    }
    EXPECT_FALSE(journal.overlapped);
    EXPECT_EQ(context.run, 0);
    CloseHandle(entered);
    CloseHandle(release);
  }
  // The context's end destroyed the command behind the quit without running it.
  EXPECT_EQ(journal.executed, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(journal.destroyed, (std::vector<int>{1, 2, 3, 99}));
  EXPECT_EQ(threadEndNotices(), 1);
}

TEST_F(CommandQueueTest, AFailedWaitEndsTheThreadWithOneNotice) {
  {
    CExecuteThread context;
    start(context);
    CloseHandle(g_hCommandPort);  // wakes the waiting thread with a failed wait
    ASSERT_EQ(WaitForSingleObject(context.thread, INFINITE), WAIT_OBJECT_0);
    // Only once the thread is gone: it reads the port until then, and the context must not close it again.
    context.completionPort = nullptr;
    EXPECT_EQ(context.run, 1);
  }
  EXPECT_EQ(threadEndNotices(), 1);
}

TEST_F(CommandQueueTest, ACommandThatCannotBePostedIsDestroyed) {
  Journal journal;
  CloseHandle(g_hCommandPort);
  EXPECT_FALSE(PostCommand(new RecordingCmd(journal, 1)));
  EXPECT_TRUE(journal.executed.empty());
  EXPECT_EQ(journal.destroyed, std::vector<int>{1});
}

TEST_F(CommandQueueTest, WaitingForTheQueuedCommandsReturnsOnceTheyRanOrWhenTheTimeIsUp) {
  Journal journal;
  HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  {
    CExecuteThread context;
    start(context);
    // Held behind a command that does not end: the wait gives up.
    PostCommand(new GateCmd(entered, release));
    PostCommand(new RecordingCmd(journal, 1));
    ASSERT_EQ(WaitForSingleObject(entered, INFINITE), WAIT_OBJECT_0);
    EXPECT_FALSE(WaitForQueuedCommands(0));
    SetEvent(release);
    PostCommand(new RecordingCmd(journal, 2));
    EXPECT_TRUE(WaitForQueuedCommands(INFINITE));
    {
      std::lock_guard lock(journal.mutex);
      EXPECT_EQ(journal.executed, (std::vector<int>{1, 2}));
    }
    PostCommand(new CQuitThreadCmd(&context.run));
    // Behind the quit nothing runs.
    EXPECT_FALSE(WaitForQueuedCommands(0));
  }
  CloseHandle(entered);
  CloseHandle(release);
  EXPECT_EQ(threadEndNotices(), 1);
}

// A timer callback that posts its copy, as the connect retry does.
void postCopy(void* parameter, BOOLEAN) {
  if (CCommand* copy = retryTimerFired(parameter)) PostCommand(copy);
}

TEST_F(CommandQueueTest, RetryTimersPostTheirCopyWhenDueAndLeaveNothingBehind) {
  win32::ScopedManualClock clock;
  Journal journal;
  {
    CExecuteThread context;
    ASSERT_NE(g_hTimerQueue, nullptr);
    start(context);
    ASSERT_TRUE(StartRetryTimer(new RecordingCmd(journal, 1), postCopy, 1000));
    ASSERT_TRUE(StartRetryTimer(new RecordingCmd(journal, 2), postCopy, 5000));
    ASSERT_TRUE(clock->waitForTimedWaiters(1));
    clock->advance(std::chrono::milliseconds(999));
    EXPECT_TRUE(journal.executed.empty());
    clock->advance(std::chrono::milliseconds(1));
    // The copy runs on the execute thread; the quit behind it lets the test join.
    ASSERT_EQ(WaitForSingleObject(journal.ran, INFINITE), WAIT_OBJECT_0);
    ASSERT_TRUE(PostCommand(new CQuitThreadCmd(&context.run)));
    ASSERT_EQ(WaitForSingleObject(context.thread, INFINITE), WAIT_OBJECT_0);
    // A parameter that is no registered copy is refused.
    int stranger = 0;
    EXPECT_EQ(retryTimerFired(&stranger), nullptr);
  }
  // The timer that never fired was dropped with the queue, and its copy destroyed.
  EXPECT_EQ(journal.executed, std::vector<int>{1});
  EXPECT_EQ(journal.destroyed, (std::vector<int>{1, 2}));
  EXPECT_EQ(g_hTimerQueue, nullptr);
  EXPECT_EQ(threadEndNotices(), 1);
}

TEST_F(CommandQueueTest, ARetryThatCannotGetATimerDestroysItsCopy) {
  Journal journal;
  {
    CExecuteThread context;
    win32::failNext(win32::FailurePoint::CreateTimerQueueTimer);
    EXPECT_FALSE(StartRetryTimer(new RecordingCmd(journal, 1), postCopy, 1000));
    EXPECT_EQ(journal.destroyed, std::vector<int>{1});
  }
  win32::failNext(win32::FailurePoint::CreateTimerQueue);
  CExecuteThread withoutTimers;
  EXPECT_EQ(g_hTimerQueue, nullptr);
  EXPECT_FALSE(StartRetryTimer(new RecordingCmd(journal, 2), postCopy, 1000));
  EXPECT_EQ(journal.destroyed, (std::vector<int>{1, 2}));
  CloseHandle(g_hCommandPort);
}

}  // namespace
