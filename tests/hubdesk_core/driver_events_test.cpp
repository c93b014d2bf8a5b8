// The listener's handling of driver events and the connect command's retry, without a driver: events
// are crafted, and with no control device open every claim fails.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

#include "hubdesk/core/command_queue.h"
#include "hubdesk/core/commands.h"
#include "hubdesk/core/driver_api.h"
#include "hubdesk/core/driver_listener.h"
#include "hubdesk/core/program_state.h"
#include "hubdesk/core/server_model.h"
#include "platform/win32/clock.h"
#include "platform/win32/completion_port.h"
#include "platform/win32/debug_output.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/thread.h"
#include "platform/win32/waitable_object.h"
#include "platform/win32/window.h"

namespace {

using Bytes = std::vector<uint8_t>;

class DriverEventsTest : public testing::Test {
 protected:
  void SetUp() override {
    win32::setDebugOutputToStderr(false);
    masterBusHandle = INVALID_HANDLE_VALUE;
    g_hMainWnd = win32::createWindow();
    g_hSendRequestWnd = win32::createWindow();
    g_hCommandPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 2);
    std::lock_guard lock(g_csServerList);
    GetServerList().clear();
    AddServer("10.0.0.5", "Office", "1", "", "1");
    auto devices = std::make_unique<CDeviceList>();
    devices->push_back(std::make_unique<CDevice>());
    devices->back()->deviceNo = "3";
    DataUtility("10.0.0.5", std::move(devices));
    // Filling the model can post tree messages. They are dropped here so that tests can check
    // exact message counts.
    for (MSG m; PeekMessageW(&m, g_hMainWnd, 0, 0, PM_REMOVE);) freeRecord(m);
  }
  // Messages and commands are freed while the windows and the port still exist, because the queues
  // are the only way left to reach those pointers.
  void TearDown() override {
    for (MSG m; PeekMessageW(&m, g_hMainWnd, 0, 0, PM_REMOVE);) freeRecord(m);
    for (auto* command : queued()) delete command;
    if (g_hCommandPort != nullptr) CloseHandle(g_hCommandPort);
    g_hCommandPort = nullptr;
    DestroyWindow(g_hMainWnd);
    DestroyWindow(g_hSendRequestWnd);
    g_hMainWnd = g_hSendRequestWnd = nullptr;
    std::lock_guard lock(g_csServerList);
    GetServerList().clear();
    win32::setDebugOutputToStderr(true);
  }

  // The message number alone tells which type lParam points to, so the cast must match it. Other
  // messages are left untouched; a new message that carries a heap record needs its own line here
  // or the record leaks.
  static void freeRecord(const MSG& m) {
    if (m.message == WM_USER_REMOTE_REQUEST) delete reinterpret_cast<CRemoteRequestInfo*>(m.lParam);
    if (m.message == WM_USER_CMD_RESULT) delete reinterpret_cast<CCmdResult*>(m.lParam);
    if (m.message >= WM_USER + 19 && m.message <= WM_USER + 23)
      delete reinterpret_cast<CTreeNodeInfo*>(m.lParam);
  }

  // The commands waiting in the queue, taken off it.
  static std::vector<CCommand*> queued() {
    std::vector<CCommand*> commands;
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    // The zero timeout makes the call fail at once on an empty queue, which ends the loop. The
    // command pointer travels in the completion key, not in the OVERLAPPED, and from here on the
    // caller owns it.
    while (g_hCommandPort != nullptr &&
           GetQueuedCompletionStatus(g_hCommandPort, &bytes, &key, &overlapped, 0)) {
      commands.push_back(reinterpret_cast<CCommand*>(key));
    }
    return commands;
  }

  // Empties the window's queue without freeing records, so a caller that expects messages with a
  // record must delete it or pass the message to freeRecord.
  static std::vector<MSG> messages(HWND window) {
    std::vector<MSG> all;
    for (MSG m; PeekMessageW(&m, window, 0, 0, PM_REMOVE);) all.push_back(m);
    return all;
  }

