// The scanning dialogs as a person sees them, each with a scanned picture in its preview: drawn by the
// renderer on a virtual display and saved as pictures (twain_dialog.png, wia_settings_page.png,
// wia_scan_page.png); the preview's pixels are checked against the scanned picture.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hubdesk/ui/network_scanner.h"
#include "hubdesk/ui/twain_dlg.h"
#include "hubdesk/ui/wia_scan.h"
#include "hubdesk/ui/wia_wizard.h"
#include "platform/imaging/bmp.h"
#include "platform/imaging/codecs.h"
#include "platform/imaging/stretch.h"
#include "platform/imaging/twain_source_manager.h"
#include "platform/mfc/fltk/renderer.h"
#include "tests/hubdesk_scanning/scan_dialogs_fixture.h"
#include "tests/mfc_fltk/display_suite.h"

namespace {

// The suite's virtual display, shared with the renderer's own screenshot suites.
struct Display : DisplaySuite {
  using DisplaySuite::SetUpTestSuite;
  using DisplaySuite::skipReason;
  using DisplaySuite::TearDownTestSuite;
};

class ScanScreenshots : public ScanDialogTest {
 protected:
  static void SetUpTestSuite() { Display::SetUpTestSuite(); }
  static void TearDownTestSuite() { Display::TearDownTestSuite(); }

  void SetUp() override {
    if (!Display::skipReason().empty()) GTEST_SKIP() << Display::skipReason();
    ScanDialogTest::SetUp();
  }

  // Draws the window with what it owns and shows, saves it under `name` and reads the picture back.
  static Picture shoot(CWnd& window, const char* name) {
    Picture picture;
    mfc_fltk::Renderer renderer(window);
    for (int i = 0; i < 10; ++i) renderer.WaitAndPump(0.02);
    const std::string path = std::string(TETHRA_SCREENSHOT_OUTPUT) + "/" + name;
    EXPECT_TRUE(mfc_fltk::SaveWindowPng(renderer, window, path.c_str()));
    EXPECT_TRUE(readPng(path, picture));
    EXPECT_EQ(picture.width, window.GetWindowRect().Width());
    EXPECT_EQ(picture.height, window.GetWindowRect().Height());
    return picture;
  }

  // The preview frame (in the screenshot's coordinates) shows the scanned picture stretched into it:
  // points inside the frame's border have the colours of the stretched picture.
  static void expectPreview(const Picture& shot, const RECT& frame, const imaging::Image& scanned) {
    ASSERT_GT(scanned.width, 0);
    const imaging::Image expected = imaging::StretchHalftone(scanned, frame.Width(), frame.Height());
    ASSERT_GT(expected.width, 0);
    int points = 0, matching = 0;
    for (int y = 6; y < frame.Height() - 6; y += 5) {
      for (int x = 6; x < frame.Width() - 6; x += 5) {
        if (frame.left + x >= shot.width || frame.top + y >= shot.height) continue;
        const png_byte* seen = shot.at(frame.left + x, frame.top + y);
        const uint8_t* want = expected.pixel(x, y);
        bool same = true;
        for (int c = 0; c < 3; ++c) same = same && std::abs(int{seen[c]} - int{want[c]}) <= 24;
        ++points;
        matching += same ? 1 : 0;
      }
    }
    ASSERT_GT(points, 50);
    EXPECT_GE(matching * 100, points * 95) << matching << " of " << points << " points show the picture";
  }

  // A picture with four coloured quarters, so a preview that is moved, turned or cut shows it.
  static imaging::Image quarters(int width, int height) {
    imaging::Image image = imaging::Image::filled(width, height, 0, 0, 0);
    static const uint8_t colours[4][3] = {{220, 40, 40}, {40, 170, 60}, {40, 60, 210}, {240, 200, 30}};
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const uint8_t* c = colours[(y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1)];
        uint8_t* p = image.pixel(x, y);
        p[0] = c[0];
        p[1] = c[1];
        p[2] = c[2];
      }
    }
    return image;
  }
};

