// The request windows drawn on a virtual display: one screenshot each, kept as test output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "hubdesk/core/program_resources.h"
#include "hubdesk/core/settings_file.h"
#include "hubdesk/ui/receive_request_dlg.h"
#include "hubdesk/ui/send_request_dlg.h"
#include "platform/mfc/fltk/renderer.h"
#include "platform/sysroot/scoped_sysroot.h"
#include "tests/hubdesk_ui/main_dialog_fixture.h"
#include "tests/mfc_fltk/display_suite.h"

namespace {

// Draws the two request dialogs and checks their colours by counting pixels. Each test fills a
// modeless dialog, shows it, pumps its messages and passes it to the fixture, which saves a PNG
// and reads it back. The colour predicates then count matching pixels inside single controls'
// rectangles. They accept bands, not exact values: (60, 130, 60) is green, while (100, 130, 100)
// matches none of the three. The counts are lower bounds, so they show that a colour is present,
// not that the text is right.
bool green(const png_byte* p) {
  return p[0] < 80 && p[1] > 110 && p[2] < 80;
}
bool blue(const png_byte* p) {
  return p[0] < 80 && p[1] < 80 && p[2] > 150;
}
bool red(const png_byte* p) {
  return p[0] > 150 && p[1] < 80 && p[2] < 80;
}

class RequestsRenderTest : public DisplaySuite {
 protected:
  void SetUp() override {
    if (!skipReason().empty()) GTEST_SKIP() << skipReason();
    ASSERT_TRUE(InstallProgramResources());
    GetLanguageTexts().SetBaseName(kLanguageBaseName);
    GetLanguageTexts().SetLanguage("EN");
    ASSERT_TRUE(owner.Create("main", RECT{0, 0, 200, 100}, nullptr, 0));
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when the owner window may not have been
    // created.
    if (owner.GetSafeHwnd() != nullptr) owner.DestroyWindow();
  }

  // Renders the window, saves it and reads it back.
  Picture screenshot(CDialog& dialog, const char* name) {
    mfc_fltk::Renderer renderer(dialog);
    for (int i = 0; i < 10; ++i) renderer.WaitAndPump(0.02);
    const std::string path = std::string(TETHRA_REQUESTS_OUTPUT) + "/" + name;
    Picture picture;
    // EXPECT, because gtest's ASSERT macros need a void function; after a failure the caller still
    // gets a picture, and its width check comes before any counting.
    EXPECT_TRUE(mfc_fltk::SaveWindowPng(renderer, dialog, path.c_str()));
    EXPECT_TRUE(readPng(path, picture));
    return picture;
  }

  tethra::sysroot::ScopedSysroot sysroot_;
  CWinThread thread;
  CWnd owner;
  RecordingWorkers workers;
};

TEST_F(RequestsRenderTest, TheRequestWindowAnswered) {
  CSendRequestDlg dialog(&owner, workers);
  ASSERT_TRUE(dialog.CreateModeless());
  dialog.ShowRequest("127.0.0.9", "2", "OTHER-PC", "Box - 127.0.0.9", "PRINTER-Acme-Jet");
  // SendMessage returns only once the dialog has handled the result, so the answer is in place
  // before the window is shown.
  dialog.SendMessage(WM_USER_REQUEST_RESULT, 1, 0);
  dialog.ShowWindow(TRUE);
  thread.PumpPending();

  Picture picture = screenshot(dialog, "send_request.png");
  ASSERT_EQ(picture.width, dialog.GetWindowRect().Width());
  // The green answer text and the green tick in the picture's frame; the values in blue.
  EXPECT_GT(picture.count(dialog.GetDlgItem(IDC_REQUEST_DESCRIPTION)->GetWindowRect(), green), 15);
  EXPECT_GT(picture.count(dialog.GetDlgItem(IDC_REQUEST_PICTURE)->GetWindowRect(), green), 100);
  EXPECT_GT(picture.count(dialog.GetDlgItem(IDC_REQUEST_SERVER)->GetWindowRect(), blue), 15);
}

TEST_F(RequestsRenderTest, TheIncomingRequestWindow) {
  CRecieveRequestDlg dialog(&owner, workers);
  ASSERT_TRUE(dialog.CreateModeless());
  dialog.ShowRequest("127.0.0.9", "2", "127.0.0.77", "HOST-9 (127.0.0.77)", "Box - 127.0.0.9",
                     "PRINTER-Acme-Jet");
  dialog.ShowWindow(TRUE);
  thread.PumpPending();

  Picture picture = screenshot(dialog, "receive_request.png");
  ASSERT_EQ(picture.width, dialog.GetWindowRect().Width());
  // No result message was sent here, so these colours must appear from filling and showing the
  // window alone.
  EXPECT_GT(picture.count(dialog.GetDlgItem(IDC_RECEIVE_DESCRIPTION)->GetWindowRect(), green), 15);
  EXPECT_GT(picture.count(dialog.GetDlgItem(IDC_RECEIVE_WARNING)->GetWindowRect(), red), 15);
  EXPECT_GT(picture.count(dialog.GetDlgItem(IDC_RECEIVE_PICTURE)->GetWindowRect(), green), 20);
}

}  // namespace
