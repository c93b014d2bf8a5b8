// The main dialog's shut-down headless: what this computer holds is given back, the client leaves after
// the queued disconnects, the workers are stopped in order, and the window goes once every worker that
// started has ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "hubdesk/core/commands.h"
#include "hubdesk/core/server_model.h"
#include "hubdesk/core/settings_file.h"
#include "hubdesk/ui/exit_message_dlg.h"
#include "hubdesk/ui/main_dialog.h"
#include "platform/win32/debug_output.h"
#include "tests/hubdesk_ui/main_dialog_fixture.h"

namespace {

// Adds devices straight to the model and separates the calls made during the shut-down from those
// made while the dialog opened.
class ShutDownTest : public MainDialogTest {
 protected:
  void addDevice(const std::string& ip, const std::string& deviceNo, const std::string& className,
                 const std::string& owner, int lockType) {
    std::lock_guard lock(g_csServerList);
    CServer* server = FindServerByIp(ip);
    // The server is created with its first device, so a second device with the same address joins
    // it. The lock is held to the end, because the new server is still being filled.
    if (server == nullptr) {
      GetServerList().push_back(std::make_unique<CServer>());
      server = GetServerList().back().get();
      server->ip = ip;
      server->name = "Box " + ip;
      server->present = 1;
    }
    auto device = std::make_unique<CDevice>();
    device->deviceNo = deviceNo;
    device->className = className;
    device->owner = owner;
    device->deviceLockType = lockType;
    device->vid = "0781";
    device->pid = "5567";
    device->serial = "S" + deviceNo;
    server->devices.push_back(std::move(device));
  }

  // Posts the message and handles it before returning, so a test can check the effects on the next
  // line.
  void send(UINT message) {
    ASSERT_TRUE(dialog_->PostMessage(message, 0, 0));
    pump();
  }

  // The calls made since the shut-down began.
  std::vector<std::string> shutDownCalls() {
    std::vector<std::string> calls = workers_.calls;
    // Works on a copy and drops the first startCalls_ entries. The position must have been noted
    // by openAndNote() before the shut-down.
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(startCalls_));
    return calls;
  }

  bool openAndNote() {
    if (!open()) return false;
    // The name decides which devices count as held by this computer; the tests give "THIS-PC" as
    // owner for those.
    dialog_->m_strComputerName = "THIS-PC";
    startCalls_ = workers_.calls.size();
    startQueued_ = workers_.queued.size();
    return true;
  }

  size_t startCalls_ = 0;
  size_t startQueued_ = 0;
};

TEST_F(ShutDownTest, WhatThisComputerHoldsByHandGoesBackBeforeTheClientLeaves) {
  ASSERT_TRUE(openAndNote());
  dialog_->m_bRunCompanionClient = true;
  // Of these four devices only 1 and 4 go back: they belong to this computer and have lock type 2.
  // Device 2 has type 1, and device 5 is held by another computer.
  addDevice("127.0.0.2", "1", "MASS STORAGE", "THIS-PC", 2);
  addDevice("127.0.0.2", "2", "HID", "THIS-PC", 1);
  addDevice("127.0.0.3", "4", "PRINTER", "THIS-PC", 2);
  addDevice("127.0.0.3", "5", "AUDIO", "OTHER-PC", 2);
  // The eject fails; at exit the disk goes back all the same.
  workers_.ejectResult = -3;
  win32::DebugOutputCapture debug;
  dialog_->MoveWindow(RECT{20, 30, 820, 630});
  send(WM_USER_DISCONNECT_ALL_DEVICE);

  // The first two "queue" entries are the disconnects. The wait comes before "client-exit", so
  // they are done before the client leaves. The third "queue" is the command that ends the UDP
  // listener.
  EXPECT_EQ(shutDownCalls(),
            (std::vector<std::string>{"eject 0781 5567 S1", "queue", "queue", "clear-run-flags",
                                      "wait-for-queued", "client-exit", "stop-udp-listener", "queue",
                                      "queue-quit", "stop-companion-program"}));
  EXPECT_TRUE(debug.contains("[DisconnectAllDevice] Disconnect failed."));
  ASSERT_EQ(workers_.queued.size(), startQueued_ + 3);
  struct Expected {
    const char* ip;
    const char* deviceNo;
  } expected[] = {{"127.0.0.2", "1"}, {"127.0.0.3", "4"}};
  for (size_t i = 0; i < 2; ++i) {
    auto* disconnect = dynamic_cast<CDisconnectDeviceCmd*>(workers_.queued[startQueued_ + i].get());
    ASSERT_NE(disconnect, nullptr);
    EXPECT_EQ(disconnect->serverIp, expected[i].ip);
    EXPECT_EQ(disconnect->deviceNo, expected[i].deviceNo);
    EXPECT_EQ(disconnect->lockType, 2);
  }
  EXPECT_NE(dynamic_cast<CTerminateSocketUDPListener*>(workers_.queued[startQueued_ + 2].get()), nullptr);
  // The outer window size, as restoring it reads it.
  EXPECT_EQ(GetSettings().GetString("Left", "HUBDESKSETTING"), "20");
  // The window was placed from 20, 30 to 820, 630, which gives a width of 800 and a height of 600.
  EXPECT_EQ(GetSettings().GetString("Width", "HUBDESKSETTING"), "800");
  EXPECT_EQ(GetSettings().GetString("Height", "HUBDESKSETTING"), "600");

  // Asked again (the driver listener does, once the client has left): nothing more happens.
  const size_t calls = workers_.calls.size();
  send(WM_USER_DISCONNECT_ALL_DEVICE);
  EXPECT_EQ(workers_.calls.size(), calls);
}

