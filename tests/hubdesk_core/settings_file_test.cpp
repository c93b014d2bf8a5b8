/*
 * Checks how settings and language texts are found, copied, read and written on disk, and how
 * single values are parsed. Settings start as a program copy in the resource folder; Init copies
 * it to the user's folder if no user copy exists there, and later reads and writes use the user
 * copy. Language files stay in the resource folder, and their path is built from a base name and a
 * language code. The fixture-based tests write the input files, run the classes and compare values
 * or whole file contents, while the SettingValues tests cover the parsers.
 */
#include "hubdesk/core/settings_file.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "hubdesk/core/program_resources.h"
#include "hubdesk/core/program_state.h"
#include "hubdesk/core/settings_values.h"
#include "platform/sysroot/sysroot.h"
#include "platform/win32/guid.h"
#include "platform/win32/system_info.h"
#include "tests/hubdesk_core/hubdesk_fixture.h"

namespace {

namespace fs = std::filesystem;

// Has no CurLan key, so a user copy made from it starts without a chosen language.
constexpr char kProgramCopy[] =
    "[HUBDESKSETTING]\r\ncompany=Tethra\r\nport=7411\r\n[LANGUAGE]\r\n0=2\r\n1=EN\r\n2=DE\r\n";

using SettingsFile = HubDeskTest;

TEST_F(SettingsFile, FoldersComeFromTheProgramAndTheUsersDataFolder) {
  const CSettingsFile settings;
  EXPECT_EQ(settings.GetResDir(), "C:\\Program Files\\Tethra\\res\\");
  EXPECT_EQ(settings.GetDataDir(), "C:\\AppData\\Roaming\\UDS");
  // Set before mfp is constructed; the user folder then becomes MFP instead of UDS.
  g_bMfpMode = true;
  CSettingsFile mfp;
  mfp.Init(kSettingsName);
  EXPECT_EQ(mfp.GetIniPath(), "C:\\AppData\\Roaming\\MFP\\HubDesk_Setting.ini");
  // The folder must exist on disk after Init, not just appear in the path.
  EXPECT_TRUE(fs::is_directory(tethra::sysroot::appDataFolder() / "MFP"));
}

TEST_F(SettingsFile, TheFirstStartCopiesTheProgramCopyAndLaterStartsNeverOverwriteIt) {
  writeFile(resFolder() / "HubDesk_Setting.ini", kProgramCopy);
  ASSERT_FALSE(fs::exists(userFolder()));
  {
    // The inner scope ends this object before the next is made, as between two program starts.
    CSettingsFile first;
    first.Init(kSettingsName);
    EXPECT_EQ(first.GetIniPath(), "C:\\AppData\\Roaming\\UDS\\HubDesk_Setting.ini");
    EXPECT_EQ(readFile(userFolder() / "HubDesk_Setting.ini"), kProgramCopy);
    first.WriteString("AutoRun", "HUBDESKSETTING", "1");
  }
  // Changes the program copy after the user copy was made; the second Init must not bring this
  // text over.
  writeFile(resFolder() / "HubDesk_Setting.ini", "[HUBDESKSETTING]\r\ncompany=Changed\r\n");
  CSettingsFile second;
  second.Init(kSettingsName);
  EXPECT_EQ(second.GetString("AutoRun", "HUBDESKSETTING"), "1");
  EXPECT_EQ(second.GetString("company", "HUBDESKSETTING"), "Tethra");
  // With true as the third argument the program copy is read, so the two copies can be told apart.
  EXPECT_EQ(second.GetString("company", "HUBDESKSETTING", true), "Changed");
}

TEST_F(SettingsFile, WithoutAProgramCopyTheFirstWriteCreatesTheUserCopy) {
  CSettingsFile settings;
  settings.Init(kSettingsName);
  EXPECT_FALSE(fs::exists(userFolder() / "HubDesk_Setting.ini"));
  // A missing file reads as an empty text, not as a failure.
  EXPECT_EQ(settings.GetString("company", "HUBDESKSETTING"), "");
  settings.WriteString("Left", "HUBDESKSETTING", "10");
  EXPECT_EQ(settings.GetString("Left", "HUBDESKSETTING"), "10");
}

TEST_F(SettingsFile, TheLineBreakEscapeReadsAsALineBreak) {
  const struct {
    // The file holds a backslash followed by the letter n; only that pair becomes a line break,
    // and a lone backslash stays.
    const char* stored;
    const char* read;
  } cases[] = {
      {"two\\nlines", "two\nlines"},  {"\\nfirst and last\\n", "\nfirst and last\n"},
      {"one\\n\\ntwo", "one\n\ntwo"}, {"a backslash \\ alone", "a backslash \\ alone"},
      {"no escape", "no escape"},
  };
  writeFile(resFolder() / "HubDesk_EN.ini", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    writeFile(resFolder() / "HubDesk_EN.ini", std::string("[VALUE]\r\ntxt_Text=") + c.stored + "\r\n");
    CLanguageFile texts;
    texts.SetLanguage("EN");
    texts.SetBaseName(kLanguageBaseName);
    EXPECT_EQ(texts.GetString("txt_Text", "VALUE"), c.read);
  }
}

TEST_F(SettingsFile, SectionNamesCountFromTheFilesFirstSection) {
  writeFile(userFolder() / "HubDesk_Setting.ini",
            "[HUBDESKSETTING]\r\n[LANGUAGE]\r\n[04B8-0005-A1]\r\nIP=1\r\n");
  CSettingsFile settings;
  settings.Init(kSettingsName);
  const struct {
    // The first section has index 0 but gives an empty name, so index 1 gives the second section,
    // LANGUAGE. Negative indexes and those past the end are empty too.
    int index;
    const char* name;
  } cases[] = {{-1, ""}, {0, ""}, {1, "LANGUAGE"}, {2, "04B8-0005-A1"}, {3, ""}, {100, ""}};
  for (const auto& c : cases) EXPECT_EQ(settings.GetSectionName(c.index), c.name) << c.index;
}

TEST_F(SettingsFile, EveryBoundPrinterSectionIsFoundHoweverLongTheList) {
  std::string file = "[HUBDESKSETTING]\r\ncompany=Tethra\r\n";
  std::vector<std::string> printers;
  for (int i = 0; i < 40; ++i) {  // 40 names of 22 characters: far beyond 260 characters together
    // Starting at 100000 keeps every suffix at six digits, so each name has 16 + 6 = 22 characters
    // and all 40 have 880.
    printers.push_back("04B8-0005-SERIAL" + std::to_string(100000 + i));
    file += "[" + printers.back() + "]\r\nConnectType=Shared\r\n";
  }
  writeFile(userFolder() / "HubDesk_Setting.ini", file);
  CSettingsFile settings;
  settings.Init(kSettingsName);
  // HUBDESKSETTING takes index 0, so printer i is section i + 1 and index 41 is the first past the
  // end.
  for (size_t i = 0; i < printers.size(); ++i)
    EXPECT_EQ(settings.GetSectionName(static_cast<int>(i) + 1), printers[i]);
  EXPECT_EQ(settings.GetSectionName(static_cast<int>(printers.size()) + 1), "");
}

TEST_F(SettingsFile, APrinterIsWrittenKeyByKeyOnlyOnceInitialised) {
  // Without Init the write must do nothing, not even create a file.
  const CSettingsFile uninitialised;
  uninitialised.WriteAutoConnectPrinter("04B8-0005-A1", "Shared", "30", "192.168.1.20", "Printer", "Office",
                                        "00-11");
  EXPECT_FALSE(fs::exists(userFolder() / "HubDesk_Setting.ini"));
  CSettingsFile settings;
  settings.Init(kSettingsName);
  settings.WriteAutoConnectPrinter("04B8-0005-A1", "Shared", "30", "192.168.1.20", "EPSON ET", "Office",
                                   "00-11-22-33-44-55");
  // The keys follow a fixed order that differs from the arguments: the MAC is passed last but
  // written fourth.
  EXPECT_EQ(readFile(userFolder() / "HubDesk_Setting.ini"),
            "[04B8-0005-A1]\r\nConnectType=Shared\r\nDisconnectTime=30\r\nIP=192.168.1.20\r\n"
            "ServerMac=00-11-22-33-44-55\r\nProduct=EPSON ET\r\nPrinterDriver=Office\r\n");
}

// The start of the language choice: what the user copy and the lookup file hold, and what follows.
struct LanguageCase {
  const char* name;
  const char* userCopy;  // null: no user copy yet
  const char* lookup;    // null: no RYLanguage.ini
  // Matched against the lookup file's keys as four hex digits after 0X: 0x0407 finds 0X0407.
  LANGID uiLanguage;
  const char* language;
  // Stays empty when English is only the fallback; a language found by lookup is stored.
  const char* curLanAfter;
};

TEST_F(SettingsFile, SelectLanguageTakesCurLanThenTheLookupFileThenEnglish) {
  const LanguageCase cases[] = {
      {"first start, nothing to look up", nullptr, nullptr, 0x0409, "EN", ""},
      {"CurLan in lower case", "[LANGUAGE]\r\nCurLan=de\r\n", nullptr, 0x0409, "de", "de"},
      {"CurLan wins over the lookup", "[LANGUAGE]\r\nCurLan=RU\r\n", "[LANGUAGE]\r\n0X0407=DE\r\n", 0x0407,
       "RU", "RU"},
      {"looked up by the UI language", nullptr, "[LANGUAGE]\r\n0X0407=DE\r\n0X0411=JA\r\n", 0x0411, "JA",
       "JA"},
      {"hex digits in lower case", nullptr, "[LANGUAGE]\r\n0X080a=SC\r\n", 0x080A, "SC", "SC"},
      {"UI language not in the lookup", "[LANGUAGE]\r\nCurLan=\r\n", "[LANGUAGE]\r\n0X0407=DE\r\n", 0x0419,
       "EN", ""},
      {"a code not offered is kept", "[LANGUAGE]\r\n0=1\r\n1=EN\r\nCurLan=XX\r\n", nullptr, 0x0409, "XX",
       "XX"},
  };
  for (const LanguageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's user copy and lookup file, as either would decide this case's
    // language.
    fs::remove_all(userFolder());
    writeFile(resFolder() / "HubDesk_Setting.ini", kProgramCopy);
    if (c.userCopy) writeFile(userFolder() / "HubDesk_Setting.ini", c.userCopy);
    if (c.lookup) writeFile(userFolder() / "RYLanguage.ini", c.lookup);
    win32::setUserDefaultUILanguage(c.uiLanguage);

    CLanguageFile texts;
    texts.SelectLanguage();
    texts.SetBaseName(kLanguageBaseName);
    EXPECT_EQ(texts.GetLanguage(), c.language);
    EXPECT_EQ(texts.GetIniPath(),
              std::string("C:\\Program Files\\Tethra\\res\\HubDesk_") + c.language + ".ini");
    CSettingsFile user;
    user.Init(kSettingsName);
    EXPECT_EQ(user.GetString("CurLan", "LANGUAGE"), c.curLanAfter);
    // However CurLan was written, the user copy holds the program copy's settings too.
    if (!c.userCopy) {
      // Checked only here because the user copies the cases supply have no company line.
      EXPECT_EQ(user.GetString("company", "HUBDESKSETTING"), "Tethra");
    }
  }
}

TEST_F(SettingsFile, TheFirstStartWritesCurLanIntoACompleteUserCopy) {
  writeFile(resFolder() / "HubDesk_Setting.ini", kProgramCopy);
  CLanguageFile texts;
  texts.SelectLanguage();
  // SelectLanguage makes the user copy itself, with no Init call before it. The empty CurLan line
  // joins the end of the LANGUAGE section and the rest stays byte for byte.
  EXPECT_EQ(
      readFile(userFolder() / "HubDesk_Setting.ini"),
      "[HUBDESKSETTING]\r\ncompany=Tethra\r\nport=7411\r\n[LANGUAGE]\r\n0=2\r\n1=EN\r\n2=DE\r\nCurLan=\r\n");
}

TEST_F(SettingsFile, LanguageFilesAreReadInPlaceInEveryEncoding) {
  writeFile(resFolder() / "HubDesk_RU.ini", utf16Le("[VALUE]\r\ntxt_Exit=Выход\r\ntxt_Language=Язык\r\n"));
  writeFile(resFolder() / "HubDesk_JA.ini", "\xEF\xBB\xBF[VALUE]\r\ntxt_Exit=終了\r\ntxt_Language=言語\r\n");
  // No byte order mark and bare line feeds, unlike the JA file above. The code de in lower case
  // must still find this file.
  writeFile(resFolder() / "HubDesk_DE.ini", "[VALUE]\ntxt_Exit=Beenden\ntxt_Language=Sprache\n");
  const struct {
    const char* code;
    const char* exit;
    const char* language;
  } cases[] = {{"RU", "Выход", "Язык"}, {"JA", "終了", "言語"}, {"de", "Beenden", "Sprache"}, {"FR", "", ""}};
  // One object serves all cases, so each SetLanguage must switch files; FR, which has no file,
  // must not return the previous language's texts.
  CLanguageFile texts;
  texts.SetBaseName(kLanguageBaseName);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    texts.SetLanguage(c.code);
    EXPECT_EQ(texts.GetString("txt_Exit", "VALUE"), c.exit);
    EXPECT_EQ(texts.GetString("txt_Language", "VALUE"), c.language);
  }
  EXPECT_FALSE(fs::exists(userFolder() / "HubDesk_RU.ini")) << "language files are never copied";
}

