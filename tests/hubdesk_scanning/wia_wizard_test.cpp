/*
 * Plays complete runs of the two-page scan wizard, with the test acting as both the person and the
 * scan worker. The steps are scripted before DoModal blocks: the scripted user's step runs when
 * the sheet appears, and it queues further steps on probe_ that run inside the modal loop, so
 * messages posted by one step can be handled before the next. The scan page's start callback only
 * records what it was given, so the tests supply the BMP file and progress messages themselves.
 * The outcome is read from DoModal's return value and the files left in the pictures folder.
 */
#include "hubdesk/ui/wia_wizard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "hubdesk/ui/wia_scan.h"
#include "platform/imaging/codecs.h"
#include "platform/mfc/dc.h"
#include "platform/mfc/message_box.h"
#include "platform/win32/shell.h"
#include "tests/hubdesk_scanning/scan_dialogs_fixture.h"

namespace {

using namespace std::chrono_literals;

class WiaWizardTest : public ScanDialogTest {
 protected:
  void SetUp() override {
    ScanDialogTest::SetUp();
    // The order of adding fixes the page indexes: settings is 0 and scan is 1, as the
    // GetActiveIndex checks expect.
    sheet_.AddPage(&settings_);
    sheet_.AddPage(&scan_);
    sheet_.SetWizardMode();
    sheet_.SetActivePage(0);
    sheet_.ResetScanDefaults();
  }

  CComboBox& Types() { return *settings_.GetDlgItemAs<CComboBox>(IDC_WIA_TYPE); }
  void Press(UINT id) { sheet_.SendMessage(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), 0); }
  // Types a name, picks a type and presses Next (as the person does on page one).
  void NextWith(const std::string& name, int type) {
    settings_.SetDlgItemText(IDC_WIA_NAME, name);
    if (type >= 0) Types().Select(type);
    // Picking a type replaces the name with a default one carrying that type's extension, so the
    // typed name has to be entered again. A negative type leaves the selection alone.
    settings_.SetDlgItemText(IDC_WIA_NAME, name);
    Press(ID_WIZNEXT);
  }
  // The worker's side of a finished transfer: the BMP file, then the progress messages.
  void FinishTransfer(const std::string& name) {
    // The file must be complete before the messages go out, since the closing message, with wParam
    // 1, makes the page load and save the picture.
    ASSERT_TRUE(imaging::SaveBmp(pictures_ / (name + ".bmp"), picture_));
    scan_.PostMessage(WM_USER_SCAN_PROGRESS, 0, 100);
    scan_.PostMessage(WM_USER_SCAN_PROGRESS, 1, 100);
  }

  struct Started {
    std::string folder;
    std::string name;
    HWND progress;
  };
  std::vector<Started> started_;
  int abandoned_ = 0;
  imaging::Image picture_ = imaging::Image::filled(24, 16, 200, 40, 90);
  // Declared before the pages, which keep its address, and after the members their callbacks write
  // to. Destruction runs in reverse, so the pages go first.
  CWIAPropertySheet sheet_;
  CWIASettingDlg settings_{&sheet_};
  CWIAScanDlg scan_{&sheet_,
                    [this](const std::string& folder, const std::string& name, HWND progress) {
                      started_.push_back({folder, name, progress});
                    },
                    [this] {
                      ++abandoned_;
                      // Closes the sheet with the code that DoModal then returns, which is how the
                      // timeout test sees that the transfer was given up.
                      sheet_.EndDialog(kScanSheetFailed);
                    }};
};

