// The print notice and the printer dialogs as a person sees them: drawn by the renderer on a virtual
// display and saved as pictures (printer_notice.png, auto_connect_printer_list.png, printer_list.png).
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "hubdesk/ui/print_listener.h"
#include "hubdesk/ui/print_notice.h"
#include "hubdesk/ui/printer_dialogs.h"
#include "platform/mfc/fltk/renderer.h"
#include "platform/win32/spooler.h"
#include "tests/hubdesk_printers/printers_fixture.h"
#include "tests/mfc_fltk/xvfb.h"

namespace {

// The picture's size and how many of its pixels are dark (text, frames).
struct Picture {
  int width = 0;
  int height = 0;
  int darkPixels = 0;
};

bool readPng(const std::string& path, Picture& picture) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  image.format = PNG_FORMAT_RGB;
  std::vector<png_byte> rgb(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return false;
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  for (size_t at = 0; at + 2 < rgb.size(); at += 3) {
    picture.darkPixels += rgb[at] < 96 && rgb[at + 1] < 96 && rgb[at + 2] < 96 ? 1 : 0;
  }
  return true;
}

class PrinterScreenshots : public PrintersTest {
 protected:
  static void SetUpTestSuite() {
    display_ = new VirtualDisplay;
    if (!display_->Start(skipReason_)) return;
    setenv("DISPLAY", display_->name().c_str(), 1);
    if (!mfc_fltk::DisplayAvailable()) skipReason_ = "cannot open display " + display_->name();
  }
  static void TearDownTestSuite() {
    if (skipReason_.empty()) mfc_fltk::CloseDisplay();
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    PrintersTest::SetUp();
  }
  void TearDown() override {
    DestroyPrintListener();
    PrintersTest::TearDown();
  }

  // Draws the window, saves it and checks that the picture is the window with something drawn in it.
  void shoot(CWnd& window, const char* name) {
    mfc_fltk::Renderer renderer(window);
    for (int i = 0; i < 10; ++i) renderer.WaitAndPump(0.02);
    const std::string path = std::string(TETHRA_SCREENSHOT_OUTPUT) + "/" + name;
    ASSERT_TRUE(mfc_fltk::SaveWindowPng(renderer, window, path.c_str()));
    Picture picture;
    ASSERT_TRUE(readPng(path, picture));
    EXPECT_EQ(picture.width, window.GetWindowRect().Width());
    EXPECT_EQ(picture.height, window.GetWindowRect().Height());
    EXPECT_GT(picture.darkPixels, 50);
  }

  static VirtualDisplay* display_;
  static std::string skipReason_;
  CWinThread thread_;
};

VirtualDisplay* PrinterScreenshots::display_ = nullptr;
std::string PrinterScreenshots::skipReason_;

TEST_F(PrinterScreenshots, TheNoticeOfAConnectedPrinter) {
  CPrintNotice notice;
  ASSERT_TRUE(notice.CreateModeless());
  ASSERT_TRUE(PostMessageW(
      notice.GetSafeHwnd(), WM_USER_SHOW_PRINT_NOTICE, 0,
      reinterpret_cast<LPARAM>(new PrintNoticeTexts{
          GetLanguageTexts().GetString("txt_MsgBox_Type_Printing", "VALUE"),
          "Details\nServer: Office - 127.0.0.2\nPrinter: EPSON - L100\nDocument: invoice.pdf\n"})));
  thread_.PumpPending();
  ASSERT_TRUE(notice.IsWindowVisible());
  shoot(notice, "printer_notice.png");
  notice.DestroyWindow();
}

TEST_F(PrinterScreenshots, TheAutoConnectPrinterList) {
  GetSettings().WriteAutoConnectPrinter("04B8-0005-AAA", "Shared", "30", "127.0.0.2", "L100",
                                        "EPSON L100 Series", "00:11:22:33:44:55");
  CAutoConnectPrinterDlg dialog;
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
  dialog.m_list.Click(0, NM_CLICK);
  dialog.ShowWindow(TRUE);
  shoot(dialog, "printer_list.png");
  dialog.DestroyWindow();
}

}  // namespace