  // Builds a type 4 event: the command at byte 1, the device number at 2, the server address at 3,
  // the remote address at 7, the name length at 11 with its low byte first, and the name from byte
  // 15. The length is a separate argument so that a test can claim more or less than it sends.
  static Bytes requestEvent(uint8_t cmd, uint8_t devNO, const std::string& server, const std::string& remote,
                            uint32_t nameLength, const std::string& name) {
    Bytes event(15, 0);
    event[0] = 4;
    event[1] = cmd;
    event[2] = devNO;
    const uint32_t s = ipValue(server), r = ipValue(remote);
    std::memcpy(&event[3], &s, 4);
    std::memcpy(&event[7], &r, 4);
    for (int i = 0; i < 4; ++i)
      event[11 + static_cast<size_t>(i)] = static_cast<uint8_t>(nameLength >> (8 * i));
    event.insert(event.end(), name.begin(), name.end());
    return event;
  }
};

TEST_F(DriverEventsTest, EachEventTypeBecomesItsCommandOrNothing) {
  Bytes deviceListChanged(13, 0);
  deviceListChanged[0] = 1;
  const uint32_t ip = ipValue("10.0.0.5");
  // The server address fills the last four bytes of the event, 9 to 12, so anything shorter than
  // 13 bytes cannot hold it.
  std::memcpy(&deviceListChanged[9], &ip, 4);
  DispatchDriverEvent(deviceListChanged);
  DispatchDriverEvent(Bytes{2});
  DispatchDriverEvent(Bytes{3});
  // None of these types may queue a command or post a message. Type 4 is missing from the list
  // because the next test covers it.
  for (uint8_t ignored : {0, 5, 6, 7, 200}) DispatchDriverEvent(Bytes{ignored, 1, 2, 3});
  DispatchDriverEvent(Bytes{1, 0, 0});  // too short to name a server

  auto commands = queued();
  // Nine events went in and only the three complete ones of types 1, 2 and 3 come out, in the
  // order they were dispatched.
  ASSERT_EQ(commands.size(), 3u);
  auto* update = dynamic_cast<CUpdateDeviceListCmd*>(commands[0]);
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->serverIp, "10.0.0.5");
  EXPECT_NE(dynamic_cast<CGetAllServerDeviceListCmd*>(commands[1]), nullptr);
  auto* reopen = dynamic_cast<CIntiSocketUDPListener*>(commands[2]);
  ASSERT_NE(reopen, nullptr);
  EXPECT_TRUE(reopen->reopen);
  for (auto* command : commands) delete command;
  EXPECT_TRUE(messages(g_hMainWnd).empty());
}

TEST_F(DriverEventsTest, RequestEventsReachTheDialogOrTheModel) {
  struct Case {
    const char* what;
    uint32_t nameLength;
    std::string name;
    std::string expected;
  };
  // Claimed and sent lengths disagree on purpose: 40 claimed with 4 sent yields those 4, and 100
  // is cut to 63. The byte 0x80 is -128 when read as signed, and yields no name. The terminator
  // row passes an explicit size of 7, since a plain literal would stop at the null.
  const std::vector<Case> names = {
      {"a name", 6, "HOST-7", "HOST-7"},
      {"its terminator dropped", 7, std::string("HOST-7\0", 7), "HOST-7"},
      {"no name", 0, "ignored", ""},
      {"a negative length byte", 0x80, "HOST", ""},
      {"longer than what came", 40, "HOST", "HOST"},
      {"longer than its field", 100, std::string(100, 'h'), std::string(63, 'h')},
  };
  for (const auto& c : names) {
    DriverListener(requestEvent(1, 3, "10.0.0.5", "10.0.0.9", c.nameLength, c.name));
    auto posted = messages(g_hMainWnd);
    ASSERT_EQ(posted.size(), 1u) << c.what;
    // Takes over the posted record, so it is freed in each round even when a check fails.
    std::unique_ptr<CRemoteRequestInfo> info(reinterpret_cast<CRemoteRequestInfo*>(posted[0].lParam));
    EXPECT_EQ(posted[0].message, WM_USER_REMOTE_REQUEST);
    EXPECT_EQ(info->remoteName, c.expected) << c.what;
    EXPECT_EQ(info->serverIp, "10.0.0.5");
    EXPECT_EQ(info->remoteIp, "10.0.0.9");
    EXPECT_EQ(info->deviceNo, "3");
  }

  DriverListener(requestEvent(3, 3, "10.0.0.5", "10.0.0.9", 0, ""));
  auto cancelled = messages(g_hMainWnd);
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].message, WM_USER_REQUEST_CANCELLED);
  // The cancel message is turned back into server, remote and device. All three are compared,
  // because together they tell which request was withdrawn.
  const CRemoteRequestInfo withdrawn = WithdrawalOf(cancelled[0].wParam, cancelled[0].lParam);
  EXPECT_EQ(withdrawn.serverIp, "10.0.0.5");
  EXPECT_EQ(withdrawn.remoteIp, "10.0.0.9");
  EXPECT_EQ(withdrawn.deviceNo, "3");

  // Command 2 posts nothing and only marks the device in the model. The retry test below sets the
  // same mark by hand to play the owner's refusal.
  DriverListener(requestEvent(2, 3, "10.0.0.5", "10.0.0.9", 0, ""));
  DriverListener(requestEvent(2, 4, "10.0.0.5", "10.0.0.9", 0, ""));  // not in the model
  DriverListener(Bytes{4, 1, 3});                                     // too short
  EXPECT_TRUE(messages(g_hMainWnd).empty());
  std::lock_guard lock(g_csServerList);
  EXPECT_EQ(FindDevice("10.0.0.5", "3")->requestStopped, 1);
}

