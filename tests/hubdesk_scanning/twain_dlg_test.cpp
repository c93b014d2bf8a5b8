/*
 * Runs the scan dialog against a simulated source with scripted answers, and checks its fields,
 * its preview and the files it saves. RunTwainScanDialog is modal, so the dialog tests queue their
 * steps beforehand and the steps run inside its loop; a dialog pointer captured there is good only
 * until the call returns. Presses in the source's own window take effect through that loop, which
 * is why their results are looked at in later probe steps. What outlives the dialog is checked
 * last: pictures, log, source state and global memory blocks. The vendor check at the end needs
 * none of this.
 */
#include "hubdesk/ui/twain_dlg.h"

#include <gtest/gtest.h>

#include <vector>

#include "hubdesk/ui/network_scanner.h"
#include "platform/imaging/bmp.h"
#include "platform/imaging/twain_source_manager.h"
#include "platform/mfc/gdi.h"
#include "platform/mfc/message_box.h"
#include "platform/win32/debug_output.h"
#include "tests/hubdesk_scanning/scan_dialogs_fixture.h"

namespace {

using TwainDialogTest = ScanDialogTest;

TEST_F(TwainDialogTest, EveryImageOfOneScanIsSavedUnderItsOwnFreeName) {
  twain::SourceScript script;
  script.images = {twain::ImageSpec{10, 4, 24, 300.0}, twain::ImageSpec{33, 2, 1, 150.5},
                   twain::ImageSpec{8, 8, 8, 600.0}};
  twain::SimulatedTwain source(script);
  win32::DebugOutputCapture log;
  // The older files make the name search work: scan000 is taken although only by a .jpg, so a name
  // counts as used whatever its extension, and the first free one is scan001.
  std::ofstream(pictures_ / "scan.bmp") << "older";
  std::ofstream(pictures_ / "scan000.jpg") << "older";
  CTwainDlg* dialog = nullptr;
  user_->then([&](CDialog& shown) {
    dialog = dynamic_cast<CTwainDlg*>(&shown);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(source.selectionDialogsShown(), 1u);
    EXPECT_EQ(dialog->GetDlgItemText(IDC_TWAIN_NAME), Text("txt_Picture"));
    EXPECT_EQ(dialog->GetDlgItemText(IDC_TWAIN_FOLDER), "C:\\Pictures");
    EXPECT_EQ(dialog->GetDlgItemText(IDC_TWAIN_SCAN), Text("txt_Scan"));
    EXPECT_TRUE(HasProgramIcon(*dialog));
    dialog->SetDlgItemText(IDC_TWAIN_NAME, "scan");
    dialog->OnBnClickedTwainScan();
    EXPECT_EQ(dialog->GetImageName(), "scan001");
    EXPECT_EQ(source.state(), 5);
    ASSERT_TRUE(source.pressScan());
    probe_->later([&] {
      // One press delivers all three images, each taking the next number from scan001 on, so the
      // fields now describe the last one, 8 x 8 at 8 bits.
      EXPECT_EQ(dialog->GetImageName(), "scan003");
      EXPECT_EQ(dialog->GetDlgItemText(IDC_TWAIN_PICTURE), "scan003.bmp");
      EXPECT_EQ(dialog->GetDlgItemText(IDC_TWAIN_WIDTH), "8 pixels");
      EXPECT_EQ(dialog->GetDlgItemText(IDC_TWAIN_RESOLUTION), "600 dpi");
      EXPECT_EQ(dialog->GetDlgItemText(IDC_TWAIN_BITS), "8 bit(s)");
      // The size is that of the DIB without a BMP file header: 40 bytes of header, 256 palette
      // entries of 4 bytes and 8 rows of 8 bytes, 40 + 1024 + 64 = 1128.
      EXPECT_EQ(dialog->GetDlgItemText(IDC_TWAIN_FILE_SIZE), "1128 Bytes");
      dialog->SendMessage(WM_PAINT, 0, 0);  // the repaint the save asked for
      EXPECT_EQ(dialog->GetPreview().width, 8);
      // Later repaints draw the picture decoded once.
      const size_t decoded = log.count("Load BMP Image OK");
      for (int i = 0; i < 3; ++i) dialog->SendMessage(WM_PAINT, 0, 0);
      EXPECT_EQ(log.count("Load BMP Image OK"), decoded);
      // At most one decode for each of the three saved pictures, however many repaints came in
      // between.
      EXPECT_LE(decoded, 3u);
      ASSERT_TRUE(source.pressClose());
    });
    // Closing gets its own step because the loop must first hand the source's close request to the
    // dialog; only then is the source no longer open.
    probe_->later([&] {
      EXPECT_FALSE(dialog->IsSourceOpen());
      dialog->PostMessage(WM_CLOSE);
    });
  });
  EXPECT_EQ(RunTwainScanDialog(nullptr, "Maker", "Scanner 9"), IDCANCEL);
  EXPECT_EQ(user_->shown().front(), "Maker Scanner 9");
  EXPECT_EQ(source.state(), 1);
  // The three widths differ, so a swapped, repeated or overwritten picture shows up as a wrong
  // width under its name.
  const struct {
    const char* file;
    LONG width;
  } saved[] = {{"scan001.bmp", 10}, {"scan002.bmp", 33}, {"scan003.bmp", 8}};
  for (const auto& s : saved) {
    SCOPED_TRACE(s.file);
    const auto dib = imaging::LoadBmpFile(pictures_ / s.file);
    ASSERT_TRUE(dib.has_value());
    EXPECT_EQ(dib->header.biWidth, s.width);
  }
  EXPECT_EQ(imaging::liveGlobalBlocks(), 0u);
}

// Without the TWAIN library the dialog must still open and close normally. The failure goes to the
// debug log, and a press of Scan with a valid name leaves no file behind.
TEST_F(TwainDialogTest, MissingManagerOpensTheDialogAndScanDoesNothing) {
  twain::SimulatedTwain source({}, twain::Installation::NoLibrary);
  win32::DebugOutputCapture log;
  user_->then([&](CDialog& shown) {
    auto& dialog = dynamic_cast<CTwainDlg&>(shown);
    dialog.SetDlgItemText(IDC_TWAIN_NAME, "scan");
    dialog.OnBnClickedTwainScan();
    EXPECT_FALSE(dialog.IsSourceEnabled());
    ScriptedUser::press(IDCANCEL)(shown);
  });
  EXPECT_EQ(RunTwainScanDialog(nullptr, "Maker", "Scanner"), IDCANCEL);
  EXPECT_TRUE(log.contains("Unable to load Twain Driver."));
  EXPECT_TRUE(std::filesystem::is_empty(pictures_));
}

TEST_F(TwainDialogTest, NamesThatAreNoPlainNameAreRefused) {
  twain::SimulatedTwain source;
  for (const char* typed : {"", "..\\outside", "sub/scan"}) {
    SCOPED_TRACE(typed);
    // A new user for each name starts shown() from nothing, so the count of two below means the
    // dialog and one message box.
    ScriptedUser user;
    user.then([&](CDialog& shown) {
          shown.SetDlgItemText(IDC_TWAIN_NAME, typed);
          static_cast<CTwainDlg&>(shown).OnBnClickedTwainScan();
          EXPECT_EQ(source.state(), 3);  // no source opened
          ScriptedUser::press(IDCANCEL)(shown);
        })
        .then([](CDialog& box) {
          EXPECT_EQ(box.GetDlgItemText(kMessageBoxTextId), "Please input the file name !");
          ScriptedUser::press(IDOK)(box);
        });
    RunTwainScanDialog(nullptr, "Maker", "Scanner");
    EXPECT_EQ(user.shown().size(), 2u);
  }
}

TEST_F(TwainDialogTest, APictureThatCannotBeKeptIsReportedAndTheLastOnesInformationCleared) {
  struct Case {
    const char* name;
    std::vector<twain::ImageSpec> images;  // delivered by each press of the source's Scan
    bool folderGoneBeforeSecondScan;
    const char* message;
  };
  // In the first case a single press delivers both images, and the 32-bit one fails after the
  // 24-bit one. In the second case each press delivers one image: the first is kept, and the
  // second finds the folder field changed.
  const Case cases[] = {
      {"a picture in a form that cannot be read",
       {twain::ImageSpec{8, 8, 24, 300.0}, twain::ImageSpec{8, 8, 32, 300.0}},
       false,
       "cannot be read"},
      {"no free name in the folder typed", {twain::ImageSpec{8, 8, 24, 300.0}}, true, "no free file name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    twain::SourceScript script;
    script.images = c.images;
    twain::SimulatedTwain source(script);
    ScriptedUser user;
    CTwainDlg* dialog = nullptr;
    std::string told;
    user.then([&](CDialog& shown) {
          dialog = &static_cast<CTwainDlg&>(shown);
          dialog->SetDlgItemText(IDC_TWAIN_NAME, "scan");
          dialog->OnBnClickedTwainScan();
          ASSERT_TRUE(source.pressScan());
          if (c.folderGoneBeforeSecondScan) {
            probe_->later([&] {
              // Proves that the fields and the preview were filled by the first picture, so
              // finding them empty later means they were cleared.
              EXPECT_NE(dialog->GetDlgItemText(IDC_TWAIN_PICTURE), "");
              dialog->SendMessage(WM_PAINT, 0, 0);
              EXPECT_EQ(dialog->GetPreview().width, 8);
              // Only the field changes while the source stays up, so the folder must be read again
              // for the next picture and not remembered from the press of the dialog's Scan.
              dialog->SetDlgItemText(IDC_TWAIN_FOLDER, "C:\\Gone");
              ASSERT_TRUE(source.pressScan());
            });
          }
          probe_->later([&] {
            for (UINT id : {IDC_TWAIN_LOCATION, IDC_TWAIN_PICTURE, IDC_TWAIN_WIDTH, IDC_TWAIN_FILE_SIZE})
              EXPECT_EQ(dialog->GetDlgItemText(id), "") << id;
            // The repaint shows that the preview does not go on drawing the earlier picture from
            // its decoded copy.
            dialog->SendMessage(WM_PAINT, 0, 0);
            EXPECT_TRUE(dialog->GetPreview().empty());
            source.pressClose();  // the source may have closed its window after a failed picture
            dialog->PostMessage(WM_CLOSE);
          });
        })
        .then([&](CDialog& box) {
          told = box.GetDlgItemText(kMessageBoxTextId);
          ScriptedUser::press(IDOK)(box);
        });
    RunTwainScanDialog(nullptr, "Maker", "Scanner");
    EXPECT_NE(told.find(c.message), std::string::npos) << told;
    EXPECT_EQ(imaging::liveGlobalBlocks(), 0u);
  }
}

TEST(NetworkScanner, TwainVendors) {
  // The match is exact and case-sensitive: "04E8" is accepted, while "04e8" and an empty id are
  // not.
  for (const char* vid : {"04E8", "0482", "04DD"}) EXPECT_TRUE(IsTwainScannerVendor(vid));
  for (const char* vid : {"04e8", "04B8", ""}) EXPECT_FALSE(IsTwainScannerVendor(vid));
}

}  // namespace
