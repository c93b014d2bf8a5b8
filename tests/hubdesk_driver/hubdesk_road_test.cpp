// Hub Desk's core on the road against the real driver: the listener turns the driver's events into
// commands, the execute thread runs them, and the model and the main dialog's queue show the outcome.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "hubdesk/core/command_queue.h"
#include "hubdesk/core/commands.h"
#include "hubdesk/core/driver_api.h"
#include "hubdesk/core/driver_listener.h"
#include "hubdesk/core/program_state.h"
#include "hubdesk/core/server_model.h"
#include "platform/win32/completion_port.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/thread.h"
#include "platform/win32/waitable_object.h"
#include "platform/win32/window.h"
#include "tests/hubdesk_driver/driver_host_fixture.h"

namespace {

using namespace std::chrono_literals;
using tethra::serverbox::ServerBox;

class HubDeskRoadTest : public DriverHostTest {
 protected:
  void SetUp() override {
    DriverHostTest::SetUp();
    if (HasFatalFailure()) return;
    g_hMainWnd = win32::createWindow();
    g_hSendRequestWnd = win32::createWindow();
    g_strLastDeviceNo = LastDevice{};
    {
      std::lock_guard lock(g_csServerList);
      GetServerList().clear();
    }
    g_hCommandPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 2);
    execute_ = std::make_unique<CExecuteThread>();
    execute_->completionPort = g_hCommandPort;
    execute_->thread = CreateThread(nullptr, 0, ExecuteThread, execute_.get(), 0, nullptr);
    listener_ = std::make_unique<CDriverListenerThread>();
    listener_->thread = CreateThread(nullptr, 0, DriverListenerThread, listener_.get(), 0, nullptr);
  }

  void TearDown() override {
    if (listener_ != nullptr) {
      stopListener();
      PostCommand(new CQuitThreadCmd(&execute_->run));
      execute_.reset();
      // The listener's end closes the control device.
      listener_.reset();
    }
    for (MSG m; PeekMessageW(&m, g_hMainWnd, 0, 0, PM_REMOVE);) freeRecord(m);
    DestroyWindow(g_hMainWnd);
    DestroyWindow(g_hSendRequestWnd);
    g_hMainWnd = g_hSendRequestWnd = nullptr;
    {
      std::lock_guard lock(g_csServerList);
      GetServerList().clear();
    }
    DriverHostTest::TearDown();
  }

  // The shut-down path's order: the client leaves (which fails the pending read), then the thread ends.
  void stopListener() {
    if (listener_->thread == nullptr) return;
    listener_->run = 0;
    DriverAPI::Abort();
    WaitForSingleObject(listener_->thread, INFINITE);
  }

  static void freeRecord(const MSG& m) {
    if (m.message == WM_USER_REMOTE_REQUEST) delete reinterpret_cast<CRemoteRequestInfo*>(m.lParam);
    if (m.message == WM_USER_CMD_RESULT) delete reinterpret_cast<CCmdResult*>(m.lParam);
    if (m.message >= WM_USER + 19 && m.message <= WM_USER + 23)
      delete reinterpret_cast<CTreeNodeInfo*>(m.lParam);
  }

  // Waits (bounded) for a message to the main dialog that `match` accepts; the others are dropped.
  // The match sees the record before it is freed.
  bool waitForMessage(const std::function<bool(const MSG&)>& match, HWND window = g_hMainWnd,
                      std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      MSG m{};
      if (!PeekMessageW(&m, window, 0, 0, PM_REMOVE)) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      const bool matched = match(m);
      freeRecord(m);
      if (matched) return true;
    }
    return false;
  }

  static std::function<bool(const MSG&)> result(int code, int kind, const std::string& deviceNo) {
    return [=](const MSG& m) {
      if (m.message != WM_USER_CMD_RESULT || m.wParam != static_cast<WPARAM>(code) || m.lParam == 0)
        return false;
      const auto* r = reinterpret_cast<const CCmdResult*>(m.lParam);
      return r->kind == kind && r->deviceNo == deviceNo;
    };
  }

  static size_t devicesOf(const std::string& ip) {
    std::lock_guard lock(g_csServerList);
    const CServer* server = FindServerByIp(ip);
    return server == nullptr ? 0 : server->devices.size();
  }

  std::unique_ptr<CExecuteThread> execute_;
  std::unique_ptr<CDriverListenerThread> listener_;
};

