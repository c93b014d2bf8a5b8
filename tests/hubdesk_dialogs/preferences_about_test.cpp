// The preferences' settings, the about box's layout per brand and the notice window.
#include <gtest/gtest.h>

#include "hubdesk/core/program_resources.h"
#include "hubdesk/core/settings_file.h"
#include "hubdesk/ui/about_paint.h"
#include "hubdesk/ui/msg_box.h"
#include "hubdesk/ui/preferences.h"
#include "hubdesk/ui/server_config.h"
#include "tests/hubdesk_core/hubdesk_fixture.h"

namespace {

class PreferencesTest : public HubDeskTest {
 protected:
  void SetUp() override {
    HubDeskTest::SetUp();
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
    int index;
  };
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
    texts_.SetLanguage("EN");
    PreferenceChoices choices = ReadPreferences(settings_);
    EXPECT_EQ(StorePreferences(settings_, texts_, choices, c.autoRun, c.selection), c.changed);
    EXPECT_EQ(settings_.GetString("AutoRun", "HUBDESKSETTING"), c.autoRun ? "1" : "0");
    EXPECT_EQ(settings_.GetString("CurLan", "LANGUAGE"), c.storedLan);
    EXPECT_EQ(texts_.GetLanguage(), c.language);
  }
}

TEST(AboutPaint, EachBrandLaysOutItsBlocks) {
  const RECT picture{10, 6, 310, 209}, version{153, 37, 310, 81}, notice{40, 102, 301, 191};
  AboutTexts texts{"Software version", "Driver version",   "3.1.4", "2.0.16", "(c) 2026", "Tethra",
                   "www.example.test", "help@example.test"};
  struct Case {
    const char* brand;
    bool picture;
    RECT version;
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
    EXPECT_EQ(plan.pictureRect, picture);
    EXPECT_EQ(plan.versionRect, c.version);
    EXPECT_EQ(plan.textColour, c.colour);
    EXPECT_EQ(plan.noticeRect, c.notice);
    EXPECT_EQ(plan.versionText, "Software version : 3.1.4\nDriver version : 2.0.16");
    EXPECT_EQ(plan.noticeText, "(c) 2026\nTethra\n\nwww.example.test\nhelp@example.test");
  }
}

TEST(NoticeWindow, ShowsItsTextsUntilTheCloseMessage) {
  CWinThread thread;
  CMsgBox first, second;
  ASSERT_TRUE(first.CreateModeless());
  ASSERT_TRUE(second.CreateModeless());
  EXPECT_EQ(g_hMsgBoxWnd, second.GetSafeHwnd());  // the one created last
  EXPECT_FALSE(second.IsWindowVisible());
  second.SetTexts("Printer ready", "Office / LaserJet");
  EXPECT_FALSE(second.IsWindowVisible());
  EXPECT_EQ(second.GetDlgItem(IDC_MSG_FIRST)->GetWindowText(), "Printer ready");
  EXPECT_EQ(second.GetDlgItem(IDC_MSG_SECOND)->GetWindowText(), "Office / LaserJet");
  second.ShowWindow(TRUE);
  first.ShowWindow(TRUE);
  PostMessageW(g_hMsgBoxWnd, WM_USER_CLOSE_MESSAGE_BOX, 0, 0);
  thread.PumpPending();
  EXPECT_FALSE(second.IsWindowVisible());
  EXPECT_TRUE(first.IsWindowVisible());
  second.DestroyWindow();
  EXPECT_EQ(g_hMsgBoxWnd, nullptr);
  first.DestroyWindow();
}

}  // namespace
