// The preferences' settings, the about box's layout per brand and the notice window.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "hubdesk/core/program_resources.h"
#include "hubdesk/core/program_state.h"
#include "hubdesk/core/registry_values.h"
#include "hubdesk/core/settings_file.h"
#include "hubdesk/ui/about_message_dlg.h"
#include "hubdesk/ui/about_paint.h"
#include "hubdesk/ui/login_dlg.h"
#include "hubdesk/ui/printer_dialogs.h"
#include "hubdesk/ui/msg_box.h"
#include "hubdesk/ui/preference_dlg.h"
#include "hubdesk/ui/preferences.h"
#include "hubdesk/ui/server_config.h"
#include "platform/imaging/bmp.h"
#include "platform/imaging/dib.h"
#include "platform/mfc/dc.h"
#include "platform/mfc/screen.h"
#include "platform/sysroot/registry_fixture.h"
#include "platform/sysroot/sysroot.h"
#include "platform/win32/debug_output.h"
#include "tests/hubdesk_core/hubdesk_fixture.h"
#include "tests/hubdesk_dialogs/config_fixture.h"

namespace {

// The settings and language files here are the fixture's own objects, handed to ReadPreferences
// and StorePreferences as arguments; the modal tests further down go through GetSettings() and
// GetLanguageTexts() instead.
class PreferencesTest : public HubDeskTest {
 protected:
  void SetUp() override {
    HubDeskTest::SetUp();
    // A fatal failure in SetUp keeps the test body from running, so no test works on settings
    // whose resources could not be installed.
    ASSERT_TRUE(InstallProgramResources());
    settings_.Init(kSettingsName);
    texts_.SetBaseName(kLanguageBaseName);
    texts_.SetLanguage("EN");
  }

