// The login, the configuration dialog with its page and the restart wait, driven by a scripted user
// against the simulated box, with the manual clock for the poll and the wait.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "config_fixture.h"
#include "hubdesk/core/program_resources.h"
#include "hubdesk/core/settings_file.h"
#include "hubdesk/ui/config_threads.h"
#include "hubdesk/ui/dialog_support.h"
#include "hubdesk/ui/general_configuration.h"
#include "hubdesk/ui/hub_desk_dlg.h"
#include "hubdesk/ui/login_dlg.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/dialog.h"
#include "platform/mfc/message_box.h"
#include "platform/win32/clock.h"
#include "platform/win32/debug_output.h"
#include "platform/win32/failure_injection.h"

namespace {

using tethra::serverbox::BoxLanConfig;

// Drives the dialogs through the calling thread's own message queue while worker threads talk to
// the simulated box. runLogin() plays a whole login and returns the code that the worker posted to
// a recording main window. ConfigDialogTest builds on it: show() feeds a successful login's data
// into the modeless dialog and its page, and the tests then post clicks and pump until the effect
// is seen. Posted input does nothing until the queue is pumped, and timed waits move only when a
// test advances the manual clock.
class DialogTest : public ConfigBoxTest {
 protected:
  // The main window's handle goes into the global because the login's result is posted there;
  // without it no run could see a code.
  void SetUp() override {
    ConfigBoxTest::SetUp();
    InstallEnglishProgram();
    ASSERT_TRUE(main_.Create("main", RECT{0, 0, 600, 400}, nullptr, 0));
    g_hMainWnd = main_.GetSafeHwnd();
  }
  // The fetch thread is joined first, so that it cannot post to a window that is already
  // destroyed. The base class comes last because it takes away the box the thread talks to.
  void TearDown() override {
    CGetConfigThread::GetInstance().Join();
    main_.DestroyWindow();
    g_hMainWnd = nullptr;
    ConfigBoxTest::TearDown();
  }