TEST_F(ShutDownTest, TheWindowGoesWhenEveryWorkerThatStartedHasEnded) {
  struct Case {
    const char* name;
    bool appListener;
    std::vector<std::string> failing;
    int endedBefore;  // notices that came before the shut-down
  } cases[] = {
      {"four workers", false, {}, 0},
      {"five with the companion-application listener", true, {}, 0},
      {"one that never started", false, {"print-watcher"}, 0},
      {"one that ended early", false, {}, 1},
      {"none started", false, {"udp-listener", "execute-thread", "print-watcher", "driver-listener"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The setting and the failing workers must be in place before the dialog opens, since that is
    // when the workers are started.
    setProgramSetting("APP", c.appListener ? "1" : "0");
    workers_.failing = c.failing;
    // The count of ended workers is global and would otherwise carry over from the case before.
    g_nThreadExitCount = 0;
    ASSERT_TRUE(openAndNote());
    const int started = dialog_->WorkersStarted();
    EXPECT_EQ(started, (c.appListener ? 5 : 4) - static_cast<int>(c.failing.size()));
    EXPECT_EQ(std::count(workers_.calls.begin(), workers_.calls.end(), "stop-app-listener"), 0);
    // A notice that comes before the shut-down must be counted, but must not close the window yet.
    for (int i = 0; i < c.endedBefore; ++i) send(WM_USER_THREAD_EXIT);
    send(WM_USER_DISCONNECT_ALL_DEVICE);
    EXPECT_EQ(std::count(workers_.calls.begin(), workers_.calls.end(), "stop-app-listener"),
              c.appListener ? 1 : 0);
    // The window has to survive until the last notice. With four workers it is still there before
    // the fourth and gone after it. If none started, the loop does not run and the shut-down
    // request alone must close the window.
    for (int i = c.endedBefore; i < started; ++i) {
      EXPECT_NE(dialog_->GetSafeHwnd(), nullptr) << i;
      send(WM_USER_THREAD_EXIT);
    }
    EXPECT_EQ(dialog_->GetSafeHwnd(), nullptr);
    EXPECT_EQ(workers_.calls.back(), "join-workers");
    // The dialog is dropped and the records are emptied, so the next case opens a new one.
    dialog_.reset();
    workers_.calls.clear();
    workers_.queued.clear();
  }
}

TEST_F(ShutDownTest, ExitRunsTheNoticeAndEndsWithAnEmptyModel) {
  ASSERT_TRUE(openAndNote());
  addDevice("127.0.0.2", "1", "PRINTER", "", 0);
  // The workers have told of their end already; the notice's request then closes everything.
  for (int i = 0; i < dialog_->WorkersStarted(); ++i) send(WM_USER_THREAD_EXIT);
  // The count equals the number of workers started, so the shut-down has nobody left to wait for
  // and the window closes within this one pump().
  g_nThreadExitCount = dialog_->WorkersStarted();
  dialog_->PostMessage(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(ID_TRAY_EXIT), BN_CLICKED), 0);
  pump();
  EXPECT_EQ(dialog_->GetSafeHwnd(), nullptr);
  EXPECT_EQ(g_hExitWnd, nullptr);
  std::lock_guard lock(g_csServerList);
  // The server list is emptied on exit, although a device was still in it.
  EXPECT_TRUE(GetServerList().empty());
}

TEST_F(ShutDownTest, ALoginResultStillQueuedWhenTheWindowGoesIsFreed) {
  ASSERT_TRUE(openAndNote());
  auto* data = new CServerConfigData;
  data->general = new GeneralConfigBlock{};
  data->tcpip = new TcpIpConfigBlock{};
  // The message is posted but never pumped, so the record and its two blocks are still in the
  // queue when the window is destroyed.
  ASSERT_TRUE(dialog_->PostMessage(WM_USER_SERVER_CONFIG_DATA, 0, reinterpret_cast<LPARAM>(data)));
  // Under the address sanitizer a record left behind is reported as a leak.
  dialog_->DestroyWindow();
}

}  // namespace
