// Hub Desk's commands against the real driver host and a simulated box: the main dialog (headless, with
// the real execute thread and driver listener) connects a device through its Connect button, disconnects
// it, and exits with a disk still connected, giving it back before the client leaves the driver.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "hubdesk/core/command_queue.h"
#include "hubdesk/core/commands.h"
#include "hubdesk/core/driver_api.h"
#include "hubdesk/core/driver_listener.h"
#include "hubdesk/core/program_resources.h"
#include "hubdesk/core/program_state.h"
#include "hubdesk/core/server_model.h"
#include "hubdesk/ui/exit_message_dlg.h"
#include "hubdesk/ui/main_dialog.h"
#include "platform/sysroot/registry_fixture.h"
#include "platform/sysroot/sysroot.h"
#include "platform/win32/completion_port.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/system_info.h"
#include "platform/win32/thread.h"
#include "platform/win32/waitable_object.h"
#include "tests/hubdesk_driver/main_dialog_road.h"

namespace {

using namespace std::chrono_literals;

// The core's execute thread and driver listener for real; the discovery sockets are left out (the
// fixture announces the box to the driver itself), and so are the listeners that need them.
class RoadWorkers final : public HubDeskWorkers {
 public:
  bool StartUdpListener() override { return false; }
  bool StartAppListener(const std::string&) override { return false; }
  bool StartExecuteThread() override {
    g_hCommandPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 2);
    execute = std::make_unique<CExecuteThread>();
    execute->completionPort = g_hCommandPort;
    execute->thread = CreateThread(nullptr, 0, ExecuteThread, execute.get(), 0, nullptr);
    return execute->thread != nullptr;
  }
  bool StartPrintWatcher(HWND) override { return false; }
  bool StartDriverListener() override {
    listener = std::make_unique<CDriverListenerThread>();
    listener->thread = CreateThread(nullptr, 0, DriverListenerThread, listener.get(), 0, nullptr);
    return listener->thread != nullptr;
  }
  void StartCompanionProgram() override {}
  bool QueueCommand(CCommand* command) override {
    if (dynamic_cast<CIntiSocketUDPListener*>(command) != nullptr ||
        dynamic_cast<CTerminateSocketUDPListener*>(command) != nullptr) {
      delete command;
      return true;
    }
    return PostCommand(command);
  }
  void UpdatePrintData(const std::string&, const std::string&, const std::string&, const std::string&,
                       bool) override {}
  void AddPrintData(const std::string&, const std::string&, const std::string&, const std::string&,
                    const std::string&, int) override {}
  void RemovePrintData(const std::string&) override {}
  void StartNetworkScan(const std::string&, const std::string&, const std::string&) override {}
  void RunNetworkScanWizard(const std::string&, const std::string&) override {}
  void EndNetworkScanWizardAfterFailure() override {}
  HANDLE StartFirewallExceptions(const std::string&, uint16_t) override { return nullptr; }
  int EjectDevice(const std::string& vid, const std::string& pid, const std::string& serial) override {
    return DriverAPI::ejectDevice(vid, pid, serial);
  }
  void ClearWorkerRunFlags() override { listener->run = 0; }
  bool WaitForQueuedCommands(DWORD timeout) override { return ::WaitForQueuedCommands(timeout); }
  void ClientExit() override {
    DriverAPI::Abort();
    ++clientExits;
  }
  void StopUdpListener() override {}
  void QueueExecuteThreadQuit() override { PostCommand(new CQuitThreadCmd(&execute->run)); }
  void StopAppListener() override {}
  void StopCompanionProgram() override {}
  void JoinWorkers() override {
    for (HANDLE thread : {execute->thread, listener->thread})
      EXPECT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
    joined = true;
  }

  std::unique_ptr<CExecuteThread> execute;
  std::unique_ptr<CDriverListenerThread> listener;
  int clientExits = 0;
  bool joined = false;
};

class CommandsRoadTest : public MainDialogRoadTest {
 protected:
  void SetUp() override { SetUpRoad(workers_); }
  void TearDown() override {
    dialog_.reset();
    workers_.execute.reset();
    workers_.listener.reset();
    MainDialogRoadTest::TearDown();
  }

  std::string nodeText(const std::string& ip, const std::string& deviceNo) {
    HTREEITEM item = node(ip, deviceNo);
    std::lock_guard lock(dialog_->m_treeLock);
    return item == nullptr ? "" : dialog_->m_tree.GetItemText(item);
  }

  void press(const std::string& ip, const std::string& deviceNo, UINT id) {
    dialog_->m_tree.Click(node(ip, deviceNo), NM_CLICK);
    dialog_->PostMessage(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), 0);
  }

  RoadWorkers workers_;
};

TEST_F(CommandsRoadTest, ConnectDisconnectAndExitWithADiskStillConnected) {
  tethra::serverbox::ServerBox& box = addBox("Office", {"printer-epson-l100", "msc-flash-kingston-dt20"});
  const std::string ip = box.address();
  std::string printer, disk;
  ASSERT_TRUE(pumpUntil([&] {
    printer = deviceOfClass(ip, "PRINTER");
    disk = deviceOfClass(ip, "MASS STORAGE");
    return !printer.empty() && !disk.empty() && node(ip, printer) != nullptr && node(ip, disk) != nullptr;
  }));
  const std::string host = dialog_->m_strComputerName;
  ASSERT_EQ(host, "ROAD-PC");
  const auto owner = [&](const std::string& deviceNo) {
    return box.holding(static_cast<uint8_t>(std::stoi(deviceNo))).owner;
  };

  // Connect: the driver claims and locks the printer for this computer, and the tree says so.
  press(ip, printer, IDC_BTN_CONNECT);
  ASSERT_TRUE(pumpUntil(
      [&] { return owner(printer) == host && nodeText(ip, printer).find(host) != std::string::npos; }));
  EXPECT_TRUE(dialog_->Button(IDC_BTN_DISCONNECT).IsWindowEnabled());
  EXPECT_FALSE(dialog_->Button(IDC_BTN_CONNECT).IsWindowEnabled());

  // Disconnect gives it back.
  press(ip, printer, IDC_BTN_DISCONNECT);
  ASSERT_TRUE(pumpUntil(
      [&] { return owner(printer).empty() && nodeText(ip, printer).find('[') == std::string::npos; }));

  // Exit with the disk still connected: it goes back before the client leaves, every worker ends and
  // the window goes.
  press(ip, disk, IDC_BTN_CONNECT);
  ASSERT_TRUE(pumpUntil([&] { return owner(disk) == host; }));
  dialog_->PostMessage(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(ID_SYSTEM_EXIT), BN_CLICKED), 0);
  ASSERT_TRUE(pumpUntil([&] { return dialog_->GetSafeHwnd() == nullptr; }, 60s));
  EXPECT_TRUE(owner(disk).empty());
  EXPECT_EQ(box.holding(static_cast<uint8_t>(std::stoi(disk))).lockType, 0);
  EXPECT_EQ(workers_.clientExits, 1);
  EXPECT_TRUE(workers_.joined);
  EXPECT_EQ(g_nThreadExitCount, 2);
  EXPECT_EQ(g_hExitWnd, nullptr);
}

}  // namespace
