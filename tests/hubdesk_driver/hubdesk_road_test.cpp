// Hub Desk's core on the road against the real driver: the listener turns the driver's events into
// commands, the execute thread runs them, and the model and the main dialog's queue show the outcome.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "testbed/serverbox/wire_format.h"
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
                      std::chrono::milliseconds limit = 120s) {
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

  // Keeps asking the driver for the box's devices until the model holds them all.
  bool waitForModel(const ServerBox& box) {
    const std::string ip = box.address();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (devicesOf(ip) < box.devices().size() && std::chrono::steady_clock::now() < deadline) {
      PostCommand(new CUpdateDeviceListCmd(ip));
      std::this_thread::sleep_for(50ms);
    }
    return devicesOf(ip) == box.devices().size();
  }

  // The commands the box received from the driver, of one op, in arrival order.
  using Connections = std::vector<tethra::serverbox::ConnectionFacts>;
  static std::vector<tethra::serverbox::ClientMessage> received(const Connections& connections, uint8_t op) {
    std::vector<tethra::serverbox::ClientMessage> found;
    for (const auto& connection : connections) {
      for (const auto& m : connection.messages) {
        if (m.op == op) found.push_back(m);
      }
    }
    return found;
  }
  static std::vector<tethra::serverbox::ClientMessage> received(ServerBox& box, uint8_t op) {
    return received(box.record().connections(), op);
  }

  static bool receivedRequest(const Connections& connections, uint8_t cmd, uint8_t devNO) {
    for (const auto& m : received(connections, tethra::serverbox::wire::kOutRequestToUse)) {
      if (m.cmd == cmd && m.devNO == devNO) return true;
    }
    return false;
  }

  // The box's connection from the driver.
  static int driverConnection(ServerBox& box) {
    int id = 0;
    for (const auto& connection : box.record().connections()) {
      if (!connection.ended && connection.deviceListSent) id = connection.id;
    }
    return id;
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
  ASSERT_TRUE(waitForModel(box));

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
  // The listener may still be handling that event when the client leaves (a loaded machine): leaving
  // again once its next read is there must end it.
  bool gone = false;
  for (int attempt = 0; attempt < 20 && !gone; ++attempt) {
    DriverAPI::Abort();
    gone = waitForMessage([](const MSG& m) { return m.message == WM_USER_DRIVER_GONE; }, g_hMainWnd, 1s);
  }
  EXPECT_TRUE(gone);
}

TEST_F(HubDeskRoadTest, TheDriverStoppingTellsTheProgramToShutDown) {
  // A refresh that went through shows the listener's read is in the driver's hands.
  addBox("Office", {});
  ASSERT_TRUE(waitForBuses(1));
  ASSERT_TRUE(waitForMessage([](const MSG& m) { return m.message == WM_USER + 19; }));
  stopDriverHost();
  EXPECT_TRUE(waitForMessage([](const MSG& m) { return m.message == WM_USER_DRIVER_GONE; }));
}

TEST_F(HubDeskRoadTest, ARequestForADeviceReachesTheBoxAndTheOwnersRejectionStopsTheRetries) {
  using tethra::serverbox::wire::kOutClaimDeviceRequest;
  ServerBox& box = addBox("Office", {"hid-keyboard-trust=OtherHost", "printer-epson-l100"});
  const std::string ip = box.address();
  ASSERT_TRUE(waitForBuses(1));
  ASSERT_TRUE(waitForModel(box));

  // Rejecting another host's request and withdrawing one's own reach the box and start no connect.
  PostCommand(new CRequestDeviceCmd(ip, "1", 2, "127.0.0.77", WM_USER_CMD_RESULT));
  PostCommand(new CRequestDeviceCmd(ip, "1", 3, "", WM_USER_CMD_RESULT));
  ASSERT_TRUE(box.record().waitFor([](const Connections& c) { return receivedRequest(c, 3, 1); }, 60s));
  ASSERT_TRUE(receivedRequest(box.record().connections(), 2, 1));
  EXPECT_EQ(received(box, tethra::serverbox::wire::kOutRequestToUse)[0].remoteIp, ipValue("127.0.0.77"));

  // Asking for it: the request reaches the box, and the connect behind it retries while the owner
  // holds the device.
  PostCommand(new CRequestDeviceCmd(ip, "1", 1, "", WM_USER_CMD_RESULT));
  ASSERT_TRUE(box.record().waitFor([](const Connections& c) { return receivedRequest(c, 1, 1); }, 60s));
  ASSERT_TRUE(box.record().waitFor(
      [](const Connections& c) { return received(c, kOutClaimDeviceRequest).size() >= 2; }, 60s));
  // The first claim came after the request: none came from the reject or the cancel.
  const auto connections = box.record().connections();
  const auto& messages = connections.back().messages;
  const auto first = [&](auto match) {
    return std::find_if(messages.begin(), messages.end(), match) - messages.begin();
  };
  EXPECT_LT(
      first([](const auto& m) { return m.op == tethra::serverbox::wire::kOutRequestToUse && m.cmd == 1; }),
      first([](const auto& m) { return m.op == kOutClaimDeviceRequest; }));

  // The owner rejects: the retries stop and the send-request dialog hears of it.
  const int connection = driverConnection(box);
  ASSERT_NE(connection, 0);
  box.sendRequestToUse({2, 1, ipValue("127.0.0.1"), "OtherHost", {}}, connection);
  ASSERT_TRUE(waitForMessage(
      [](const MSG& m) { return m.message == WM_USER_REQUEST_RESULT && m.wParam == 0; }, g_hSendRequestWnd));
  {
    std::lock_guard lock(g_csServerList);
    EXPECT_EQ(FindDevice(ip, "1")->requestStopped, 1);
  }
  EXPECT_EQ(box.holding(1).owner, "OtherHost");

  // Another host withdrawing its request closes the receive-request dialog.
  box.sendRequestToUse({3, 1, ipValue("127.0.0.77"), "HOST-9", {}}, connection);
  EXPECT_TRUE(waitForMessage([](const MSG& m) { return m.message == WM_USER_REQUEST_CANCELLED; }));
  // No connect result came: the claims were retries, never reported.
  EXPECT_FALSE(waitForMessage(
      [](const MSG& m) { return m.message == WM_USER_CMD_RESULT && m.wParam == CMD_OK; }, g_hMainWnd, 100ms));
}

TEST_F(HubDeskRoadTest,
       ShutDownGivesTheDeviceBackBeforeTheClientLeavesAndEndsBothWorkersBeforeTheControlDeviceCloses) {
  ServerBox& box = addBox("Office", tethra::serverbox::defaultDeviceNames());
  const std::string ip = box.address();
  ASSERT_TRUE(waitForBuses(1));
  ASSERT_TRUE(waitForModel(box));
  PostCommand(new CConnectDeviceCmd(ip, "2", 2, WM_USER_CMD_RESULT, 0));
  ASSERT_TRUE(waitForMessage(result(CMD_OK, DEVICE_CONNECTED, "2")));
  ASSERT_FALSE(box.holding(2).owner.empty());

  // The shut-down path's order: the devices this computer holds are queued for disconnecting and the
  // listener is told to stop; once the disconnects ran the client leaves (which ends every server
  // connection and fails the listener's read), and the execute thread is told to quit.
  PostCommand(new CDisconnectDeviceCmd(ip, "2", 2, WM_USER_CMD_RESULT));
  listener_->run = 0;
  ASSERT_TRUE(WaitForQueuedCommands(20000));
  DriverAPI::Abort();
  PostCommand(new CQuitThreadCmd(&execute_->run));
  PostCommand(new CConnectDeviceCmd(ip, "2", 2, WM_USER_CMD_RESULT, 0));  // behind the quit: never runs

  // Each worker reports its end once, and the disconnect did not fail.
  int ends = 0, disconnectFailures = 0;
  ASSERT_TRUE(waitForMessage([&](const MSG& m) {
    ends += m.message == WM_USER_THREAD_END;
    disconnectFailures += m.message == WM_USER_CMD_RESULT && m.wParam == CMD_ERR_DISCONNECT;
    return ends == 2;
  }));
  EXPECT_EQ(disconnectFailures, 0);
  // The device is free at the box, and nothing claimed it again.
  EXPECT_EQ(received(box, tethra::serverbox::wire::kOutReleaseDeviceRequest).size(), 1u);
  EXPECT_TRUE(box.holding(2).owner.empty());  // the release returned once the box had answered
  EXPECT_EQ(received(box, tethra::serverbox::wire::kOutClaimDeviceRequest).size(), 1u);

  // Both threads are gone; the control device closes with the listener's context, last.
  ASSERT_NE(masterBusHandle, INVALID_HANDLE_VALUE);
  execute_.reset();
  listener_.reset();
  EXPECT_EQ(masterBusHandle, INVALID_HANDLE_VALUE);
}

}  // namespace