  CSettingsFile settings_;
  CLanguageFile texts_;
};

TEST_F(PreferencesTest, TheListAndTheCurrentLanguage) {
  struct Case {
    const char* autoRun;
    const char* curLan;
    bool checked;
    // One-based place of the language in the list of codes: EN is 1, JA is 4, TC is 6.
    int index;
  };
  // Auto-run behaves like a number read up to its first non-digit and compared with 1: "1x" is on,
  // "12" is off, and so is an empty text. Codes match in either case, so "ja" finds JA, and a code
  // that is not listed, the empty one included, falls back to the first entry.
  for (const Case& c : {Case{"1", "EN", true, 1}, Case{"0", "ja", false, 4}, Case{"1x", "TC", true, 6},
                        Case{"12", "XX", false, 1}, Case{"", "", false, 1}}) {
    SCOPED_TRACE(std::string(c.autoRun) + "/" + c.curLan);
    settings_.WriteString("AutoRun", "HUBDESKSETTING", c.autoRun);
    settings_.WriteString("CurLan", "LANGUAGE", c.curLan);
    const PreferenceChoices choices = ReadPreferences(settings_);
    EXPECT_EQ(choices.autoRun, c.checked);
    EXPECT_EQ(choices.languageIndex, c.index);
    EXPECT_EQ(choices.codes, (std::vector<std::string>{"EN", "DE", "RU", "JA", "SC", "TC"}));
    ASSERT_EQ(choices.names.size(), 6u);
    EXPECT_EQ(choices.names[1], "Deutsch");
  }
}

// The selection is zero-based while languageIndex is one-based: selection 1 with "en" current
// stores the second code, DE, and is a change. A change is measured against the entry shown, not
// the text stored, so "XX" with selection 0 reports none although the stored code becomes EN.
TEST_F(PreferencesTest, OkStoresTheChoiceAndReportsAChangedLanguageOnly) {
  // The user copy holds an older list: the code stored is the one of the list shown.
  settings_.WriteString("2", "LANGUAGE", "RU");
  struct Case {
    const char* curLan;
    bool autoRun;
    int selection;
    bool changed;
    const char* storedLan;
    const char* language;
  };
  const Case cases[] = {
      {"EN", true, 0, false, "EN", "EN"},  // unchanged: stored and set again all the same
      {"en", false, 1, true, "DE", "DE"},
      {"XX", true, 0, false, "EN", "EN"},  // not listed: the first entry was shown
      {"XX", true, 3, true, "JA", "JA"},
      {"DE", false, -1, false, "DE", "EN"},  // nothing selected: the language stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.curLan) + " " + std::to_string(c.selection));
    settings_.WriteString("CurLan", "LANGUAGE", c.curLan);
    // Set back to English in each row, so the last column tells what StorePreferences itself did
    // to the texts. With selection -1 it still stores the auto-run flag, but CurLan keeps DE and
    // the texts stay EN.
    texts_.SetLanguage("EN");
    PreferenceChoices choices = ReadPreferences(settings_);
    EXPECT_EQ(StorePreferences(settings_, texts_, choices, c.autoRun, c.selection), c.changed);
    EXPECT_EQ(settings_.GetString("AutoRun", "HUBDESKSETTING"), c.autoRun ? "1" : "0");
    EXPECT_EQ(settings_.GetString("CurLan", "LANGUAGE"), c.storedLan);
    EXPECT_EQ(texts_.GetLanguage(), c.language);
  }
}

// The expected blocks are the plain ones moved or widened. Brennick's version block goes up by 15
// (37 to 22, 81 to 66) and its notice down by 30 (102 to 132), sizes kept. OSTVIK's notice grows
// by 10 on either side. ZE-BRIX's version block moves left and down and widens from 157 to 247 at
// the same height of 44.
TEST(AboutPaint, EachBrandLaysOutItsBlocks) {
  const RECT picture{10, 6, 310, 209}, version{153, 37, 310, 81}, notice{40, 102, 301, 191};
  AboutTexts texts{"Software version", "Driver version",   "3.1.4", "2.0.16", "(c) 2026", "Tethra",
                   "www.example.test", "help@example.test"};
  struct Case {
    const char* brand;
    bool picture;
    RECT version;
    // Empty when the brand picks no colour of its own. A COLORREF keeps red in its lowest byte, so
    // 0x0000FF is red, not blue.
    std::optional<COLORREF> colour;
    RECT notice;
  };
  const Case cases[] = {
      {"Tethra", true, version, std::nullopt, notice},
      {"Tamberly", false, version, std::nullopt, notice},
      {"Fenwarde", false, version, std::nullopt, notice},
      {"Brennick", true, {153, 22, 310, 66}, std::nullopt, {40, 132, 301, 221}},
      {"Pellarin", true, {153, 22, 310, 66}, std::nullopt, {40, 132, 301, 221}},
      {"VORSK", true, {153, 22, 310, 66}, std::nullopt, notice},
      {"ZE-BRIX", true, {43, 67, 290, 111}, std::nullopt, notice},
      {"OSTVIK", true, version, std::nullopt, {30, 102, 311, 191}},
      {"Quillan", true, version, 0xFFFFFF, notice},
      {"Tuvelo", true, version, 0x0000FF, notice},
      {"tuvelo", true, version, std::nullopt, notice},  // brands compare exactly
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.brand);
    const AboutPaintPlan plan = PlanAboutPaint(c.brand, picture, version, notice, texts);
    EXPECT_EQ(plan.picture, c.picture);
    EXPECT_EQ(plan.notice, c.picture);  // the brands without a picture have no notice either
    // The picture's rectangle comes back unchanged even for brands that draw no picture, so the
    // flag has to be asked before the rectangle is used.
    EXPECT_EQ(plan.pictureRect, picture);
    EXPECT_EQ(plan.versionRect, c.version);
    EXPECT_EQ(plan.textColour, c.colour);
    EXPECT_EQ(plan.noticeRect, c.notice);
    // Neither text depends on the brand, and the notice text is put together even where
    // plan.notice is false.
    EXPECT_EQ(plan.versionText, "Software version : 3.1.4\nDriver version : 2.0.16");
    EXPECT_EQ(plan.noticeText, "(c) 2026\nTethra\n\nwww.example.test\nhelp@example.test");
  }
}

