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

#include "hubdesk/ui/wia_scan.h"
#include "hubdesk/ui/wia_wizard.h"
#include "platform/imaging/codecs.h"
#include "platform/mfc/dialog.h"
#include "tests/hubdesk_scanning/scan_road_fixture.h"

namespace {

using namespace std::chrono_literals;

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
    deadline_ = std::chrono::steady_clock::now() + 60s;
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
      deadline_ = std::chrono::steady_clock::now() + 60s;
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

class ScanRoadTest : public ScanRoadFixture {
 protected:
  void SetUp() override {
    ScanRoadFixture::SetUp();
    if (HasFatalFailure()) return;
    user_ = std::make_unique<ScriptedUser>();
    poller_ = std::make_unique<Poller>();
  }
  void TearDown() override {
    if (dialog_ && dialog_->GetSafeHwnd() != nullptr) exitHubDesk();
    poller_.reset();
    user_.reset();
    ScanRoadFixture::TearDown();
  }

  std::unique_ptr<ScriptedUser> user_;
  std::unique_ptr<Poller> poller_;
};

TEST_F(ScanRoadTest, NetworkScanConnectsScansSavesAndGivesTheScannerBack) {
  tethra::serverbox::ServerBox& box = addBox("Office", {"mfp-hp-psc2400"});
  const std::string ip = box.address();
  const std::string mfp = listedScanner(box, [&](const auto& listed) { return pumpUntil(listed, 2s); });
  ASSERT_FALSE(mfp.empty());
  const auto devNO = static_cast<uint8_t>(std::stoi(mfp));
  ASSERT_EQ(dialog_->m_strComputerName, "ROAD-PC");
  // The scanner function shows up on this computer once the box holds the device for it.
  wia_.addDevice(kWiaDeviceId, [&] { return heldForScan(box, devNO); });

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
    heldWhileScanning = heldForScan(box, devNO) && GetWiaScanManager().IsDeviceOpen();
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
  ASSERT_TRUE(pumpUntil([&] { return givenBack(box, devNO); }, 60s))
      << "lock type " << int{box.holding(devNO).lockType} << ", scan flag " << dialog_->m_bScanInProgress;
  EXPECT_FALSE(GetWiaScanManager().IsDeviceOpen());

  ASSERT_TRUE(exitHubDesk());
  EXPECT_TRUE(workers_.joined);
}

}  // namespace