TEST_F(SettingsFile, ValuesAreCutAt259Characters) {
  writeFile(userFolder() / "HubDesk_Setting.ini", "[S]\r\nlong=" + std::string(400, 'x') + "\r\n");
  CSettingsFile settings;
  settings.Init(kSettingsName);
  // A longer value is shortened, not dropped: of the 400 characters the first 259 come back.
  EXPECT_EQ(settings.GetString("long", "S"), std::string(259, 'x'));
}

TEST(SettingValues, PortIsTheNumberOr7411) {
  const struct {
    const char* line;  // null: no port key
    // Zero, text without digits and numbers outside the 16-bit range give 7411. Cut to 16 bits,
    // 70000 would become 4464 and -5 would become 65531.
    uint16_t port;
  } cases[] = {{nullptr, 7411}, {"port=0", 7411},     {"port=7412", 7412}, {"port=abc", 7411},
               {"port=", 7411}, {"port=70000", 7411}, {"port=-5", 7411},   {"port= 8000x", 8000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line ? c.line : "absent");
    // A new file tree for each case; with the previous user copy still there, Init would not copy
    // this case's file.
    tethra::sysroot::ScopedSysroot sysroot;
    win32::setModuleName(u"HubDesk.exe");
    HubDeskTest::writeFile(tethra::sysroot::resourceFolder() / "HubDesk_Setting.ini",
                           std::string("[HUBDESKSETTING]\r\n") + (c.line ? c.line : "company=x") + "\r\n");
    CSettingsFile settings;
    settings.Init(kSettingsName);
    EXPECT_EQ(GetDiscoveryPort(settings), c.port);
  }
}