// g_hMsgBoxWnd holds a single handle, so with two windows open a close message posted through it
// reaches the newer one and leaves the other alone.
TEST(NoticeWindow, ShowsItsTextsUntilTheCloseMessage) {
  CWinThread thread;
  CMsgBox first, second;
  ASSERT_TRUE(first.CreateModeless());
  ASSERT_TRUE(second.CreateModeless());
  EXPECT_EQ(g_hMsgBoxWnd, second.GetSafeHwnd());  // the one created last
  EXPECT_FALSE(second.IsWindowVisible());
  // Setting the texts does not bring the window up; showing it is a separate call.
  second.SetTexts("Printer ready", "Office / LaserJet");
  EXPECT_FALSE(second.IsWindowVisible());
  EXPECT_EQ(second.GetDlgItem(IDC_MSG_FIRST)->GetWindowText(), "Printer ready");
  EXPECT_EQ(second.GetDlgItem(IDC_MSG_SECOND)->GetWindowText(), "Office / LaserJet");
  second.ShowWindow(TRUE);
  first.ShowWindow(TRUE);
  // A posted message waits in the queue until PumpPending dispatches it. Both windows are shown
  // beforehand, so the checks can tell the one addressed from the other.
  PostMessageW(g_hMsgBoxWnd, WM_USER_CLOSE_MESSAGE_BOX, 0, 0);
  thread.PumpPending();
  EXPECT_FALSE(second.IsWindowVisible());
  EXPECT_TRUE(first.IsWindowVisible());
  second.DestroyWindow();
  // Destroying the newest window empties the handle instead of passing it back to first, which is
  // still open.
  EXPECT_EQ(g_hMsgBoxWnd, nullptr);
  first.DestroyWindow();
}

// The dialogs run modally by a scripted user, with the program's resources and texts installed.
class ModalDialogTest : public HubDeskTest {
 protected:
  void SetUp() override {
    HubDeskTest::SetUp();
    InstallEnglishProgram();
    ASSERT_TRUE(main_.Create("main", RECT{0, 0, 600, 400}, nullptr, 0));
    // The handle exists only once Create has succeeded, so the global is filled after it. TearDown
    // empties it again, so it does not name a destroyed window.
    g_hMainWnd = main_.GetSafeHwnd();
  }
  void TearDown() override {
    main_.DestroyWindow();
    g_hMainWnd = nullptr;
    // paintAbout leaves its brand in this global; cleared here, it does not carry over into
    // another test.
    g_strCompany.clear();
    HubDeskTest::TearDown();
  }
  // The queue is pumped first because a posted message is not recorded before it is dispatched.
  // Emptying the record makes each call count only what came since the call before.
  size_t languageChanges() {
    thread_.PumpPending();
    const size_t n = main_.received.size();
    main_.received.clear();
    return n;
  }

  CWinThread thread_;
  RecordingWnd main_{{WM_USER_LANGUAGE_CHANGED}};
};

