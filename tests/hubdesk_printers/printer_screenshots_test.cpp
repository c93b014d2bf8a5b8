// The print notice and the printer dialogs as a person sees them: drawn by the renderer on a virtual
// display and saved as pictures (printer_notice.png, auto_connect_printer_list.png, printer_list.png).
#include <gtest/gtest.h>
#include <string>

#include "hubdesk/ui/print_listener.h"
#include "hubdesk/ui/print_notice.h"
#include "hubdesk/ui/printer_dialogs.h"
#include "platform/mfc/fltk/renderer.h"
#include "platform/win32/spooler.h"
#include "tests/hubdesk_printers/printers_fixture.h"
#include "tests/mfc_fltk/display_suite.h"

namespace {

// The suite's virtual display, shared with the renderer's own screenshot suites.
struct Display : DisplaySuite {
  using DisplaySuite::SetUpTestSuite;
  using DisplaySuite::skipReason;
  using DisplaySuite::TearDownTestSuite;
};

// Joins two fixtures: the printers' settings and texts are set up for each test, the virtual
// display once for the suite. The display isn't a base class, so its suite functions have to be
// forwarded by hand for the test framework to call them.
class PrinterScreenshots : public PrintersTest {
 protected:
  static void SetUpTestSuite() { Display::SetUpTestSuite(); }
  static void TearDownTestSuite() { Display::TearDownTestSuite(); }

  void SetUp() override {
    // The skip returns from SetUp at once, so without a display neither the base setup nor the
    // test body runs.
    if (!Display::skipReason().empty()) GTEST_SKIP() << Display::skipReason();
    PrintersTest::SetUp();
  }
  void TearDown() override {
    DestroyPrintListener();
    PrintersTest::TearDown();
  }

  // Draws the window, saves it and checks that the picture is the window with something drawn in it.
  void shoot(CWnd& window, const char* name) {
    // A failed ASSERT in here leaves only this helper; the calling test goes on and still destroys
    // its window.
    mfc_fltk::Renderer renderer(window);
    // Ten short rounds let outstanding paint work finish before the picture is taken.
    for (int i = 0; i < 10; ++i) renderer.WaitAndPump(0.02);
    const std::string path = std::string(TETHRA_SCREENSHOT_OUTPUT) + "/" + name;
    ASSERT_TRUE(mfc_fltk::SaveWindowPng(renderer, window, path.c_str()));
    Picture picture;
    ASSERT_TRUE(readPng(path, picture));
    EXPECT_EQ(picture.width, window.GetWindowRect().Width());
    EXPECT_EQ(picture.height, window.GetWindowRect().Height());
    // Dark means all three channels below 96: (90, 90, 90) counts, a strong red such as (200, 50,
    // 50) doesn't. More than 50 such pixels are required, so an empty light window fails.
    const auto dark = [](const png_byte* p) { return p[0] < 96 && p[1] < 96 && p[2] < 96; };
    EXPECT_GT(picture.count(RECT{0, 0, picture.width, picture.height}, dark), 50);
  }

  CWinThread thread_;
};

TEST_F(PrinterScreenshots, TheNoticeOfAConnectedPrinter) {
  CPrintNotice notice;
  ASSERT_TRUE(notice.CreateModeless());
  ASSERT_TRUE(PostMessageW(
      notice.GetSafeHwnd(), WM_USER_SHOW_PRINT_NOTICE, 0,
      reinterpret_cast<LPARAM>(new PrintNoticeTexts{
          GetLanguageTexts().GetString("txt_MsgBox_Type_Printing", "VALUE"),
          "Details\nServer: Office - 127.0.0.2\nPrinter: EPSON - L100\nDocument: invoice.pdf\n"})));
  // The texts arrive with the posted message, so the notice is hidden and empty until this pump.
  thread_.PumpPending();
  ASSERT_TRUE(notice.IsWindowVisible());
  shoot(notice, "printer_notice.png");
  notice.DestroyWindow();
}

TEST_F(PrinterScreenshots, TheAutoConnectPrinterList) {
  GetSettings().WriteAutoConnectPrinter("04B8-0005-AAA", "Shared", "30", "127.0.0.2", "L100",
                                        "EPSON L100 Series", "00:11:22:33:44:55");
  CAutoConnectPrinterDlg dialog;
  // Created modeless instead of run with DoModal, so this thread stays free to draw the window.
  ASSERT_TRUE(dialog.Create(nullptr));
  dialog.m_list.Click(0, NM_CLICK);
  dialog.ShowWindow(TRUE);
  shoot(dialog, "auto_connect_printer_list.png");
  dialog.DestroyWindow();
}

TEST_F(PrinterScreenshots, ThePrinterList) {
  ASSERT_TRUE(win32::spooler::addQueue("EPSON L100 Series", "USB001", "EPSON L100"));
  ASSERT_TRUE(win32::spooler::addQueue("Label Writer", "LPT1:", "Label Driver"));
  CPrinterListDlg dialog;
  ASSERT_TRUE(dialog.Create(nullptr));
  // Row 0 is the queue on USB001, so the picture shows a chosen queue beside one on LPT1: that
  // can't be chosen.
  dialog.m_list.Click(0, NM_CLICK);
  dialog.ShowWindow(TRUE);
  shoot(dialog, "printer_list.png");
  dialog.DestroyWindow();
}

}  // namespace