TEST(SettingValues, MasterBusBytesAreTheGuidInMemoryOrder) {
  const std::optional<GUID> guid = ParseMasterBusGuid("01,02,03,04,05,06,07,08,09,0A,0B,0C,0D,0E,0F,10");
  ASSERT_TRUE(guid);
  // The first three GUID fields are little-endian: bytes 01 02 03 04 read as 04030201, 05 06 as
  // 0605 and 07 08 as 0807. The last eight bytes keep their order.
  EXPECT_EQ(win32::guidToString(*guid), "{04030201-0605-0807-090A-0B0C0D0E0F10}");
  // A space after a comma, lower-case digits and a trailing comma are accepted.
  EXPECT_EQ(ParseMasterBusGuid("01, 02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,"), guid);
  // Exactly 16 comma-separated bytes of two hex digits are needed, so 3 or 17 bytes, a G, single
  // digits and a run without commas all fail.
  for (const char* bad : {"", "01,02,03", "01,02,03,04,05,06,07,08,09,0A,0B,0C,0D,0E,0F,10,11",
                          "01,02,03,04,05,06,07,08,09,0A,0B,0C,0D,0E,0F,1G",
                          "1,2,3,4,5,6,7,8,9,A,B,C,D,E,F,0", "01020304050607080900A0B0C0D0E0F10"})
    EXPECT_FALSE(ParseMasterBusGuid(bad)) << bad;
}

TEST(SettingValues, NumbersAreTheirLeadingDigits) {
  const struct {
    const char* text;
    // Leading blanks and a sign are allowed, text without digits gives 0, and a number too large
    // for int stops at INT_MAX instead of wrapping.
    int value;
  } cases[] = {{"1", 1},  {"12abc", 12},           {"abc", 0}, {"", 0}, {" -3", -3},
               {"+4", 4}, {"99999999999", INT_MAX}};
  for (const auto& c : cases) EXPECT_EQ(SettingNumber(c.text), c.value) << c.text;
}

}  // namespace
