// A network scan against the real driver host and a simulated box holding a multi-function device: the
// main dialog (headless, with the program's own workers and scan worker) connects the scanner for the
// job, runs the wizard once its WIA device appears, saves the picture in the Pictures folder and gives
// the scanner back.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "hubdesk/core/commands.h"
#include "hubdesk/ui/hubdesk_workers.h"
#include "hubdesk/ui/wia_scan.h"
#include "hubdesk/ui/wia_wizard.h"
#include "platform/imaging/codecs.h"
#include "platform/imaging/wia.h"
#include "platform/mfc/dialog.h"
#include "platform/mfc/folder_browser.h"
#include "platform/sysroot/registry_fixture.h"
#include "platform/sysroot/sysroot.h"
#include "tests/hubdesk_driver/main_dialog_road.h"

namespace {

using namespace std::chrono_literals;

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

// Checks that run inside a modal loop: each waits, bounded in real time, until its condition holds, then
// acts; the loop wakes for the poll timer.
class Poller : public CWnd {
 public:
  Poller() {
    OnMessage(WM_TIMER, [this](WPARAM, LPARAM) {
      poll();
      return 0;
    });
    Create("poller", RECT{}, nullptr, 0);
  }
  void when(std::function<bool()> ready, std::function<void()> action) {
    steps_.push_back({std::move(ready), std::move(action)});
    deadline_ = std::chrono::steady_clock::now() + 30s;
    SetTimer(1, 10);
  }
  // Called when a step's condition never held: the step's name for the failure.
  std::function<void()> onTimeout;
  bool idle() const { return steps_.empty(); }

 private:
  void poll() {
    while (!steps_.empty() && steps_.front().ready()) {
      Step step = std::move(steps_.front());
      steps_.pop_front();
      deadline_ = std::chrono::steady_clock::now() + 30s;
      step.action();
    }
    if (steps_.empty()) {
      KillTimer(1);
    } else if (std::chrono::steady_clock::now() > deadline_) {
      steps_.clear();
      KillTimer(1);
      if (onTimeout) onTimeout();
    }
  }
  struct Step {
    std::function<bool()> ready;
    std::function<void()> action;
  };
  std::deque<Step> steps_;
  std::chrono::steady_clock::time_point deadline_;
};

class ScanRoadTest : public MainDialogRoadTest {
 protected:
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
    if (HasFatalFailure()) return;
    user_ = std::make_unique<ScriptedUser>();
    poller_ = std::make_unique<Poller>();
  }
  void TearDown() override {
    if (dialog_ && dialog_->GetSafeHwnd() != nullptr) exitHubDesk();
    // The scan worker goes before the simulated scanner world it works in.
    DestroyWiaScanManager();
    poller_.reset();
    user_.reset();
    MainDialogRoadTest::TearDown();
  }

  // The tray's Exit: the normal shut-down, which ends the workers.
  bool exitHubDesk() {
    dialog_->PostMessage(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(ID_SYSTEM_EXIT), BN_CLICKED), 0);
    return pumpUntil([&] { return dialog_->GetSafeHwnd() == nullptr; }, 30s);
  }

  wia::SimulatedWia wia_;
  ScanRoadWorkers workers_;
  std::unique_ptr<ScriptedUser> user_;
  std::unique_ptr<Poller> poller_;
  std::filesystem::path pictures_;
};

TEST_F(ScanRoadTest, NetworkScanConnectsScansSavesAndGivesTheScannerBack) {
  tethra::serverbox::ServerBox& box = addBox("Office", {"mfp-hp-psc2400"});
  const std::string ip = box.address();
  std::string mfp;
  const auto listed = [&] {
    mfp = deviceOfClass(ip, "MFP");
    return !mfp.empty() && node(ip, mfp) != nullptr;
  };
  // The box announces itself again now and then, as a real one does: the driver hears announcements
  // only while the listener has a read pending.
  for (int i = 0; i < 15 && !pumpUntil(listed, 2s); ++i) announce(box);
  ASSERT_TRUE(listed());
  const auto devNO = static_cast<uint8_t>(std::stoi(mfp));
  const std::string host = dialog_->m_strComputerName;
  ASSERT_EQ(host, "ROAD-PC");
  // The scanner function shows up on this computer once the box holds the device for it.
  const auto heldForScan = [&] {
    const auto holding = box.holding(devNO);
    return holding.owner == host && holding.lockType == 1;
  };
  wia_.addDevice("{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0001", heldForScan);

  CWIAPropertySheet* sheet = GetWiaScanManager().GetSheet();
  CWIASettingDlg* settings = GetWiaScanManager().GetSettingsPage();
  CWIAScanDlg* scan = GetWiaScanManager().GetScanPage();
  const auto press = [sheet](UINT id) {
    sheet->SendMessage(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), 0);
  };
  poller_->onTimeout = [&] {
    ADD_FAILURE() << "the wizard's step never came";
    sheet->EndDialog(IDCANCEL);
  };
  bool heldWhileScanning = false;
  user_->then([&](CDialog&) {
    // The wizard runs only after the scanner was taken for the job (lock type 1) and its device opened.
    heldWhileScanning = heldForScan() && GetWiaScanManager().IsDeviceOpen();
    settings->GetDlgItemAs<CComboBox>(IDC_WIA_TYPE)->Select(1);
    settings->SetDlgItemText(IDC_WIA_NAME, "road.bmp");
    press(ID_WIZNEXT);
    poller_->when([&] { return sheet->GetWizardButtons() == PSWIZB_FINISH; },
                  [&] {
                    EXPECT_EQ(scan->GetDlgItemText(IDC_WIA_SAVE_PERCENT), "100");
                    press(ID_WIZFINISH);
                  });
  });

  dialog_->m_tree.Click(node(ip, mfp), NM_CLICK);
  dialog_->PostMessage(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(IDC_BTN_NETWORK_SCAN), BN_CLICKED), 0);
  ASSERT_TRUE(pumpUntil([&] { return !user_->shown().empty() && poller_->idle(); }, 60s));
  EXPECT_TRUE(heldWhileScanning);

  // The picture is in the Pictures folder as the simulated scanner made it, and the preview shows it.
  std::string why;
  const imaging::Image picture = imaging::LoadPicture(pictures_ / "road.bmp", &why);
  ASSERT_EQ(picture.width, 40) << why;
  EXPECT_EQ(picture.height, 30);
  EXPECT_EQ(scan->GetPreview().rgba, picture.rgba);

  // The job's end gives the scanner back: a scan's lock (type 1) is undone; the claim is left to its own
  // release, as for a print job.
  const auto givenBack = [&] {
    const auto holding = box.holding(devNO);
    return holding.lockType == 0 && holding.lockCounter == 0 && !dialog_->m_bScanInProgress;
  };
  ASSERT_TRUE(pumpUntil(givenBack, 30s))
      << "lock type " << int{box.holding(devNO).lockType} << ", scan flag " << dialog_->m_bScanInProgress;
  EXPECT_FALSE(GetWiaScanManager().IsDeviceOpen());

  ASSERT_TRUE(exitHubDesk());
  EXPECT_TRUE(workers_.joined);
}

}  // namespace