TEST_F(WiaWizardTest, BmpScanRunsFromSettingsToFinish) {
  user_->then([this](CDialog&) {
    probe_->later([this] {
      EXPECT_EQ(settings_.GetDlgItemText(IDC_WIA_NAME), Text("txt_Picture") + ".jpg");
      EXPECT_EQ(settings_.GetDlgItemText(IDC_WIA_FOLDER), "C:\\Pictures");
      EXPECT_EQ(Types().GetCurSel(), 0);
      EXPECT_EQ(sheet_.GetWizardButtons(), PSWIZB_NEXT | PSWIZB_CANCEL);
      EXPECT_FALSE(sheet_.GetButton(IDCANCEL)->IsWindowVisible());
      EXPECT_TRUE(HasProgramIcon(sheet_));
      // A little larger than the page, centred on the (1280 x 1024) screen and above other windows.
      const RECT page = settings_.GetWindowRect();
      const RECT sheet = sheet_.GetWindowRect();
      // The comparison is exact, so the added 1 and the cut to whole pixels matter: a page 199
      // wide gives 200 * 1.05 = 210.
      EXPECT_EQ(sheet.Width(), static_cast<LONG>((page.Width() + 1) * 1.05));
      EXPECT_EQ(sheet.Height(), static_cast<LONG>((page.Height() + 1) * 1.32));
      EXPECT_EQ(sheet.left, (1280 - sheet.Width()) / 2);
      EXPECT_EQ(sheet.top, (1024 - sheet.Height()) / 2);
      EXPECT_TRUE(sheet_.IsTopmost());
      EXPECT_TRUE(sheet_.IsWindowVisible());
      Types().Select(1);
      EXPECT_EQ(settings_.GetDlgItemText(IDC_WIA_NAME), Text("txt_Picture") + ".bmp");
      // The typed extension does not choose the format. Type 1 is selected, so scan.tif is cut to
      // scan and saved as bmp.
      settings_.SetDlgItemText(IDC_WIA_NAME, "scan.tif");
      Press(ID_WIZNEXT);
      EXPECT_EQ(sheet_.GetImageName(), "scan");
      EXPECT_EQ(sheet_.GetImageFormat(), "bmp");
      ASSERT_EQ(started_.size(), 1u);
      EXPECT_EQ(started_[0].folder, "C:\\Pictures");
      EXPECT_EQ(started_[0].name, "scan");
      EXPECT_EQ(started_[0].progress, scan_.GetSafeHwnd());
      EXPECT_EQ(scan_.GetDlgItemText(IDC_WIA_SCAN_FILE), "scan.bmp");
    });
    probe_->later([this] {
      EXPECT_EQ(sheet_.GetWizardButtons(), 0u);
      int low = 0, high = 0;
      scan_.GetScanProgress().GetRange(low, high);
      EXPECT_EQ(high, 101);
      sheet_.PostMessage(WM_CLOSE);  // refused on the scan page
      scan_.PostMessage(WM_USER_SCAN_PROGRESS, 0, 40);
    });
    probe_->later([this] {
      // Still on page 1, so the WM_CLOSE posted in the previous step was handled without closing
      // the sheet.
      EXPECT_EQ(sheet_.GetActiveIndex(), 1);
      EXPECT_EQ(scan_.GetDlgItemText(IDC_WIA_SCAN_PERCENT), "40");
      // Every kind of control on the page is drawn on white.
      for (UINT kind = CTLCOLOR_MSGBOX; kind <= CTLCOLOR_STATIC; ++kind) {
        const auto* brush = reinterpret_cast<HBRUSH>(scan_.SendMessage(WM_CTLCOLORMSGBOX + kind, 0, 0));
        EXPECT_TRUE(brush != nullptr && brush->color == RGB(255, 255, 255));
      }
      FinishTransfer("scan");
    });
    probe_->later([] {});  // the page's button request follows its progress message
    probe_->later([this] {
      EXPECT_EQ(sheet_.GetWizardButtons(), PSWIZB_FINISH);
      EXPECT_TRUE(sheet_.GetButton(ID_WIZFINISH)->IsWindowVisible());
      EXPECT_EQ(scan_.GetDlgItemText(IDC_WIA_SCAN_PERCENT), "100");
      EXPECT_EQ(scan_.GetDlgItemText(IDC_WIA_SAVE_PERCENT), "100");
      EXPECT_EQ(scan_.GetPreview().width, 24);
      // A double click on the preview opens the picture.
      const RECT frame = scan_.GetDlgItem(IDC_WIA_PREVIEW)->GetWindowRect();
      scan_.SendMessage(WM_LBUTTONDBLCLK, 0, MAKELPARAM(frame.left + 5, frame.top + 5));
      Press(ID_WIZFINISH);
    });
  });
  // Drops records of earlier launches, so that the single one expected below is this run's double
  // click.
  win32::clearShellExecuteRecords();
  EXPECT_EQ(sheet_.DoModal(), static_cast<intptr_t>(ID_WIZFINISH));
  EXPECT_TRUE(std::filesystem::exists(pictures_ / "scan.bmp"));
  EXPECT_FALSE(std::filesystem::exists(pictures_ / "scan.jpg"));
  ASSERT_EQ(win32::shellExecuteRecords().size(), 1u);
  EXPECT_EQ(win32::shellExecuteRecords()[0].file, u"C:\\Pictures\\scan.bmp");
}