TEST_F(DriverEventsTest, WithoutAControlDeviceTheListenerReportsOnceAtThe201stPass) {
  win32::ScopedManualClock clock;
  CDriverListenerThread context;
  context.thread = CreateThread(nullptr, 0, DriverListenerThread, &context, 0, nullptr);
  ASSERT_NE(context.thread, nullptr);
  for (int pass = 0; pass < 210; ++pass) {
    // The thread must already be waiting on the clock before time moves. An advance made too early
    // would not count as a pass, and the numbering below would drift.
    ASSERT_TRUE(clock->waitForTimedWaiters(1));
    // 199 advances have been made by now, so the thread is in its 200th wait and nothing may have
    // been reported. The remaining rounds go beyond the 201st pass and would expose a repeated
    // report.
    if (pass == 199) {
      EXPECT_TRUE(messages(g_hMainWnd).empty());
    }
    clock->advance(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(clock->waitForTimedWaiters(1));
  // Cleared while the thread is waiting, so the next advance wakes it to find run at 0 and end.
  context.run = 0;
  clock->advance(std::chrono::milliseconds(10));
  ASSERT_EQ(WaitForSingleObject(context.thread, INFINITE), WAIT_OBJECT_0);
  auto posted = messages(g_hMainWnd);
  // One error and one end message: a second report during the later passes would make it three.
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].message, WM_USER_CMD_RESULT);
  EXPECT_EQ(posted[0].wParam, static_cast<WPARAM>(CMD_ERR_MASTER_BUS));
  EXPECT_EQ(posted[1].message, WM_USER_THREAD_END);
}

// Fail mode 0 reports and 2 only logs, but a missing device number is reported even in mode 2.
// Mode 1, the retrying one, has its own test below.
TEST_F(DriverEventsTest, AFailedConnectIsReportedOrLoggedByItsFailMode) {
  struct Case {
    const char* what;
    std::string deviceNo;
    int failMode;
    bool reported;
  };
  const std::vector<Case> cases = {
      {"no device number", "", 2, true},
      {"report", "3", 0, true},
      {"log only", "3", 2, false},
  };
  for (const auto& c : cases) {
    CConnectDeviceCmd("10.0.0.5", c.deviceNo, 2, WM_USER_CMD_RESULT, c.failMode).Execute();
    auto posted = messages(g_hMainWnd);
    ASSERT_EQ(posted.size(), c.reported ? 1u : 0u) << c.what;
    if (!c.reported) continue;
    std::unique_ptr<CCmdResult> result(reinterpret_cast<CCmdResult*>(posted[0].lParam));
    EXPECT_EQ(posted[0].wParam, static_cast<WPARAM>(CMD_ERR_CONNECT));
    EXPECT_EQ(result->kind, DEVICE_CONNECT);
    EXPECT_EQ(result->serverIp, "10.0.0.5");
    EXPECT_EQ(result->deviceNo, c.deviceNo);
  }
}