  // Pumps the thread's queue until `done` holds, for a bounded real time.
  bool pumpUntil(const std::function<bool()>& done) {
    // At most 5000 rounds with a sleep of 2 ms each, so a condition that never holds gives false
    // after ten seconds or a little more. The queue is pumped before each check, so messages
    // already waiting count in the first round.
    for (int i = 0; i < 5000; ++i) {
      thread_.PumpPending();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // Runs the login dialog with what the user types; the result code posted to the main dialog, or
  // nothing when the dialog closed without a login.
  std::optional<int> runLogin(const std::string& user, const std::string& password,
                              std::vector<std::string>* boxes = nullptr) {
    CLoginDlg login(&main_);
    login.serverName = "Office";
    login.serverIp = "127.0.0.1";
    login.identify = box_->identify();
    // The first step answers the login dialog, the second a message box. A login that brings up no
    // box leaves the second step unused.
    ScriptedUser scripted;
    scripted.then([&](CDialog& dialog) {
      EXPECT_EQ(dialog.GetWindowText(), "Log in to Office");
      dialog.GetDlgItem(IDC_LOGIN_USER)->SetWindowText(user);
      dialog.GetDlgItem(IDC_LOGIN_PASSWORD)->SetWindowText(password);
      ScriptedUser::press(IDOK)(dialog);
    });
    // A message box: noted and answered, then the user gives up.
    scripted.then([&](CDialog& box) {
      if (boxes != nullptr) boxes->push_back(box.GetDlgItem(kMessageBoxTextId)->GetWindowText());
      ScriptedUser::press(IDOK)(box);
      EXPECT_TRUE(login.GetDlgItem(IDOK)->IsWindowEnabled());  // still usable
      EXPECT_TRUE(login.GetDlgItem(IDC_LOGIN_USER)->IsWindowEnabled());
      // Posted rather than handled here, so that the login dialog gets its Cancel from the queue
      // after this step has returned.
      login.PostMessage(WM_COMMAND, IDCANCEL, 0);
    });
    const intptr_t result = login.DoModal();
    // Holds for every way out: accepted, refused or given up.
    EXPECT_TRUE(g_strLoginPassword.empty());
    if (result != IDOK) return std::nullopt;
    // The dialog can close before the main window has handled the posted result, so the queue is
    // pumped until the result is there.
    EXPECT_TRUE(pumpUntil([&] { return !main_.received.empty(); }));
    if (main_.received.empty()) return std::nullopt;
    // The message carries the code in an unsigned WPARAM; the cast brings negative codes back.
    return static_cast<int>(main_.received.back().wParam);
  }

  CWinThread thread_;
  // Owns the configuration data that comes with each result until freeRecords() or its destructor
  // deletes it.
  RecordingWnd main_{{WM_USER_SERVER_CONFIG_DATA}};
};

TEST_F(DialogTest, LoginResultsAndItsMessageBoxes) {
  startBox();
  win32::DebugOutputCapture log;
  struct Case {
    std::string user, password;
    std::optional<int> code;
    std::string box;
  };
  // An empty code means that the dialog itself refused the input and showed a box. A wrong name or
  // password is no such case: the dialog closes and the refusal travels to the main window as a
  // code.
  const Case cases[] = {
      {"admin", "admin", 0, ""},
      {"root", "admin", kLoginIncorrect, ""},
      {"admin", "letmein", kLoginIncorrect, ""},
      {"", "admin", std::nullopt, "Administrator is empty !"},
      {"admin", "", std::nullopt, "Password is empty !"},
      {"  ", "admin", kLoginIncorrect, ""},  // blanks are a name, sent as typed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.user + "'/'" + c.password + "'");
    std::vector<std::string> boxes;
    EXPECT_EQ(runLogin(c.user, c.password, &boxes), c.code);
    EXPECT_EQ(boxes, c.box.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.box});
    // Frees the data and empties the list, so that the next run waits for its own result instead
    // of finding this one.
    main_.freeRecords();
  }
  // The refused password was typed above and must not show up in the debug output.
  EXPECT_FALSE(log.contains("letmein"));

  BoxLanConfig busy;
  busy.forcedResult = kLoginAlreadyLoggedIn;  // another administrator is logged in
  startBox(busy);
  EXPECT_EQ(runLogin("admin", "admin"), kLoginAlreadyLoggedIn);

  // A worker that cannot start: the dialog says so and stays usable.
  win32::failNext(win32::FailurePoint::CreateThread);
  std::vector<std::string> boxes;
  EXPECT_EQ(runLogin("admin", "admin", &boxes), std::nullopt);
  EXPECT_EQ(boxes, std::vector<std::string>{"The login could not be started. Please try again."});

  BoxLanConfig headerOnly;
  // Replies are cut to their header. That is enough for the password check to pass, but the
  // settings that follow have no content.
  headerOnly.replyLimit = kConfigReplyHeaderSize;  // the reads fail
  startBox(headerOnly);
  EXPECT_EQ(runLogin("admin", "admin"), kLoginReadFailed);
}

// The configuration dialog and its page as the main dialog makes them, shown after a login.
class ConfigDialogTest : public DialogTest {
 protected:
  // The page is created inside the dialog's tab, so the dialog has to exist first. The two handle
  // checks matter because the workers and the page find their targets through these globals.
  void SetUp() override {
    DialogTest::SetUp();
    ASSERT_TRUE(dlg_.CreateModeless());
    ASSERT_TRUE(page_.CreateModeless(&dlg_.GetTab()));
    ASSERT_EQ(g_hConfigWnd, dlg_.GetSafeHwnd());
    ASSERT_EQ(g_hGeneralConfigWnd, page_.GetSafeHwnd());
  }
  // The reverse of the creation: the page goes before the dialog that holds its tab.
  void TearDown() override {
    page_.DestroyWindow();
    dlg_.DestroyWindow();
    DialogTest::TearDown();
  }

  // What the main dialog does with a successful login's data.
  void show() {
    ASSERT_EQ(runLogin("admin", "admin"), 0);
    // The record still belongs to main_, so this reference is good only until freeRecords() at the
    // end; everything that uses it has to come before that.
    const auto& data = *reinterpret_cast<const CServerConfigData*>(main_.received.back().lParam);
    dlg_.InitConfiguration(data.identify);
    CentreOnScreen(dlg_);
    dlg_.ShowWindow(TRUE);
    page_.PlaceInTab(dlg_.GetTab());
    page_.ShowSettings(data.serverIp, *data.general, *data.tcpip);
    main_.freeRecords();
  }
  CWnd& item(UINT id) { return *page_.GetDlgItem(id); }
  // The person clicks a button of the page.
  void click(UINT id) { item(id).PostMessage(BM_CLICK, 0, 0); }
  CWnd& button(UINT id) { return *dlg_.GetDlgItem(id); }
  // Posts what a clicked button would send and returns at once. The dialog reacts only when the
  // queue is pumped, so callers pump before they check anything.
  void press(CWnd& window, UINT id) {
    window.PostMessage(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), 0);
  }
  // Pumps until the poll thread sleeps again, with what it posted handled.
  void settlePoll() {
    // The poll thread posts its question before it sleeps. Once the clock counts one waiter the
    // question is in the queue, and a single pump is enough to handle it.
    ASSERT_TRUE(clock_->waitForTimedWaiters(1));
    thread_.PumpPending();
  }