TEST_F(WiaWizardTest, JpegScanTakesAFreeNameAndKeepsOnlyTheJpeg) {
  // Plain text under a picture's name: it makes scan.jpg taken, and because it cannot be decoded,
  // a width of 0 at the end shows that it was not overwritten.
  std::ofstream(pictures_ / "scan.jpg") << "older picture";
  user_->then([this](CDialog&) {
    probe_->later([this] {
      // The type stays at the default, index 0, which is JPEG. As scan.jpg exists, the first free
      // name is scan000, and the worker is given that name too.
      NextWith("scan.jpg", -1);
      EXPECT_EQ(scan_.GetDlgItemText(IDC_WIA_SCAN_FILE), "scan000.jpg");
      ASSERT_EQ(started_.size(), 1u);
      EXPECT_EQ(started_[0].name, "scan000");
      FinishTransfer("scan000");
    });
    probe_->later([this] { Press(ID_WIZFINISH); });
  });
  EXPECT_EQ(sheet_.DoModal(), static_cast<intptr_t>(ID_WIZFINISH));
  EXPECT_FALSE(std::filesystem::exists(pictures_ / "scan000.bmp"));
  const imaging::Image jpeg = imaging::LoadPicture(pictures_ / "scan000.jpg");
  ASSERT_EQ(jpeg.width, 24);
  // JPEG is lossy, so each of the three colour channels may differ a little from the source
  // picture.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(jpeg.pixel(12, 8)[c], picture_.pixel(12, 8)[c], 6);
  EXPECT_EQ(imaging::LoadPicture(pictures_ / "scan.jpg").width, 0);  // the older file is untouched
}

TEST_F(WiaWizardTest, FailedJpegSaveKeepsTheBmpAndTellsTheUser) {
  std::filesystem::create_directory(pictures_ / "scan.jpg");  // a folder where the JPEG would go
  user_
      ->then([this](CDialog&) {
        probe_->later([this] {
          // The name is free of files (the folder in the way is found only when the JPEG is written).
          std::filesystem::remove(pictures_ / "scan.jpg");
          NextWith("scan.jpg", -1);
          // Placed after Next has settled on the name and before the transfer ends. Any earlier,
          // the name would not be free; any later, the JPEG would already be written.
          std::filesystem::create_directory(pictures_ / "scan.jpg");
          FinishTransfer("scan");
        });
        probe_->later([this] { Press(ID_WIZFINISH); });
      })
      .then([](CDialog& box) {
        EXPECT_NE(box.GetDlgItemText(kMessageBoxTextId).find("scan.bmp"), std::string::npos);
        ScriptedUser::press(IDOK)(box);
      });
  EXPECT_EQ(sheet_.DoModal(), static_cast<intptr_t>(ID_WIZFINISH));
  EXPECT_TRUE(std::filesystem::exists(pictures_ / "scan.bmp"));
  // Two dialogs in all: the wizard itself and the message box about the failed save.
  EXPECT_EQ(user_->shown().size(), 2u);
}

