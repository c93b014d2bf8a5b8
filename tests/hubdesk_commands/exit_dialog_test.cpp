// The exit notice: it asks for the shut-down once, half a second after it opens, also when its thread
// cannot start, and it ends with the main dialog.
#include "hubdesk/ui/exit_message_dlg.h"
#include "platform/mfc/screen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "hubdesk/core/program_resources.h"
#include "hubdesk/core/program_state.h"
#include "hubdesk/core/settings_file.h"
#include "platform/imaging/image.h"
#include "platform/mfc/gdi.h"
#include "platform/win32/clock.h"
#include "platform/win32/debug_output.h"
#include "platform/win32/failure_injection.h"
#include "tests/hubdesk_core/hubdesk_fixture.h"

namespace {

// Must equal the number of the message the notice sends; with another value MainWnd would count no
// request and nothing would close the notice.
constexpr UINT kDisconnectAllDevice = WM_USER + 15;

// Stands in for the main dialog's shut-down: counts the requests and, at the first, closes the notice
// the way the real shut-down ends.
class MainWnd : public CWnd {
 public:
  MainWnd() {
    OnMessage(kDisconnectAllDevice, [this](WPARAM, LPARAM) -> LRESULT {
      // Later requests are still counted, so the tests can detect a second one, but only the first
      // closes the notice and destroys this window.
      if (++requests == 1) {
        ::SendMessage(g_hExitWnd, WM_USER_EXIT_DIALOG_CLOSE, 0, 0);
        DestroyWindow();
      }
      return 0;
    });
  }
  int requests = 0;
};

class ExitDialogTest : public HubDeskTest {
 protected:
  void SetUp() override {
    HubDeskTest::SetUp();
    ASSERT_TRUE(InstallProgramResources());
    writeFile(resFolder() / "HubDesk_EN.ini",
              "[VALUE]\ntxt_TerminateMessage=Closing\ntxt_TerminateTitle=Bye\n");
    GetLanguageTexts().SetBaseName(kLanguageBaseName);
    GetLanguageTexts().SetLanguage("EN");
    ASSERT_TRUE(main_.Create("Hub Desk", RECT{0, 0, 400, 300}, nullptr, 0));
    // Set once the window exists, and cleared in TearDown while main_ is still alive, so the
    // global does not outlast the window.
    g_hMainWnd = main_.GetSafeHwnd();
  }
  void TearDown() override {
    g_hMainWnd = nullptr;
    // Drops an injected failure that was not used up, which would otherwise hit a later test.
    win32::clearFailures();
    HubDeskTest::TearDown();
  }

  // Declared before main_, so it is constructed first and destroyed last.
  CWinThread thread_;
  MainWnd main_;
  win32::DebugOutputCapture debug_;
};

// DoModal blocks this thread, so a second one moves the clock: 499 ms, a check that nothing was
// asked for, then the last 1 ms to reach 500.
TEST_F(ExitDialogTest, AsksForTheShutDownOnceHalfASecondAfterOpening) {
  win32::ScopedManualClock clock;
  std::thread user([&] {
    // The advance must wait until the sleep has begun; time moved earlier would not count towards
    // it.
    ASSERT_TRUE(clock->waitForTimedWaiters(1));
    clock->advance(std::chrono::milliseconds(499));
    // Still asleep: nothing was asked for before the half second.
    ASSERT_TRUE(clock->waitForTimedWaiters(1));
    EXPECT_EQ(main_.requests, 0);
    clock->advance(std::chrono::milliseconds(1));
  });
  CExitMessageDlg dialog(&main_);
  dialog.DoModal();
  user.join();
  // Handles whatever is still queued, so a second request would show in the count below.
  thread_.PumpPending();
  EXPECT_EQ(main_.requests, 1);
  EXPECT_EQ(main_.GetSafeHwnd(), nullptr);
  EXPECT_EQ(dialog.GetWindowText(), "Bye");
  EXPECT_TRUE(debug_.contains("CExitThread::Exitthread("));
}

// With the one thread creation failing, there is no delayed request to wait for, yet DoModal must
// still return after exactly one request.
TEST_F(ExitDialogTest, EndsEvenWhenItsThreadCannotStart) {
  win32::failNext(win32::FailurePoint::CreateThread);
  CExitMessageDlg dialog(&main_);
  dialog.DoModal();
  thread_.PumpPending();
  EXPECT_EQ(main_.requests, 1);
  EXPECT_EQ(main_.GetSafeHwnd(), nullptr);
  EXPECT_TRUE(debug_.contains("[121][CExitThread] CreateThread Error : 8"));
}

TEST_F(ExitDialogTest, StandsInTheMiddleOfTheWindowOrOfTheScreenWhenTheWindowIsInTheTray) {
  // Centre (400, 400), away from the screen's origin. The notice is 425 wide, an odd number, so
  // halving may round and the checks below allow one pixel.
  main_.MoveWindow(RECT{100, 200, 700, 600});
  for (const bool shown : {true, false}) {
    SCOPED_TRACE(shown);
    main_.ShowWindow(shown);
    const RECT around = shown ? main_.GetWindowRect()
                              : RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    CExitMessageDlg dialog(&main_);
    ScriptedUser user;
    // Read inside the callback, while the notice is open, and compared after it has closed.
    RECT at{};
    user.then([&](CDialog& notice) {
      at = notice.GetWindowRect();
      notice.EndDialog(IDCANCEL);
    });
    dialog.DoModal();
    // The notice was cancelled by hand, so its thread may still be running; joining keeps it out
    // of the next round.
    CExitThread::GetInstance().Join();
    EXPECT_NEAR((at.left + at.right) / 2, (around.left + around.right) / 2, 1);
    EXPECT_NEAR((at.top + at.bottom) / 2, (around.top + around.bottom) / 2, 1);
    EXPECT_EQ(at.Width(), 425);
  }
}

TEST_F(ExitDialogTest, ShowsOnlyTheNotice) {
  CExitMessageDlg dialog(&main_);
  ScriptedUser user;
  user.then([&](CDialog& shown) {
    EXPECT_EQ(shown.GetDlgItem(1048)->GetWindowText(), "Closing");
    EXPECT_FALSE(shown.GetDlgItem(1047)->IsWindowVisible());
    EXPECT_FALSE(shown.GetDlgItem(IDCANCEL)->IsWindowVisible());
    // The program's small icon in its caption.
    HICON icon = shown.GetIcon(FALSE);
    // Leaves only this callback on failure. The callback does not end the notice itself; the
    // shut-down request does, which the count after DoModal confirms.
    ASSERT_NE(icon, nullptr);
    EXPECT_NE(icon->source.find("ZEV_logo.ico"), std::string::npos);
    ASSERT_NE(icon->image, nullptr);
    EXPECT_EQ(icon->image->width, 16);
  });
  dialog.DoModal();
  EXPECT_EQ(main_.requests, 1);
}

}  // namespace
