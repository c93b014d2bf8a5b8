// The print-job watcher on the road: a bound printer on a simulated box, the real driver host, the
// execute and driver-listener threads, and jobs added and removed by the queue tool in another process.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "hubdesk/core/command_queue.h"
#include "hubdesk/core/commands.h"
#include "hubdesk/core/driver_api.h"
#include "hubdesk/core/driver_listener.h"
#include "hubdesk/core/local_interfaces.h"
#include "hubdesk/core/program_state.h"
#include "hubdesk/core/server_model.h"
#include "hubdesk/ui/print_listener.h"
#include "platform/sysroot/sysroot.h"
#include "platform/win32/completion_port.h"
#include "platform/win32/device_io.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/spooler.h"
#include "platform/win32/thread.h"
#include "platform/win32/waitable_object.h"
#include "platform/win32/window.h"
#include "testbed/announce/box_datagram.h"
#include "testbed/serverbox/wire_format.h"
#include "tests/hubdesk_driver/driver_host_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr char kQueue[] = "EPSON L100 Series";

class PrintRoadTest : public DriverHostTest {
 protected:
  void SetUp() override {
    // The driver reads the computer name at its first request and sends it as its host identifier: the
    // name the box then reports as the printer's owner, and the one the watcher compares with.
    const tethra::sysroot::RegistryEntry name{
        tethra::sysroot::Hive::LocalMachine,
        "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName", "ComputerName",
        tethra::sysroot::RegistryValue::string("PRINTHOST")};
    ASSERT_EQ(tethra::sysroot::registry()->setValues({&name, 1}), tethra::sysroot::RegistryResult::Ok);
    DriverHostTest::SetUp();
    if (HasFatalFailure()) return;
    g_hMainWnd = win32::createWindow();
    notice_ = win32::createWindow();
    {
      std::lock_guard lock(g_csServerList);
      GetServerList().clear();
    }
    g_hCommandPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 2);
    execute_ = std::make_unique<CExecuteThread>();
    execute_->completionPort = g_hCommandPort;
    execute_->thread = CreateThread(nullptr, 0, ExecuteThread, execute_.get(), 0, nullptr);
    driverListener_ = std::make_unique<CDriverListenerThread>();
    driverListener_->thread =
        CreateThread(nullptr, 0, DriverListenerThread, driverListener_.get(), 0, nullptr);
    watcher_ = std::make_unique<CPrintListener>();
    watcher_->SetNoticeWindow(notice_);
    watcher_->SetComputerName(GetComputerName());
  }

  void TearDown() override {
    watcher_.reset();
    if (driverListener_ != nullptr) {
      driverListener_->run = 0;
      DriverAPI::Abort();
      WaitForSingleObject(driverListener_->thread, INFINITE);
      PostCommand(new CQuitThreadCmd(&execute_->run));
      execute_.reset();
      driverListener_.reset();
    }
    drain(g_hMainWnd);
    drain(notice_);
    DestroyWindow(g_hMainWnd);
    DestroyWindow(notice_);
    g_hMainWnd = nullptr;
    {
      std::lock_guard lock(g_csServerList);
      GetServerList().clear();
    }
    DriverHostTest::TearDown();
  }

  // Empties a window's queue, freeing the records; the number of print notices shown.
  static int drain(HWND window) {
    int shown = 0;
    for (MSG m; PeekMessageW(&m, window, 0, 0, PM_REMOVE);) {
      if (m.message == WM_USER_CMD_RESULT) delete reinterpret_cast<CCmdResult*>(m.lParam);
      if (m.message == WM_USER_REMOTE_REQUEST) delete reinterpret_cast<CRemoteRequestInfo*>(m.lParam);
      if (m.message >= WM_USER + 19 && m.message <= WM_USER + 23)
        delete reinterpret_cast<CTreeNodeInfo*>(m.lParam);
      if (m.message == WM_USER_SHOW_PRINT_NOTICE) {
        delete reinterpret_cast<PrintNoticeTexts*>(m.lParam);
        ++shown;
      }
    }
    return shown;
  }

  // Runs watcher passes (real time: each waits as the watcher does) until `done`, at most 60 s.
  bool passUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      watcher_->CheckAll();
      drain(g_hMainWnd);
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  static size_t received(tethra::serverbox::ServerBox& box, uint8_t op) {
    size_t count = 0;
    for (const auto& connection : box.record().connections()) {
      for (const auto& m : connection.messages) count += m.op == op;
    }
    return count;
  }

  // The box's printer as the model lists it once the device list was read.
  static bool findPrinter(const std::string& ip, std::string& deviceNo, std::string& mac) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (deviceNo.empty() && std::chrono::steady_clock::now() < deadline) {
      // One refresh at a time: a loaded machine must not pile them up in front of the watcher's connect.
      PostCommand(new CUpdateDeviceListCmd(ip));
      WaitForQueuedCommands(5000);
      std::this_thread::sleep_for(50ms);
      std::lock_guard lock(g_csServerList);
      if (const CServer* server = FindServerByIp(ip); server != nullptr && !server->devices.empty()) {
        deviceNo = server->devices.front()->deviceNo;
        mac = server->mac;
      }
    }
    return !deviceNo.empty();
  }

  // Polls `done` for at most 60 s of real time.
  static bool WaitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  static int tool(const std::string& arguments) {
    return std::system((std::string(TETHRA_SPOOLCTL) + " " + arguments + " >/dev/null").c_str());
  }

  HWND notice_ = nullptr;
  std::unique_ptr<CExecuteThread> execute_;
  std::unique_ptr<CDriverListenerThread> driverListener_;
  std::unique_ptr<CPrintListener> watcher_;
};