TEST_F(ModalDialogTest, PreferencesShowTheSettingsAndStoreOnlyOnOk) {
  GetSettings().WriteString("AutoRun", "HUBDESKSETTING", "1");
  GetSettings().WriteString("CurLan", "LANGUAGE", "de");
  struct Case {
    UINT button;
    int pick;  // -1: left as shown
    bool autoRun;
    size_t changes;
    const char* curLan;
    const char* autoRunStored;
  };
  // The cancelled row picks another language and switches auto-run off, yet "de" and "1" must
  // remain. OK without a pick rewrites the code in the list's spelling, "de" to "DE", but a
  // difference of case is no change of language and sends no message.
  const Case cases[] = {
      {IDCANCEL, 3, false, 0, "de", "1"},  // cancelled: nothing stored
      {IDOK, -1, true, 0, "DE", "1"},      // unchanged: stored again, nothing told
      {IDOK, 3, false, 1, "JA", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pick);
    COpenUSBPreferenceDlg dialog(&main_);
    ScriptedUser user;
    std::vector<std::string> names;
    // The step runs inside DoModal, which returns once the button pressed at the step's end closes
    // the dialog. The names are copied out to be compared after that.
    user.then([&](CDialog& d) {
      auto& combo = *d.GetDlgItemAs<CComboBox>(IDC_LANGUAGE);
      for (int i = 0; i < combo.GetCount(); ++i) {
        std::string name;
        combo.GetLBText(i, name);
        names.push_back(name);
      }
      // Zero-based, so 1 is German, found from the lower-case "de". It is read before the pick
      // below moves the selection.
      EXPECT_EQ(combo.GetCurSel(), 1);
      EXPECT_TRUE(d.GetDlgItem(IDC_AUTORUN)->GetCheck());
      if (c.pick >= 0) combo.Select(c.pick);
      d.GetDlgItem(IDC_AUTORUN)->SetCheck(c.autoRun);
      ScriptedUser::press(c.button)(d);
    });
    EXPECT_EQ(dialog.DoModal(), static_cast<intptr_t>(c.button));
    EXPECT_EQ(names, (std::vector<std::string>{
                         "English", "Deutsch", "\u0420\u0443\u0441\u0441\u043a\u0438\u0439",
                         "\u65e5\u672c\u8a9e", "\u7b80\u4f53\u4e2d\u6587", "\u7e41\u9ad4\u4e2d\u6587"}));
    EXPECT_EQ(languageChanges(), c.changes);
    EXPECT_EQ(GetSettings().GetString("CurLan", "LANGUAGE"), c.curLan);
    EXPECT_EQ(GetSettings().GetString("AutoRun", "HUBDESKSETTING"), c.autoRunStored);
    // The next row again expects to open on German with auto-run on.
    GetSettings().WriteString("CurLan", "LANGUAGE", "de");
    GetSettings().WriteString("AutoRun", "HUBDESKSETTING", "1");
  }
  // The resets in the loop touch only the stored settings, so the texts still have the language of
  // the last row.
  EXPECT_EQ(GetLanguageTexts().GetLanguage(), "JA");
}

// What the about box painted, for one brand.
std::vector<mfc::PaintOp> paintAbout(CWnd& owner, const std::string& brand, std::string* caption = nullptr,
                                     std::string* versions = nullptr) {
  g_strCompany = brand;
  CAboutMessageDlg about(&owner);
  // The key is the same whichever brand is painted, so the versions come from one place and only
  // the layout varies.
  about.registryKey = BrandKeyPath("Tethra", false);
  std::vector<mfc::PaintOp> ops;
  ScriptedUser user;
  user.then([&](CDialog& d) {
    // UpdateWindow paints at once, so the record is filled before it is read. The operations are
    // copied because the dialog is gone when this function returns.
    d.UpdateWindow();
    ops = d.GetPaintRecord().ops;
    if (caption != nullptr) *caption = d.GetWindowText();
    if (versions != nullptr) *versions = about.productVersion + "/" + about.driverVersion;
    ScriptedUser::press(IDCANCEL)(d);
  });
  about.DoModal();
  return ops;
}