TEST_F(HubDeskRoadTest, TheModelFollowsTheDriverAndDevicesConnectAndDisconnect) {
  ServerBox& box = addBox("Office", tethra::serverbox::defaultDeviceNames());
  const std::string ip = box.address();
  ASSERT_TRUE(waitForBuses(1));
  // The bus-list event refreshes the model; the device-list events fill in the devices.
  ASSERT_TRUE(waitForMessage([&](const MSG& m) {
    return m.message == WM_USER + 19 &&
           reinterpret_cast<const CTreeNodeInfo*>(m.lParam)->serverText == "Office - " + ip;
  }));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (devicesOf(ip) < box.devices().size() && std::chrono::steady_clock::now() < deadline) {
    PostCommand(new CUpdateDeviceListCmd(ip));
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(devicesOf(ip), box.devices().size());

  PostCommand(new CConnectDeviceCmd(ip, "2", 2, WM_USER_CMD_RESULT, 0));
  ASSERT_TRUE(waitForMessage(result(CMD_OK, DEVICE_CONNECTED, "2")));
  {
    std::lock_guard lock(g_csServerList);
    EXPECT_EQ(FindDevice(ip, "2")->connectedHere, 1);
  }
  // The driver's device-list event reports the connected device once its list shows it.
  ASSERT_TRUE(waitForMessage(result(CMD_OK, DEVICE_LIST_UPDATED, "2")));

  // Another host asks for it: the request reaches the main dialog.
  box.sendRequestToUse({1, 2, ipValue("127.0.0.77"), "HOST-9", {}});
  ASSERT_TRUE(waitForMessage([](const MSG& m) {
    if (m.message != WM_USER_REMOTE_REQUEST) return false;
    const auto* info = reinterpret_cast<const CRemoteRequestInfo*>(m.lParam);
    return info->remoteName == "HOST-9" && info->remoteIp == "127.0.0.77" && info->deviceNo == "2";
  }));

  PostCommand(new CDisconnectDeviceCmd(ip, "2", 2, WM_USER_CMD_RESULT));
  ASSERT_TRUE(waitForMessage(result(CMD_OK, DEVICE_LIST_UPDATED, "2")));
  EXPECT_TRUE(box.holding(2).owner.empty());
}

TEST_F(HubDeskRoadTest, AConnectToADeviceAnotherHostHoldsIsReportedFailed) {
  ServerBox& box = addBox("Office", {"hid-keyboard-trust=OtherHost", "printer-epson-l100"});
  const std::string ip = box.address();
  ASSERT_TRUE(waitForBuses(1));
  ASSERT_TRUE(waitForDevices(box, 2));
  PostCommand(new CConnectDeviceCmd(ip, "1", 2, WM_USER_CMD_RESULT, 0));
  ASSERT_TRUE(waitForMessage(result(CMD_ERR_CONNECT, DEVICE_CONNECT, "1")));
  EXPECT_EQ(box.holding(1).owner, "OtherHost");
  // The claim failed, so nothing was claimed for this computer to let go of.
  EXPECT_FALSE(
      waitForMessage([](const MSG& m) { return m.message == WM_USER_CMD_RESULT; }, g_hMainWnd, 200ms));
}

TEST_F(HubDeskRoadTest, TheClientLeavingFailsThePendingReadAndTellsTheProgramToShutDown) {
  // The leave must find the listener's read in the driver: an abort before it is there fails nothing.
  addBox("Office", {});
  ASSERT_TRUE(waitForBuses(1));
  ASSERT_TRUE(waitForMessage([](const MSG& m) { return m.message == WM_USER + 19; }));
  DriverAPI::Abort();
  EXPECT_TRUE(waitForMessage([](const MSG& m) { return m.message == WM_USER_DRIVER_GONE; }));
}

TEST_F(HubDeskRoadTest, TheDriverStoppingTellsTheProgramToShutDown) {
  // A refresh that went through shows the listener's read is in the driver's hands.
  addBox("Office", {});
  ASSERT_TRUE(waitForBuses(1));
  ASSERT_TRUE(waitForMessage([](const MSG& m) { return m.message == WM_USER + 19; }));
  stopDriverHost();
  EXPECT_TRUE(waitForMessage([](const MSG& m) { return m.message == WM_USER_DRIVER_GONE; }));
}

}  // namespace