  // Without this clock, the poll and the restart wait would run in real time.
  win32::ScopedManualClock clock_;
  CHubDeskDlg dlg_;
  CGeneralConfiguration page_;
};

// Follows one successful change from the edited fields to the blocks in the box, then through the
// restart wait until both dialogs are closed.
TEST_F(ConfigDialogTest, ShowsTheSettingsWritesThemBackAndWaitsForTheRestart) {
  startBox();
  show();
  EXPECT_EQ(dlg_.GetWindowText(), "Configuration - Hub Desk");
  EXPECT_EQ(item(IDC_SERVER_NAME).GetWindowText(), "Office");
  EXPECT_EQ(item(IDC_CURRENT_IP).GetWindowText(), "127.0.0.1");
  EXPECT_TRUE(item(IDC_DHCP).GetCheck());
  EXPECT_FALSE(item(IDC_STATIC_IP).GetCheck());
  EXPECT_FALSE(item(IDC_IP_ADDRESS).IsWindowEnabled());
  EXPECT_EQ(item(IDC_IP_ADDRESS).GetWindowText(), "192.168.1.20");
  EXPECT_EQ(item(IDC_SUBNET_MASK).GetWindowText(), "255.255.255.0");
  EXPECT_FALSE(button(IDC_RESTORE).IsWindowEnabled());
  EXPECT_TRUE(button(IDCANCEL).IsWindowEnabled());

  // The user chooses a static address and a name of exactly fifteen letters.
  click(IDC_STATIC_IP);
  item(IDC_SERVER_NAME).SetWindowText("Lab-fifteen-ltr");
  item(IDC_IP_ADDRESS).SetWindowText("10.1.2.3");
  item(IDC_SUBNET_MASK).SetWindowText("255.255.0.0");
  // Handles the queued click on the static address, and the poll's pending question, before OK is
  // pressed.
  settlePoll();
  win32::DebugOutputCapture log;
  press(dlg_, IDOK);
  CRestartDlg& wait = dlg_.GetRestartDlg();
  ASSERT_TRUE(pumpUntil([&] { return wait.IsWindowVisible(); }));
  // -1 is the poll's stopped state: it must not go on asking the page while the settings are
  // written and the box restarts.
  EXPECT_EQ(g_nIpPollCount, -1);
  for (UINT id : {IDOK, IDC_RESTORE, IDCANCEL}) EXPECT_FALSE(button(id).IsWindowEnabled()) << id;

  // The writes reach the box from another thread, so the two counters are waited for before the
  // blocks are compared.
  ASSERT_TRUE(pumpUntil([&] { return box_->generalWrites() == 1 && box_->tcpipWrites() == 1; }));
  EXPECT_EQ(box_->general(), BuildGeneralWrite("Lab-fifteen-ltr"));
  // The address takes bytes 0 to 3 and the mask bytes 4 to 7. All others stay zero, including byte
  // 24, where 1 would mean DHCP.
  TcpIpConfigBlock tcpip{};
  const uint8_t fields[] = {10, 1, 2, 3, 255, 255, 0, 0};
  std::memcpy(tcpip.data(), fields, sizeof(fields));
  EXPECT_EQ(box_->tcpip(), tcpip);
  EXPECT_TRUE(log.contains("SetGeneral OK."));
  EXPECT_TRUE(log.contains("SetTCPIP OK."));

  // The wait: Close comes back exactly with the success text, after 35 s.
  const std::string waiting = wait.GetDlgItem(IDC_RESTART_NOTICE)->GetWindowText();
  EXPECT_NE(waiting.find("\n\n"), std::string::npos);
  EXPECT_FALSE(wait.GetDlgItem(IDCANCEL)->IsWindowEnabled());
  // The wait's thread must be asleep before the clock moves; time advanced earlier would not count
  // towards its 35 s.
  ASSERT_TRUE(clock_->waitForTimedWaiters(1));
  box_->restart(std::chrono::milliseconds(0));  // the box is back early: the wait goes on
  // Stops one millisecond short of the end, so that the next single millisecond pins the exact
  // length of the wait.
  clock_->advance(std::chrono::milliseconds(kRestartWaitMs - 1));
  thread_.PumpPending();
  EXPECT_FALSE(wait.GetDlgItem(IDCANCEL)->IsWindowEnabled());
  clock_->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(pumpUntil([&] { return wait.GetDlgItem(IDCANCEL)->IsWindowEnabled(); }));
  EXPECT_EQ(wait.GetDlgItem(IDC_RESTART_NOTICE)->GetWindowText(), "\n" + LanguageText("txt_Restart_Success"));

  // One Close ends both: the wait and the configuration dialog behind it disappear.
  press(wait, IDCANCEL);
  ASSERT_TRUE(pumpUntil([&] { return !dlg_.IsWindowVisible(); }));
  EXPECT_FALSE(wait.IsWindowVisible());
}

TEST_F(ConfigDialogTest, EachInvalidFieldShowsItsBoxAndLeavesTheDialogUsable) {
  startBox();
  show();
  struct Case {
    const char* name;
    const char* ip;
    const char* mask;
    const char* box;
  };
  // Each row has one bad field and leaves the others valid, so the text of the box shows which
  // check refused it. The second name has 16 bytes, one more than fits.
  const Case cases[] = {
      {"", "10.1.2.3", "255.0.0.0", "ServerName is empty !"},
      {"Sixteen-letters!", "10.1.2.3", "255.0.0.0", "ServerName must be under 15 letters !"},
      {"Lab", "0.0.0.0", "255.0.0.0", "ip address is invalid !"},
      {"Lab", "10.1.2.3", "0.0.0.0", "submask is invalid !"},
  };
  // With DHCP chosen, a zero address together with a zero mask is accepted, so the last two rows
  // are tested with a static address.
  click(IDC_STATIC_IP);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box);
    item(IDC_SERVER_NAME).SetWindowText(c.name);
    item(IDC_IP_ADDRESS).SetWindowText(c.ip);
    item(IDC_SUBNET_MASK).SetWindowText(c.mask);
    ScriptedUser scripted;
    std::string text;
    scripted.then([&](CDialog& box) {
      EXPECT_EQ(box.GetWindowText(), "Hub Desk");
      text = box.GetDlgItem(kMessageBoxTextId)->GetWindowText();
      ScriptedUser::press(IDOK)(box);
    });
    press(dlg_, IDOK);
    // The text stays empty until the scripted user has read the box, which makes it the sign that
    // the box was shown.
    ASSERT_TRUE(pumpUntil([&] { return !text.empty(); }));
    EXPECT_EQ(text, c.box);
    // Restore is on here too, although it is off when the dialog opens.
    for (UINT id : {IDOK, IDC_RESTORE, IDCANCEL}) EXPECT_TRUE(button(id).IsWindowEnabled()) << id;
  }
  EXPECT_FALSE(dlg_.GetRestartDlg().IsWindowVisible());
  // A refused field stops the whole change: not even the valid part is sent.
  EXPECT_EQ(box_->generalWrites() + box_->tcpipWrites(), 0);
}