// Where a control of a page lies in the top-level window that holds the page.
RECT inWindow(const CWnd& page, const CWnd& control) {
  const RECT p = page.GetWindowRect();
  const RECT c = control.GetWindowRect();
  return RECT{p.left + c.left, p.top + c.top, p.left + c.right, p.top + c.bottom};
}

TEST_F(ScanScreenshots, TheTwainDialogWithItsScannedPicture) {
  twain::SourceScript script;
  script.images = {twain::ImageSpec{90, 120, 24, 300.0}};
  twain::SimulatedTwain source(script);
  CTwainDlg* dialog = nullptr;
  user_->then([&](CDialog& shown) {
    dialog = dynamic_cast<CTwainDlg*>(&shown);
    ASSERT_NE(dialog, nullptr);
    dialog->SetDlgItemText(IDC_TWAIN_NAME, "shot");
    dialog->OnBnClickedTwainScan();
    EXPECT_TRUE(source.pressScan());
    probe_->later([&] {
      const imaging::Image scanned = imaging::LoadPicture(pictures_ / (dialog->GetImageName() + ".bmp"));
      const Picture shot = shoot(*dialog, "twain_dialog.png");
      EXPECT_EQ(dialog->GetPreview().rgba, scanned.rgba);
      expectPreview(shot, dialog->GetDlgItem(IDC_TWAIN_PREVIEW)->GetWindowRect(), scanned);
      EXPECT_TRUE(source.pressClose());
    });
    probe_->later([&] { dialog->PostMessage(WM_CLOSE); });
  });
  EXPECT_EQ(RunTwainScanDialog(nullptr, "Maker", "Scanner 9"), IDCANCEL);
}

TEST_F(ScanScreenshots, BothWizardPagesAndTheScannedPreview) {
  const imaging::Image scanned = quarters(64, 48);
  CWIAPropertySheet sheet;
  CWIASettingDlg settings(&sheet);
  // The worker's side of the transfer: the BMP file, then the progress messages.
  CWIAScanDlg scan(&sheet, [&](const std::string&, const std::string& name, HWND progress) {
    ASSERT_TRUE(imaging::SaveBmp(pictures_ / (name + ".bmp"), scanned));
    PostMessageW(progress, WM_USER_SCAN_PROGRESS, 0, 100);
    PostMessageW(progress, WM_USER_SCAN_PROGRESS, 1, 100);
  });
  sheet.AddPage(&settings);
  sheet.AddPage(&scan);
  sheet.SetWizardMode();
  sheet.SetActivePage(0);
  sheet.ResetScanDefaults();
  const auto press = [&](UINT id) {
    sheet.SendMessage(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), 0);
  };
  user_->then([&](CDialog&) {
    probe_->later([&] {
      settings.GetDlgItemAs<CComboBox>(IDC_WIA_TYPE)->Select(1);
      settings.SetDlgItemText(IDC_WIA_NAME, "shot.bmp");
      const Picture shot = shoot(sheet, "wia_settings_page.png");
      // The typed name is drawn in its field: dark text on the light field.
      const RECT name = inWindow(settings, *settings.GetDlgItem(IDC_WIA_NAME));
      const auto dark = [](const png_byte* p) { return p[0] < 96 && p[1] < 96 && p[2] < 96; };
      EXPECT_GT(shot.count(name, dark), 10);
      press(ID_WIZNEXT);
    });
    probe_->later([] {});  // the progress messages the transfer posted
    probe_->later([&] {
      EXPECT_EQ(sheet.GetWizardButtons(), PSWIZB_FINISH);
      const Picture shot = shoot(sheet, "wia_scan_page.png");
      EXPECT_EQ(scan.GetPreview().rgba, scanned.rgba);
      expectPreview(shot, inWindow(scan, *scan.GetDlgItem(IDC_WIA_PREVIEW)), scanned);
      press(ID_WIZFINISH);
    });
  });
  EXPECT_EQ(sheet.DoModal(), static_cast<intptr_t>(ID_WIZFINISH));
}

}  // namespace