// A waiting request's connect is retried each second until the owner refuses (or the user cancels), or
// until its device has been missing from the model for several retries in a row; a brief gap (a
// refresh that found no server) is bridged. Refused and gone are told apart.
TEST_F(DriverEventsTest, ARetryRunsEverySecondUntilItsRequestIsStoppedOrItsDeviceIsGone) {
  win32::ScopedManualClock clock;
  // Replaces the server's whole device list, with device 3 or with nothing. The lock is released
  // before the main window's messages are drained.
  const auto setDevicePresent = [](bool present) {
    {
      std::lock_guard lock(g_csServerList);
      auto devices = std::make_unique<CDeviceList>();
      if (present) {
        devices->push_back(std::make_unique<CDevice>());
        devices->back()->deviceNo = "3";
      }
      DataUtility("10.0.0.5", std::move(devices));
    }
    for (const MSG& m : messages(g_hMainWnd)) freeRecord(m);  // the tree's messages
  };
  enum class Event { Stopped, Removed, Gap };
  const struct {
    const char* what;
    Event event;
    // Counts the one-second advances from the event up to the answer. A refusal is seen by the
    // very next retry, a removal only after kRetriesBeforeDeviceGone of them.
    int secondsToAnswer;  // after the event
    WPARAM answer;
  } cases[] = {
      {"the owner refuses", Event::Stopped, 1, REQUEST_REJECTED},
      {"the device leaves for good", Event::Removed, kRetriesBeforeDeviceGone, REQUEST_DEVICE_GONE},
      {"a gap in the bus list, then a refusal", Event::Gap, kRetriesBeforeDeviceGone + 2, REQUEST_REJECTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    setDevicePresent(true);
    {
      std::lock_guard lock(g_csServerList);
      // Clears the refusal that an earlier case may have left, without relying on the rebuilt list
      // to do it.
      SetDeviceRequestStopped("10.0.0.5", "3", 0);
    }
    {
      CExecuteThread context;
      context.completionPort = g_hCommandPort;
      context.thread = CreateThread(nullptr, 0, ExecuteThread, &context, 0, nullptr);
      ASSERT_TRUE(PostCommand(new CConnectDeviceCmd("10.0.0.5", "3", 2, WM_USER_CMD_RESULT, 1)));
      // Each failed attempt leaves one timer behind it, one second ahead.
      for (int second = 0; second < 3; ++second) {
        // The failed attempt has to set its timer before the clock moves, or the second would pass
        // without triggering a retry.
        ASSERT_TRUE(clock->waitForTimedWaiters(1));
        clock->advance(std::chrono::milliseconds(1000));
      }
      ASSERT_TRUE(clock->waitForTimedWaiters(1));
      if (c.event == Event::Stopped) {
        std::lock_guard lock(g_csServerList);
        SetDeviceRequestStopped("10.0.0.5", "3", 1);
      } else {
        setDevicePresent(false);
      }
      for (int second = 1; second <= c.secondsToAnswer; ++second) {
        // The wait for the first second was already made before the event.
        if (second > 1) {
          ASSERT_TRUE(clock->waitForTimedWaiters(1)) << second;
        }
        // Checked before each advance, so an answer that comes even one second early fails.
        EXPECT_TRUE(messages(g_hSendRequestWnd).empty()) << second;
        // With N for kRetriesBeforeDeviceGone, the retries of seconds 1 to N - 2 miss the device
        // and the one at N - 1 finds it again, so the run of misses stays below N. The refusal is
        // set only at second N + 2, after the point where the removed device was given up.
        if (c.event == Event::Gap && second == kRetriesBeforeDeviceGone - 1) setDevicePresent(true);
        if (c.event == Event::Gap && second == kRetriesBeforeDeviceGone + 2) {
          std::lock_guard lock(g_csServerList);
          SetDeviceRequestStopped("10.0.0.5", "3", 1);
        }
        clock->advance(std::chrono::milliseconds(1000));
      }
      MSG answer{};
      // Blocks until the execute thread has posted its answer, so no sleep or polling is needed.
      ASSERT_EQ(GetMessageW(&answer, g_hSendRequestWnd, 0, 0), TRUE);
      EXPECT_EQ(answer.message, WM_USER_REQUEST_RESULT);
      EXPECT_EQ(answer.wParam, c.answer);
      // The command holds a pointer into context, which therefore has to outlive the thread; the
      // wait below makes sure of it.
      ASSERT_TRUE(PostCommand(new CQuitThreadCmd(&context.run)));
      ASSERT_EQ(WaitForSingleObject(context.thread, INFINITE), WAIT_OBJECT_0);
      clock->advance(std::chrono::milliseconds(5000));
      EXPECT_TRUE(messages(g_hSendRequestWnd).empty());  // no further retry
      const std::vector<MSG> ended = messages(g_hMainWnd);
      ASSERT_EQ(ended.size(), 1u);  // the thread's end, no connect result
      EXPECT_EQ(ended[0].message, WM_USER_THREAD_END);
    }  // the context closes the thread and the port
    // The next case and TearDown both need an open port.
    g_hCommandPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 2);
  }
}

}  // namespace