TEST_F(ModalDialogTest, TheAboutBoxPaintsThePictureAndTheVersionsAsTheBrandSays) {
  // Only the product version is registered. The driver's part stays empty, which gives "3.1.4/"
  // for the joined versions and a driver line that ends after its colon and space.
  ASSERT_EQ(
      tethra::sysroot::loadRegistryFixture(*tethra::sysroot::registry(),
                                           "HKLM\\Software\\Tethra\\RUZ Uvuvar Udezav | Product Version | "
                                           "REG_SZ | 3.1.4\n"),
      tethra::sysroot::RegistryResult::Ok);
  std::string caption, versions;
  std::vector<mfc::PaintOp> ops = paintAbout(main_, "Tethra", &caption, &versions);
  EXPECT_EQ(caption, "About Hub Desk");
  EXPECT_EQ(versions, "3.1.4/");  // no driver to ask
  // The order counts as well as the number: the picture has to be drawn first, or it would cover
  // the version lines and the notice.
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0].kind, mfc::PaintOp::Kind::DrawImage);
  EXPECT_EQ(ops[0].stretchMode, HALFTONE);
  EXPECT_EQ(ops[0].source, "C:\\Program Files\\Tethra\\res\\HDU_About.bmp");
  EXPECT_EQ(ops[0].rect, DialogUnitsToPixels(7, 4, 200, 125));
  EXPECT_EQ(ops[1].kind, mfc::PaintOp::Kind::DrawText);
  EXPECT_EQ(ops[1].text, "Software version : 3.1.4\nDriver version : ");
  EXPECT_EQ(ops[1].rect, DialogUnitsToPixels(102, 14, 105, 46));
  EXPECT_EQ(ops[1].format, DT_WORDBREAK | DT_VCENTER);
  EXPECT_EQ(ops[1].font, (FontSpec{"Verdana", 14, FW_DONTCARE, false}));
  EXPECT_EQ(ops[1].bkMode, TRANSPARENT);
  EXPECT_EQ(ops[2].kind, mfc::PaintOp::Kind::DrawText);
  EXPECT_EQ(ops[2].rect, DialogUnitsToPixels(27, 63, 174, 64));
  EXPECT_EQ(ops[2].color, ops[1].color);

  ops = paintAbout(main_, "Quillan");
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[1].color, RGB(255, 255, 255));
  EXPECT_EQ(ops[2].color, RGB(255, 255, 255));

  ops = paintAbout(main_, "Tamberly");  // only the version lines
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].kind, mfc::PaintOp::Kind::DrawText);

  // Without its picture the box says so and still shows the texts.
  std::filesystem::remove(resFolder() / "HDU_About.bmp");
  // The capture starts before the box opens, since the message is written while the box runs.
  win32::DebugOutputCapture log;
  ops = paintAbout(main_, "Tethra");
  EXPECT_TRUE(log.contains("Can't Load About Dlg Image"));
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].kind, mfc::PaintOp::Kind::DrawText);
}

// The default brand paints its texts in black: the picture under them must be light, and the blocks must
// hold the lines the texts wrap into (a line of the 14-pixel font takes 17 pixels on the display).
TEST_F(ModalDialogTest, TheAboutBoxsTextsAreReadableOverItsPictureAndFitTheirBlocks) {
  const std::vector<mfc::PaintOp> ops = paintAbout(main_, "Tethra");
  ASSERT_EQ(ops.size(), 3u);
  const std::optional<imaging::Dib> dib = imaging::LoadBmpFile(resFolder() / "HDU_About.bmp");
  ASSERT_TRUE(dib.has_value());
  const imaging::Image picture = imaging::ImageFromDib(*dib);
  ASSERT_FALSE(picture.empty());
  const RECT& drawn = ops[0].rect;
  for (size_t text : {1u, 2u}) {
    SCOPED_TRACE(ops[text].text);
    const RECT& r = ops[text].rect;
    EXPECT_EQ(ops[text].color, RGB(0, 0, 0));
    // The darkest spot of the picture under the text's block, in the picture's own pixels.
    int darkest = 255;
    // Every second pixel in each direction is looked at, about a quarter of the block.
    for (LONG y = r.top; y < r.bottom; y += 2) {
      for (LONG x = r.left; x < r.right; x += 2) {
        // Scales a display position back to the picture by proportion: in a picture 400 wide drawn
        // 300 wide, a point 150 from the left edge is picture column 200.
        const int px = static_cast<int>((x - drawn.left) * picture.width / (drawn.right - drawn.left));
        const int py = static_cast<int>((y - drawn.top) * picture.height / (drawn.bottom - drawn.top));
        if (px < 0 || py < 0 || px >= picture.width || py >= picture.height) continue;
        const uint8_t* p = picture.pixel(px, py);
        // The weights add up to 1000, so the brightness stays within 0 to 255: white gives 255,
        // and a pixel with only its first channel full gives 76.
        darkest = std::min(darkest, (p[0] * 299 + p[1] * 587 + p[2] * 114) / 1000);
      }
    }
    EXPECT_GT(darkest, 150) << "black text over a dark picture";
  }
  // The version block therefore needs 4 * 17 = 68 pixels and the notice 6 * 17 = 102; the notice's
  // five lines include the empty one.
  constexpr LONG kLine = 17;
  EXPECT_GE(ops[1].rect.bottom - ops[1].rect.top, 4 * kLine) << "two version lines, each wrapped once";
  EXPECT_GE(ops[2].rect.bottom - ops[2].rect.top, 6 * kLine) << "five notice lines, the first wrapped";
  EXPECT_LE(ops[2].rect.bottom, drawn.bottom) << "the notice leaves the picture";
}