TEST_F(ConfigDialogTest, ThePollEnablesRestoreWhichReadsTheServerAgain) {
  startBox();
  show();
  settlePoll();  // the first report is the baseline
  EXPECT_EQ(dlg_.baselineIp, "192.168.1.20");
  clock_->advance(std::chrono::milliseconds(kIpPollPeriodMs));
  settlePoll();
  EXPECT_FALSE(button(IDC_RESTORE).IsWindowEnabled());

  item(IDC_IP_ADDRESS).SetWindowText("192.168.1.21");
  clock_->advance(std::chrono::milliseconds(kIpPollPeriodMs));
  settlePoll();
  EXPECT_TRUE(button(IDC_RESTORE).IsWindowEnabled());

  // This edit gives the re-read something to undo: only fresh data from the box can bring "Office"
  // back.
  item(IDC_SERVER_NAME).SetWindowText("Edited");
  press(dlg_, IDC_RESTORE);
  ASSERT_TRUE(pumpUntil([&] { return item(IDC_SERVER_NAME).GetWindowText() == "Office"; }));
  // The page's data and the state of the buttons arrive as separate messages to separate windows,
  // so each has its own wait.
  ASSERT_TRUE(pumpUntil([&] { return !button(IDOK).IsWindowEnabled(); }));
  EXPECT_EQ(item(IDC_IP_ADDRESS).GetWindowText(), "192.168.1.20");
  EXPECT_FALSE(button(IDC_RESTORE).IsWindowEnabled());

  // An edit makes both available again.
  MSG key{item(IDC_SERVER_NAME).GetSafeHwnd(), WM_KEYDOWN, 'A', 0};
  page_.PreTranslateMessage(&key);
  thread_.PumpPending();
  EXPECT_TRUE(button(IDOK).IsWindowEnabled());
  EXPECT_TRUE(button(IDC_RESTORE).IsWindowEnabled());

  // Close stops the poll at once.
  press(dlg_, IDCANCEL);
  ASSERT_TRUE(pumpUntil([&] { return !dlg_.IsWindowVisible(); }));
  EXPECT_EQ(g_nIpPollCount, -1);
}

