// The program's start: its command line, the refusals of the main window's creation, the settings it
// takes and the order in which it starts the workers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hubdesk/core/app_listener.h"
#include "hubdesk/core/commands.h"
#include "hubdesk/core/driver_api.h"
#include "hubdesk/core/program_state.h"
#include "hubdesk/core/udp_sockets.h"
#include "hubdesk/ui/app.h"
#include "platform/mfc/dialog.h"
#include "platform/mfc/window_finder.h"
#include "tests/hubdesk_ui/main_dialog_fixture.h"

namespace {

using Strings = std::vector<std::string>;

class StartupTest : public MainDialogTest {};

// The switch must be exactly "-mini": other case, a slash or a second dash leaves the window
// normal. The restart marker counts anywhere in the command line, even inside the program's own
// path, as the last row shows.
TEST_F(StartupTest, TheCommandLineDecidesWhetherTheWindowRunsAndStartsMinimised) {
  struct Case {
    Strings args;
    bool runs;
    bool minimised;
  };
  const Case cases[] = {
      {{"HubDesk.exe"}, true, false},
      {{"HubDesk.exe", "-mini"}, true, true},
      {{"HubDesk.exe", "-Mini"}, true, false},
      {{"HubDesk.exe", "/mini"}, true, false},
      {{"HubDesk.exe", "--mini"}, true, false},
      {{"HubDesk.exe", "-mini", "/xRestartByRestartManager:1y"}, false, true},
      {{"C:\\RestartByRestartManager\\HubDesk.exe"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    ScriptedUser user;  // closes the main dialog as soon as it opens
    CLumoraHubDeskApp app(workers_);
    bool minimisedAtCreation = false;
    // Takes the flag's value at the moment the main dialog reports itself, for the comparison
    // below.
    app.onMainDialog = [&](CLumoraHubDeskDlg&) { minimisedAtCreation = g_bStartMinimized; };
    // False is expected even when the window ran, since in MFC it means that no message loop is to
    // follow. ranMainDialog() is what tells the cases apart.
    EXPECT_FALSE(app.InitInstance(c.args));
    EXPECT_EQ(app.ranMainDialog(), c.runs);
    EXPECT_EQ(user.shown().size(), c.runs ? 1u : 0u);
    // With no window the callback never runs, so the global itself is read. The row with both
    // "-mini" and the marker needs this: no window, yet the flag is set.
    EXPECT_EQ(c.runs ? minimisedAtCreation : g_bStartMinimized, c.minimised);
  }
}

TEST_F(StartupTest, MiniWithAutoRunOffRefusesTheWindowBeforeAnyWorkerStarts) {
  struct Case {
    const char* autoRun;  // nullptr: absent
    bool created;
  };
  for (const Case c : {Case{"0", false}, Case{"1", true}, Case{nullptr, true}}) {
    SCOPED_TRACE(c.autoRun == nullptr ? "absent" : c.autoRun);
    // The recorder is shared by all rounds; without this, calls from an earlier round would count
    // for a refused window.
    workers_.calls.clear();
    if (c.autoRun != nullptr) setUserSetting("AutoRun", c.autoRun);
    g_bStartMinimized = true;
    EXPECT_EQ(open(), c.created);
    // Ties the two results together: a refused window must leave no worker call at all, and a
    // created one at least one.
    EXPECT_EQ(!workers_.calls.empty(), c.created);
    dialog_.reset();
    // The flag is a global that outlives the dialog, and the last part of this test needs it off.
    g_bStartMinimized = false;
  }
  // Without "-mini" the setting is not read.
  setUserSetting("AutoRun", "0");
  EXPECT_TRUE(open());
}

TEST_F(StartupTest, ASecondInstanceShowsTheFirstOneAndEnds) {
  ASSERT_TRUE(open());
  CLumoraHubDeskDlg& first = *dialog_;
  EXPECT_EQ(first.GetWindowText(), "Hub Desk");
  // The first one sits in the tray.
  first.SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  ASSERT_FALSE(first.IsWindowVisible());
  ASSERT_TRUE(first.m_bTrayIconShown);

  // A recorder of its own keeps the second instance's calls apart from those the first one made
  // when it opened.
  RecordingWorkers secondWorkers;
  TestMainDialog second(secondWorkers);
  EXPECT_FALSE(second.Create("", RECT{}, nullptr, 0));
  EXPECT_TRUE(secondWorkers.calls.empty());
  EXPECT_EQ(second.m_pMsgBox->GetSafeHwnd(), nullptr) << "its modeless dialogs go with it";
  // Both instances live in one process here and share this global, so the refused one has cleared
  // the first one's handle. The test puts it back before pumping messages.
  EXPECT_EQ(g_hMainWnd, nullptr);
  g_hMainWnd = first.GetSafeHwnd();

  // The beacon's thread posts the request; the first window shows itself and leaves the tray.
  for (int i = 0; i < 400 && !first.IsWindowVisible(); ++i) thread_->PumpMessage();
  // The loop above ends when the window shows or after 400 messages, so this check tells which of
  // the two happened.
  EXPECT_TRUE(first.IsWindowVisible());
  EXPECT_FALSE(first.m_bTrayIconShown);
}

TEST_F(StartupTest, WorkersStartInTheirOrderAndOnlyStartedOnesAreCounted) {
  setProgramSetting("APP", "1");
  setProgramSetting("runaircradleruvuzazuz", "1");
  // Failing workers still appear in the recorded calls, so the list below shows that a failed
  // start does not hold back those after it.
  workers_.failing = {"app-listener", "print-watcher"};
  ASSERT_TRUE(open());
  const Strings expected = {"udp-listener",  "app-listener",    "execute-thread",    "queue",
                            "print-watcher", "driver-listener", "companion-program", "firewall Tethra 7411"};
  EXPECT_EQ(workers_.calls, expected);
  // Exactly one item is queued during creation, and the cast proves its type. Its reopen flag must
  // be off on this first start.
  ASSERT_EQ(workers_.queued.size(), 1u);
  auto* sockets = dynamic_cast<CIntiSocketUDPListener*>(workers_.queued[0].get());
  ASSERT_NE(sockets, nullptr);
  EXPECT_FALSE(sockets->reopen);
  // Eight calls are recorded and two of them fail, but only three count: a recorded call that
  // succeeds is not necessarily a counted worker.
  EXPECT_EQ(dialog_->WorkersStarted(), 3);
  EXPECT_EQ(g_hMainWnd, dialog_->GetSafeHwnd());
  EXPECT_FALSE(workers_.appComputerName.empty());
  EXPECT_EQ(workers_.appComputerName, dialog_->m_strComputerName);
  EXPECT_TRUE(dialog_->m_bNetworkReady);
  // The modeless dialogs exist, hidden; the general page sits in the configuration dialog's tab.
  for (CWnd* shell : {static_cast<CWnd*>(dialog_->m_pSendRequestDlg.get()),
                      static_cast<CWnd*>(dialog_->m_pReceiveRequestDlg.get()),
                      static_cast<CWnd*>(dialog_->m_pConfigDlg.get()),
                      static_cast<CWnd*>(dialog_->m_pAutoConnectPrinterDlg.get()),
                      static_cast<CWnd*>(dialog_->m_pMsgBox.get())}) {
    ASSERT_NE(shell->GetSafeHwnd(), nullptr);
    EXPECT_FALSE(shell->IsWindowVisible());
  }
  EXPECT_EQ(dialog_->m_pGeneralConfigDlg->GetParent(), &dialog_->m_pConfigDlg->GetTab());
}

// An empty or zero port falls back to 7411. APP turns the listener on with "1" but not with "2",
// while "3" is enough for autoconnectdevice. MFP mode needs both the value "1" and the company
// spelled "Pellarin"; lower case keeps the brand but not the mode.
TEST_F(StartupTest, ProgramSettingsSetTheSwitches) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> settings;
    std::string brand;
    bool mfp;
    bool appListener;
    bool autoConnect;
    uint16_t port;
  };
  const Case cases[] = {
      {{}, "Tethra", false, false, false, 7411},
      {{{"port", ""}}, "Tethra", false, false, false, 7411},
      {{{"port", "0"}}, "Tethra", false, false, false, 7411},
      {{{"port", "7500"}, {"APP", "2"}}, "Tethra", false, false, false, 7500},
      {{{"APP", "1"}, {"autoconnectdevice", "3"}}, "Tethra", false, true, true, 7411},
      {{{"company", "Pellarin"}, {"MFP", "1"}}, "Pellarin", true, false, false, 7411},
      {{{"company", "pellarin"}, {"MFP", "1"}}, "pellarin", false, false, false, 7411},
      {{{"company", "Pellarin"}, {"MFP", "0"}}, "Pellarin", false, false, false, 7411},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.brand + " " + std::to_string(c.port));
    // Installing the resources again puts the settings back to their defaults: the fourth row
    // writes port 7500, and the fifth expects 7411 without setting it.
    ASSERT_TRUE(InstallProgramResources());
    for (const auto& [key, value] : c.settings) setProgramSetting(key, value);
    workers_.calls.clear();
    ASSERT_TRUE(open());
    EXPECT_EQ(g_strCompany, c.brand);
    EXPECT_EQ(g_bMfpMode, c.mfp);
    EXPECT_EQ(g_bAppListenerEnabled.load(), c.appListener);
    EXPECT_EQ(dialog_->m_bAutoConnectDevice, c.autoConnect);
    EXPECT_EQ(g_discoveryPort.load(), c.port);
    // The firewall call comes last and carries the brand and port in effect, so the sixth row ends
    // with "firewall Pellarin 7411".
    EXPECT_EQ(workers_.calls.back(), "firewall " + c.brand + " " + std::to_string(c.port));
    // The settings take effect when the window opens, so each row needs a new dialog.
    dialog_.reset();
  }
}

