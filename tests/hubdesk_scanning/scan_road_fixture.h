#pragma once
// A network scan's road: Hub Desk's main dialog with the program's own workers and scan worker, against
// the real driver host and a simulated box holding a multi-function device whose scanner function shows
// up as a WIA device on this computer while the box holds it for the job.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "hubdesk/core/commands.h"
#include "hubdesk/ui/hubdesk_workers.h"
#include "hubdesk/ui/wia_scan.h"
#include "platform/imaging/wia.h"
#include "platform/mfc/folder_browser.h"
#include "platform/sysroot/registry_fixture.h"
#include "platform/sysroot/sysroot.h"
#include "tests/hubdesk_driver/main_dialog_road.h"

// The program's own workers, less the discovery sockets (the fixture announces the box to the driver
// itself) and the services that need them or a desktop.
class ScanRoadWorkers final : public HubDeskWorkers {
 public:
  bool StartUdpListener() override { return false; }
  bool StartAppListener(const std::string&) override { return false; }
  bool StartExecuteThread() override { return core().StartExecuteThread(); }
  bool StartPrintWatcher(HWND) override { return false; }
  bool StartDriverListener() override { return core().StartDriverListener(); }
  void StartCompanionProgram() override {}
  bool QueueCommand(CCommand* command) override {
    if (dynamic_cast<CIntiSocketUDPListener*>(command) != nullptr ||
        dynamic_cast<CTerminateSocketUDPListener*>(command) != nullptr) {
      delete command;
      return true;
    }
    return core().QueueCommand(command);
  }
  void UpdatePrintData(const std::string&, const std::string&, const std::string&, const std::string&,
                       bool) override {}
  void AddPrintData(const std::string&, const std::string&, const std::string&, const std::string&,
                    const std::string&, int) override {}
  void RemovePrintData(const std::string&) override {}
  void StartNetworkScan(const std::string& wiaDeviceId, const std::string& serverIp,
                        const std::string& deviceNo) override {
    core().StartNetworkScan(wiaDeviceId, serverIp, deviceNo);
  }
  void RunNetworkScanWizard(const std::string& serverIp, const std::string& deviceNo) override {
    core().RunNetworkScanWizard(serverIp, deviceNo);
  }
  void EndNetworkScanWizardAfterFailure() override { core().EndNetworkScanWizardAfterFailure(); }
  HANDLE StartFirewallExceptions(const std::string&, uint16_t) override { return nullptr; }
  int EjectDevice(const std::string& vid, const std::string& pid, const std::string& serial) override {
    return core().EjectDevice(vid, pid, serial);
  }
  void ClearWorkerRunFlags() override { core().ClearWorkerRunFlags(); }
  bool WaitForQueuedCommands(DWORD timeout) override { return core().WaitForQueuedCommands(timeout); }
  void ClientExit() override { core().ClientExit(); }
  void StopUdpListener() override {}
  void QueueExecuteThreadQuit() override { core().QueueExecuteThreadQuit(); }
  void StopAppListener() override {}
  void StopCompanionProgram() override {}
  void JoinWorkers() override {
    core().JoinWorkers();
    joined = true;
  }

  bool joined = false;

 private:
  static HubDeskWorkers& core() { return CoreWorkers(); }
};

class ScanRoadFixture : public MainDialogRoadTest {
 protected:
  // The scanner function's WIA device, as the installed drivers name it.
  static constexpr const char* kWiaDeviceId = "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0001";

  void SetUp() override {
    // The multi-function device's drivers installed here as Windows leaves them: the scanner function's
    // WIA device id is what the scan job opens.
    std::string error;
    ASSERT_EQ(tethra::sysroot::loadRegistryFixtureFile(*tethra::sysroot::registry(),
                                                       TETHRA_INSTALLED_MFP_FIXTURE, &error),
              tethra::sysroot::RegistryResult::Ok)
        << error;
    pictures_ = sysroot_.path() / "Pictures";
    PicturesFolder();
    SetUpRoad(workers_);
  }
  void TearDown() override {
    if (dialog_ && dialog_->GetSafeHwnd() != nullptr) exitHubDesk();
    // The scan worker goes before the simulated scanner world it works in.
    DestroyWiaScanManager();
    MainDialogRoadTest::TearDown();
  }

  // The tray's Exit: the normal shut-down, which ends the workers.
  bool exitHubDesk() {
    dialog_->PostMessage(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(ID_SYSTEM_EXIT), BN_CLICKED), 0);
    return pumpUntil([&] { return dialog_->GetSafeHwnd() == nullptr; }, std::chrono::seconds(60));
  }

  // Waits (with `pump`) until the box's multi-function device is in the tree, announcing the box again
  // now and then as a real one does: the driver hears announcements only while the listener has a read
  // pending. Its device number, or "".
  template <class Pump>
  std::string listedScanner(tethra::serverbox::ServerBox& box, Pump pump) {
    std::string mfp;
    const auto listed = [&] {
      mfp = deviceOfClass(box.address(), "MFP");
      return !mfp.empty() && node(box.address(), mfp) != nullptr;
    };
    for (int i = 0; i < 15 && !pump(listed); ++i) announce(box);
    return listed() ? mfp : "";
  }

  // Whether the box holds the device for this computer's scan job (lock type 1).
  bool heldForScan(tethra::serverbox::ServerBox& box, uint8_t devNO) {
    const auto holding = box.holding(devNO);
    return holding.owner == dialog_->m_strComputerName && holding.lockType == 1;
  }
  // Whether the job's end gave the scanner back: its lock undone and the scan flag cleared.
  bool givenBack(tethra::serverbox::ServerBox& box, uint8_t devNO) {
    const auto holding = box.holding(devNO);
    return holding.lockType == 0 && holding.lockCounter == 0 && !dialog_->m_bScanInProgress;
  }

  wia::SimulatedWia wia_;
  ScanRoadWorkers workers_;
  std::filesystem::path pictures_;
};