TEST_F(ModalDialogTest, TheNoticeWindowStretchesItsBandIntoTheBandBox) {
  CMsgBox box(&main_);
  ASSERT_TRUE(box.CreateModeless());
  box.ShowWindow(TRUE);
  box.UpdateWindow();
  // A reference into the window's own record, so it is read before the window is destroyed.
  const auto& ops = box.GetPaintRecord().ops;
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].kind, mfc::PaintOp::Kind::DrawImage);
  EXPECT_EQ(ops[0].stretchMode, HALFTONE);
  EXPECT_EQ(ops[0].rect, box.GetDlgItem(IDC_MSG_BAND)->GetWindowRect());
  EXPECT_EQ(ops[0].source, "C:\\Program Files\\Tethra\\res\\369.bmp");
  box.DestroyWindow();
}

class DialogPlacementTest : public HubDeskTest {
 protected:
  void SetUp() override {
    HubDeskTest::SetUp();
    InstallEnglishProgram();
  }
  CWinThread thread_;
};

TEST_F(DialogPlacementTest, DialogsOpenCentredOnTheirOwnerOrOnTheScreenWhileItIsHidden) {
  CWnd owner;
  ASSERT_TRUE(owner.Create("main", RECT{40, 60, 640, 460}, nullptr, 0));
  const auto middle = [](const RECT& r) { return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2}; };
  struct Case {
    const char* name;
    // A factory, because each dialog is built twice: once with the owner shown and once with it
    // hidden.
    std::function<std::unique_ptr<CDialog>()> make;
  };
  const Case cases[] = {
      {"login", [&] { return std::make_unique<CLoginDlg>(&owner); }},
      {"preferences", [&] { return std::make_unique<COpenUSBPreferenceDlg>(&owner); }},
      {"about", [&] { return std::make_unique<CAboutMessageDlg>(&owner); }},
      {"printer list", [&] { return std::make_unique<CAutoConnectPrinterDlg>(&owner); }},
      {"add printer", [&] { return std::make_unique<CPrinterListDlg>(&owner); }},
  };
  for (bool shown : {true, false}) {
    owner.ShowWindow(shown ? TRUE : FALSE);
    // The owner spans 40 to 640 by 60 to 460, so its middle is (340, 260); with the owner hidden
    // the middle of the screen is expected instead.
    const POINT expected = shown ? middle(owner.GetWindowRect())
                                 : POINT{GetSystemMetrics(SM_CXSCREEN) / 2, GetSystemMetrics(SM_CYSCREEN) / 2};
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (shown ? " over its owner" : " with its owner hidden"));
      std::unique_ptr<CDialog> dialog = c.make();
      ASSERT_TRUE(dialog->Create(&owner));
      const POINT at = middle(dialog->GetWindowRect());
      // One pixel of slack, since halving an odd width or height rounds.
      EXPECT_NEAR(at.x, expected.x, 1);
      EXPECT_NEAR(at.y, expected.y, 1);
      dialog->DestroyWindow();
    }
  }
  owner.DestroyWindow();
}

}  // namespace