TEST_F(StartupTest, TheMasterBusSettingFillsTheGuidAndAShortOneLeavesZeroBytes) {
  setProgramSetting("masterBus", "1D,FD,8C,C1,44,1B,68,43,87,A6,48,61,36,3D,D9,8C");
  ASSERT_TRUE(open());
  // The bytes are compared in memory order, just as the setting lists them. Reading the first four
  // as one number, 0x1DFD8CC1, would store them reversed on a little-endian machine and fail here.
  const uint8_t full[16] = {0x1D, 0xFD, 0x8C, 0xC1, 0x44, 0x1B, 0x68, 0x43,
                            0x87, 0xA6, 0x48, 0x61, 0x36, 0x3D, 0xD9, 0x8C};
  EXPECT_EQ(std::memcmp(&MasterBusGUID, full, 16), 0);
  dialog_.reset();
  setProgramSetting("masterBus", "1D,FD,8C");
  ASSERT_TRUE(open());
  // The initialiser leaves the other 13 bytes zero. As the full value was loaded just before, this
  // also shows that nothing of it remains: the fourth byte was C1 and must now be 0.
  const uint8_t shortOne[16] = {0x1D, 0xFD, 0x8C};
  EXPECT_EQ(std::memcmp(&MasterBusGUID, shortOne, 16), 0);
}

}  // namespace