TEST_F(PrintRoadTest, AJobClaimsAndLocksTheBoundPrinterAndTheEmptyQueueReleasesIt) {
  auto& box = addBox("Office", {"printer-epson-l100"});
  const std::string ip = box.address();
  ASSERT_TRUE(waitForBuses(1));
  std::string deviceNo, mac;
  ASSERT_TRUE(findPrinter(ip, deviceNo, mac));
  const auto devNO = static_cast<uint8_t>(std::stoi(deviceNo));

  ASSERT_EQ(tool(std::string("add-queue '") + kQueue + "' USB001 'EPSON L100'"), 0);
  watcher_->AddPrintData("04B8-0005-AAA", mac, deviceNo, kQueue, ip, 30);
  watcher_->CheckAll();
  EXPECT_TRUE(box.holding(devNO).owner.empty());

  ASSERT_EQ(tool(std::string("add-job '") + kQueue + "' 'invoice.pdf'"), 0);
  ASSERT_TRUE(passUntil([&] { return watcher_->GetPrintData().front().bConnected; }));
  const auto held = box.holding(devNO);
  EXPECT_EQ(held.owner, "PRINTHOST");
  EXPECT_EQ(held.lockType, 1);
  EXPECT_GE(held.lockCounter, 1);
  EXPECT_EQ(drain(notice_), 1);

  // The empty queue gives the lock back (a print job's disconnect unlocks; the box lets the claim go on
  // its own terms), and the notice closes.
  ASSERT_EQ(tool(std::string("clear '") + kQueue + "'"), 0);
  ASSERT_TRUE(passUntil([&] { return box.holding(devNO).lockCounter == 0; }));
  EXPECT_EQ(box.holding(devNO).lockType, 0);
  EXPECT_FALSE(watcher_->GetPrintData().front().bConnected);
  EXPECT_EQ(received(box, tethra::serverbox::wire::kOutUnlockDeviceRequest), 1u);
}

// Hub Desk ends while a print job holds the printer: leaving the driver ends its connection to the box,
// which gives back what that connection claimed. The next start finds the printer free, and a connect
// (a new connection's claim) takes it.
TEST_F(PrintRoadTest, APrinterHeldByAJobIsFreeAfterHubDeskRestarts) {
  auto& box = addBox("Office", {"printer-epson-l100"});
  const std::string ip = box.address();
  ASSERT_TRUE(waitForBuses(1));
  std::string deviceNo, mac;
  ASSERT_TRUE(findPrinter(ip, deviceNo, mac));
  const auto devNO = static_cast<uint8_t>(std::stoi(deviceNo));
  ASSERT_EQ(tool(std::string("add-queue '") + kQueue + "' USB001 'EPSON L100'"), 0);
  watcher_->AddPrintData("04B8-0005-AAA", mac, deviceNo, kQueue, ip, 30);
  ASSERT_EQ(tool(std::string("add-job '") + kQueue + "' 'invoice.pdf'"), 0);
  ASSERT_TRUE(passUntil([&] { return watcher_->GetPrintData().front().bConnected; }));
  ASSERT_EQ(box.holding(devNO).owner, "PRINTHOST");

  // Exit: the watcher stops with the job still queued, and the client leaves the driver.
  watcher_.reset();
  driverListener_->run = 0;
  DriverAPI::Abort();
  driverListener_.reset();  // joined, and the control device closed as at exit
  ASSERT_TRUE(box.record().waitFor(
      [](const std::vector<tethra::serverbox::ConnectionFacts>& c) { return !c.empty() && c.back().ended; },
      60s));
  EXPECT_TRUE(box.holding(devNO).owner.empty());
  EXPECT_EQ(box.holding(devNO).lockCounter, 0);

  // Start: the control device opened anew, a new client reading the driver's events, the box heard
  // again; the printer connects.
  ASSERT_TRUE(DriverAPI::GetMasterBus());
  driverListener_ = std::make_unique<CDriverListenerThread>();
  driverListener_->thread = CreateThread(nullptr, 0, DriverListenerThread, driverListener_.get(), 0, nullptr);
  // The driver takes announcements once the new client's first read reached it.
  const auto framed = tethra::announce::frameForDriver(
      ipValue(ip), tethra::announce::encodeAnnouncement(box.config().announcement));
  ASSERT_TRUE(WaitUntil([&] {
    DWORD bytes = 0;
    return DeviceIoControl(masterBusHandle, USBUS_UDP_PACKET_CODE, framed.data(),
                           static_cast<DWORD>(framed.size()), nullptr, 0, &bytes, nullptr) != FALSE;
  }));
  ASSERT_TRUE(waitForBuses(1));
  ASSERT_TRUE(WaitUntil([&] {
    PostCommand(new CConnectDeviceCmd(ip, deviceNo, 2, WM_USER_CMD_RESULT, 0));
    WaitForQueuedCommands(5000);
    drain(g_hMainWnd);
    return box.holding(devNO).owner == "PRINTHOST" && box.holding(devNO).lockType == 2;
  }));
}

}  // namespace