TEST_F(ConfigDialogTest, TheChoiceOfDhcpTellsTheDialogOnlyWhenItChanges) {
  startBox();
  show();
  // A running poll would make the page post more messages and spoil the exact counts below.
  CGetIPControlDataThread::GetInstance().StopThread();
  thread_.PumpPending();  // the poll's last ask
  RecordingWnd buttons{{WM_USER_CONFIG_BUTTONS, WM_USER_GENERAL_APPLY, WM_USER_GENERAL_POLL}};
  ASSERT_TRUE(buttons.Create("stand-in", {}, nullptr, 9));
  // The page looks up its target in this global, so its posts now reach the recording window
  // instead of the real dialog.
  g_hConfigWnd = buttons.GetSafeHwnd();
  struct Step {
    UINT click;
    size_t posts;
    bool addressOn;
  };
  // The page starts with DHCP chosen. Clicking the choice already made posts nothing, and a real
  // change posts exactly one message; the address field and its label follow the choice each time.
  for (const Step& s : {Step{IDC_DHCP, 0, false}, Step{IDC_STATIC_IP, 1, true}, Step{IDC_STATIC_IP, 0, true},
                        Step{IDC_DHCP, 1, false}}) {
    SCOPED_TRACE(s.click);
    click(s.click);
    thread_.PumpPending();
    EXPECT_EQ(buttons.received.size(), s.posts);
    EXPECT_EQ(item(IDC_IP_ADDRESS).IsWindowEnabled(), s.addressOn);
    EXPECT_EQ(item(IDC_IP_LABEL).IsWindowEnabled(), s.addressOn);
    buttons.freeRecords();
  }
  // A key outside the three fields changes nothing.
  MSG key{item(IDC_CURRENT_IP).GetSafeHwnd(), WM_KEYDOWN, 'A', 0};
  page_.PreTranslateMessage(&key);

  // Collected for a write and for the poll: the same fields, another message.
  page_.PostMessage(WM_USER_GENERAL_COLLECT, 0, 0);
  page_.PostMessage(WM_USER_GENERAL_COLLECT, 0, 1);
  thread_.PumpPending();
  // Exactly two also proves that the key in the current address field posted nothing.
  ASSERT_EQ(buttons.received.size(), 2u);
  EXPECT_EQ(buttons.received[0].message, WM_USER_GENERAL_APPLY);
  EXPECT_EQ(buttons.received[1].message, WM_USER_GENERAL_POLL);
  for (const auto& r : buttons.received) {
    const auto& info = *reinterpret_cast<const CGeneralConfigInfo*>(r.lParam);
    EXPECT_EQ(info.serverName, "Office");
    EXPECT_EQ(info.ipAddress, "192.168.1.20");
    EXPECT_EQ(info.subnetMask, "255.255.255.0");
    // The last step went back to DHCP. The disabled address fields still deliver their texts.
    EXPECT_EQ(info.dhcp, 1);
  }
  // The recording window ends with this test, so the global has to name the real dialog again
  // before the teardown.
  g_hConfigWnd = dlg_.GetSafeHwnd();
}

TEST_F(ConfigDialogTest, AWaitThatCannotStartCanBeClosed) {
  startBox();
  show();
  item(IDC_SERVER_NAME).SetWindowText("Lab");
  // Set up only after show(), because the login in there needs a worker thread of its own.
  win32::failNext(win32::FailurePoint::CreateThread);
  press(dlg_, IDOK);
  CRestartDlg& wait = dlg_.GetRestartDlg();
  ASSERT_TRUE(pumpUntil([&] { return wait.IsWindowVisible(); }));
  // Close is normally off until the wait's thread reports its end. With no thread to do that, it
  // has to be on from the start, or the user could never leave the dialog.
  EXPECT_TRUE(wait.GetDlgItem(IDCANCEL)->IsWindowEnabled());
}

}  // namespace