TEST_F(WiaWizardTest, NamesAreTakenBeforeTheirFirstDotAndAnEmptyNameIsRefused) {
  struct Case {
    const char* typed;
    const char* name;  // nullptr: refused, the page stays
  };
  // Only the part before the first dot counts, so a.b.c gives a, while .jpg leaves nothing and is
  // refused like an empty name. A name containing a folder separator is refused as well.
  for (const Case& c : {Case{"scan.tif", "scan"}, Case{"scan", "scan"}, Case{"a.b.c", "a"},
                        Case{".jpg", nullptr}, Case{"", nullptr}, Case{"sub\\scan.jpg", nullptr}}) {
    SCOPED_TRACE(c.typed);
    started_.clear();
    // The sheet and folder serve all the cases, so leftovers are cleared; a file from an earlier
    // case could otherwise push the name on to a numbered one.
    std::filesystem::remove_all(pictures_);
    std::filesystem::create_directory(pictures_);
    ScriptedUser user;
    user.then([&](CDialog&) {
      probe_->later([&] {
        NextWith(c.typed, -1);
        if (c.name == nullptr) {
          EXPECT_EQ(sheet_.GetActiveIndex(), 0);
          EXPECT_TRUE(started_.empty());
          sheet_.PostMessage(WM_CLOSE);  // cancelling is allowed on page one
        } else {
          EXPECT_EQ(sheet_.GetImageName(), c.name);
          // An accepted name has moved the sheet to the scan page, where WM_CLOSE is refused, so
          // the sheet is ended directly. Both branches thus return IDCANCEL.
          sheet_.EndDialog(IDCANCEL);
        }
      });
    });
    sheet_.ResetScanDefaults();
    EXPECT_EQ(sheet_.DoModal(), static_cast<intptr_t>(IDCANCEL));
  }
}

TEST_F(WiaWizardTest, BrowseFillsTheFolderAndFreesTheItemList) {
  ScriptedFolderBrowser browser;
  // One answer for each press of the button: first a folder, then a cancelled dialog, which must
  // leave the earlier folder in the box.
  browser.then("C:\\Scans").then(std::nullopt);
  user_->then([this](CDialog&) {
    probe_->later([this] {
      settings_.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_WIA_BROWSE, BN_CLICKED), 0);
      EXPECT_EQ(settings_.GetDlgItemText(IDC_WIA_FOLDER), "C:\\Scans");
      settings_.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_WIA_BROWSE, BN_CLICKED), 0);  // cancelled
      EXPECT_EQ(settings_.GetDlgItemText(IDC_WIA_FOLDER), "C:\\Scans");
      sheet_.PostMessage(WM_CLOSE);
    });
  });
  EXPECT_EQ(sheet_.DoModal(), static_cast<intptr_t>(IDCANCEL));
  ASSERT_EQ(browser.browses().size(), 2u);
  EXPECT_EQ(browser.browses()[0].title, Text("txt_SelectFileSavedPath"));
  EXPECT_EQ(browser.browses()[0].flags, BIF_NEWDIALOGSTYLE);
  EXPECT_EQ(win32::liveTaskMemoryBlocks(), 0);
}

TEST_F(WiaWizardTest, TransferWithoutSignsOfLifeIsGivenUp) {
  // Lives outside the steps because it is started in one of them but can be joined only after
  // DoModal returns.
  std::thread clockHand;
  user_->then([&](CDialog&) {
    probe_->later([&] {
      NextWith("scan", -1);
      // Once the page waits with nothing to do, two minutes pass without a word from the worker.
      clockHand = std::thread([this] {
        // The modal loop blocks this test's main thread, so another thread moves the clock, and
        // only once the loop is really waiting. Time advanced before that might not count towards
        // the timeout.
        ASSERT_TRUE(clock_->waitForWaiters(1));
        clock_->advance(std::chrono::milliseconds(kTransferTimeoutMs));
      });
    });
  });
  EXPECT_EQ(sheet_.DoModal(), static_cast<intptr_t>(kScanSheetFailed));
  clockHand.join();
  EXPECT_EQ(abandoned_, 1);
}

}  // namespace
