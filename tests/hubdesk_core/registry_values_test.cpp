/*
 * Exercises the registry readers, the one-time language import and the title writer against the
 * sysroot registry store. SetUp loads a table of typed values under HKLM\SOFTWARE\Probe, and the
 * tests plant further values straight in the store, including data whose size or ending does not
 * suit its type. What the code under test wrote is read back the same way, past its own readers.
 * The import tests also follow CSettingsFile and CLanguageFile, which have to change together or
 * not at all.
 */
#include "hubdesk/core/registry_values.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "hubdesk/core/settings_file.h"
#include "platform/sysroot/registry_fixture.h"
#include "platform/sysroot/sysroot.h"
#include "platform/win32/debug_output.h"
#include "platform/win32/system_info.h"
#include "tests/hubdesk_core/hubdesk_fixture.h"

namespace {

using tethra::sysroot::Hive;
using tethra::sysroot::KeyId;
using tethra::sysroot::RegistryResult;
using tethra::sysroot::RegistryValue;

// Relative to a hive, here the current user's. It must stay equal to what BrandKeyPath gives for
// "Tethra", or the import tests would plant values where the import does not look.
constexpr char kBrandKey[] = "Software\\Tethra\\RUZ Uvuvar Udezav";

// Adds the probe table and raw access to the store to the common fixture. The helpers are static
// so that the captureless arrange functions further down can call them.
class RegistryValues : public HubDeskTest {
 protected:
  void SetUp() override {
    HubDeskTest::SetUp();
    // A row is key, value name, type and data, with semicolons between the strings of a list; a
    // row with just a path makes an empty key. The subkeys are listed as zeta, Alpha, beta, so
    // that the enumeration test can tell sorted order from order of creation.
    ASSERT_EQ(tethra::sysroot::loadRegistryFixture(*tethra::sysroot::registry(), R"(
HKLM\SOFTWARE\Probe | Text | REG_SZ | USB Printing Support
HKLM\SOFTWARE\Probe | Expand | REG_EXPAND_SZ | %SystemRoot%
HKLM\SOFTWARE\Probe | Number | REG_DWORD | 0x1234
HKLM\SOFTWARE\Probe | List | REG_MULTI_SZ | USBPRINT\EPSON;USBPRINT\GENERIC;WSDPRINT\X
HKLM\SOFTWARE\Probe | EmptyList | REG_MULTI_SZ |
HKLM\SOFTWARE\Probe | Bytes | REG_BINARY | 01 02 03 04
HKLM\SOFTWARE\Probe\zeta
HKLM\SOFTWARE\Probe\Alpha
HKLM\SOFTWARE\Probe\beta
)"),
              RegistryResult::Ok);
  }

  // Takes type and bytes separately, so a value can be stored whose data does not fit its type,
  // such as a REG_DWORD of two bytes. A failed ASSERT leaves this helper but not the calling test,
  // which goes on with the value missing.
  static void setRaw(Hive hive, const std::string& path, const std::string& name, uint32_t type,
                     std::vector<uint8_t> bytes) {
    auto store = tethra::sysroot::registry();
    KeyId key = 0;
    // Also called for keys that exist already, like the probe key, and must answer Ok for them
    // too.
    ASSERT_EQ(store->createKey(tethra::sysroot::hiveKey(hive), path, key), RegistryResult::Ok);
    ASSERT_EQ(store->setValue(key, name, RegistryValue{type, std::move(bytes)}), RegistryResult::Ok);
  }

  static void setString(Hive hive, const std::string& path, const std::string& name,
                        const std::string& text) {
    setRaw(hive, path, name, REG_SZ, RegistryValue::string(text).data);
  }

  // A missing key, a missing value and any other failure all come back as nullopt, which is enough
  // for tests that nothing was written.
  static std::optional<RegistryValue> value(Hive hive, const std::string& path, const std::string& name) {
    auto store = tethra::sysroot::registry();
    KeyId key = 0;
    RegistryValue found;
    // The order matters: getValue runs only after openKey has succeeded and filled in the key.
    if (store->openKey(tethra::sysroot::hiveKey(hive), path, key) != RegistryResult::Ok ||
        store->getValue(key, name, found) != RegistryResult::Ok)
      return std::nullopt;
    return found;
  }
};

// UTF-16LE bytes of the text, without a terminator.
std::vector<uint8_t> unterminated(const std::u16string& text) {
  std::vector<uint8_t> bytes;
  for (char16_t c : text) {
    // Low byte first: 'D', 0x0044, becomes 44 00. "Drucker" gives 14 bytes with no zero pair
    // behind them.
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  return bytes;
}

// The match is exact. Another case ("german"), a trailing blank ("German ") or an unlisted
// language falls back to EN, while both word orders of the two Chinese names are known.
TEST(LanguageNames, MapExactlyToCodes) {
  const struct {
    const char* name;
    const char* code;
  } cases[] = {
      {"Traditional Chinese", "TC"},
      {"Chinese Traditional", "TC"},
      {"Simplified Chinese", "SC"},
      {"Chinese Simplified", "SC"},
      {"German", "DE"},
      {"Japanese", "JA"},
      {"Russian", "RU"},
      {"English", "EN"},
      {"german", "EN"},
      {"French", "EN"},
      {"", "EN"},
      {"German ", "EN"},
  };
  for (const auto& c : cases) EXPECT_EQ(LanguageCodeFromName(c.name), c.code) << c.name;
}

// The MFP form needs the brand and the mode together; with one of them missing the path takes the
// usual form.
TEST(BrandKey, MfpFormOnlyForItsBrandInMfpMode) {
  EXPECT_EQ(BrandKeyPath("Pellarin", true), "Software\\Pellarin\\MFP Server Hub Desk");
  EXPECT_EQ(BrandKeyPath("Pellarin", false), "Software\\Pellarin\\RUZ Uvuvar Udezav");
  EXPECT_EQ(BrandKeyPath("Tethra", true), "Software\\Tethra\\RUZ Uvuvar Udezav");
}

TEST_F(RegistryValues, FirstStartImportsTheInstallersLanguageOnce) {
  setString(Hive::CurrentUser, kBrandKey, "Language", "German");
  CSettingsFile settings;
  settings.Init(kSettingsName);
  CLanguageFile texts;
  texts.SetBaseName(kLanguageBaseName);
  // Starts from a language other than the imported one, so that DE below can only come from the
  // import.
  texts.SetLanguage("EN");

  EXPECT_TRUE(FistTimeSetUserLanguage("Tethra", false, settings, texts));
  EXPECT_EQ(settings.GetString("CurLan", "LANGUAGE"), "DE");
  EXPECT_EQ(texts.GetLanguage(), "DE");
  EXPECT_EQ(texts.GetIniPath(), "C:\\Program Files\\Tethra\\res\\HubDesk_DE.ini");
  // The import overwrites the language name with "-1". This mark is what keeps a later start from
  // importing again over the user's choice.
  EXPECT_EQ(value(Hive::CurrentUser, kBrandKey, "Language"), RegistryValue::string("-1"));

  // The user then picks another language; a later start leaves it.
  settings.WriteString("CurLan", "LANGUAGE", "JA");
  texts.SetLanguage("JA");
  // Still true although nothing is imported: the result tells that the value could be read, not
  // that the language changed.
  EXPECT_TRUE(FistTimeSetUserLanguage("Tethra", false, settings, texts));
  EXPECT_EQ(settings.GetString("CurLan", "LANGUAGE"), "JA");
  EXPECT_EQ(texts.GetLanguage(), "JA");
}

TEST_F(RegistryValues, NothingChangesWhenTheLanguageCannotBeRead) {
  // Each case arranges one way for the value to be unreadable. In the third, 130 characters are
  // more than the import accepts, so it must fail rather than treat the text as an unknown
  // language name.
  const struct {
    const char* name;
    void (*arrange)();
  } cases[] = {
      {"no brand key", [] {}},
      {"no Language value", [] { setString(Hive::CurrentUser, kBrandKey, "Other", "x"); }},
      {"too long", [] { setString(Hive::CurrentUser, kBrandKey, "Language", std::string(130, 'G')); }},
      {"not text",
       [] {
         setRaw(Hive::CurrentUser, kBrandKey, "Language", REG_DWORD, {1, 0, 0, 0});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case planted. The result is ignored because there may be nothing to
    // delete.
    tethra::sysroot::registry()->deleteTree(tethra::sysroot::hiveKey(Hive::CurrentUser), "Software");
    c.arrange();
    CSettingsFile settings;
    settings.Init(kSettingsName);
    // RU rather than EN, since an import that took the unknown name and fell back to English would
    // go unnoticed with EN.
    settings.WriteString("CurLan", "LANGUAGE", "RU");
    CLanguageFile texts;
    texts.SetLanguage("RU");
    EXPECT_FALSE(FistTimeSetUserLanguage("Tethra", false, settings, texts));
    EXPECT_EQ(settings.GetString("CurLan", "LANGUAGE"), "RU");
    EXPECT_EQ(texts.GetLanguage(), "RU");
  }
  // No mark may land on the company's key above the brand key.
  EXPECT_FALSE(value(Hive::CurrentUser, "Software\\Tethra", "Language"));
}

TEST_F(RegistryValues, TheMfpBrandKeyIsUsedInMfpMode) {
  setString(Hive::CurrentUser, "Software\\Pellarin\\MFP Server Hub Desk", "Language", "Simplified Chinese");
  CSettingsFile settings;
  settings.Init(kSettingsName);
  CLanguageFile texts;
  // Without MFP mode the import looks at the other brand key and finds nothing. It must leave the
  // name stored under the MFP key for the call that follows.
  EXPECT_FALSE(FistTimeSetUserLanguage("Pellarin", false, settings, texts));
  EXPECT_TRUE(FistTimeSetUserLanguage("Pellarin", true, settings, texts));
  EXPECT_EQ(texts.GetLanguage(), "SC");
}

TEST_F(RegistryValues, TextReadersKeepToTheirTypesAndSizes) {
  setString(Hive::LocalMachine, "SOFTWARE\\Probe", "Long200", std::string(200, 'L'));
  setString(Hive::LocalMachine, "SOFTWARE\\Probe", "Long300", std::string(300, 'L'));
  setRaw(Hive::LocalMachine, "SOFTWARE\\Probe", "NoTerminator", REG_SZ, unterminated(u"Drucker"));
  // Three bytes are one whole UTF-16 unit and half of another. The half is dropped, which leaves
  // "A".
  setRaw(Hive::LocalMachine, "SOFTWARE\\Probe", "OddBytes", REG_SZ, {'A', 0, 'B'});
  // The two readers fail differently: ReadString leaves its output as it was, while ReadRegKeySZ
  // returns an empty text. So "before" marks a failed read, and the empty text for EmptyList a
  // successful one. ReadString also accepts a list and gives its first string, which ReadRegKeySZ
  // refuses. Neither expands %SystemRoot%.
  const struct {
    const char* name;
    const char* readString;  // ReadString into an output that held "before"
    const char* readSz;
  } cases[] = {
      {"Text", "USB Printing Support", "USB Printing Support"},
      {"Expand", "%SystemRoot%", "%SystemRoot%"},
      {"List", "USBPRINT\\EPSON", ""},
      {"EmptyList", "", ""},
      {"Number", "before", ""},
      {"Bytes", "before", ""},
      {"Missing", "before", ""},
      {"NoTerminator", "Drucker", "Drucker"},
      {"OddBytes", "A", "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "before";
    ReadString("SOFTWARE\\Probe", c.name, text);
    EXPECT_EQ(text, c.readString);
    EXPECT_EQ(ReadRegKeySZ("SOFTWARE\\Probe", c.name), c.readSz);
  }
  std::string text = "before";
  ReadString("SOFTWARE\\Probe", "Long200", text);
  // 200 characters lie between the two limits: ReadString, which takes up to 259, returns them,
  // and ReadRegKeySZ, which takes up to 127, does not.
  EXPECT_EQ(text, std::string(200, 'L'));
  ReadString("SOFTWARE\\Probe", "Long300", text);
  // The output is reused on purpose: the failed read must leave the 200 characters from the call
  // before.
  EXPECT_EQ(text, std::string(200, 'L')) << "a value over 259 characters is unreadable";
  EXPECT_EQ(ReadRegKeySZ("SOFTWARE\\Probe", "Long200"), "") << "a value over 127 characters is unreadable";
}

TEST_F(RegistryValues, NumbersAndListsKeepToTheirTypesAndSizes) {
  // Both values have the right type and the wrong size. A number is accepted at exactly four
  // bytes, neither cut from eight nor filled up from two.
  setRaw(Hive::LocalMachine, "SOFTWARE\\Probe", "Quad", REG_DWORD, {1, 2, 3, 4, 5, 6, 7, 8});
  setRaw(Hive::LocalMachine, "SOFTWARE\\Probe", "Short", REG_DWORD, {1, 2});
  std::vector<std::string> big;
  // Ten strings of 16 characters and thirty of 17 make 670, or 710 with their terminators, which
  // is more than the list reader accepts. It then gives no strings at all instead of the first
  // few.
  for (int i = 0; i < 40; ++i) big.push_back("USBPRINT\\VENDOR" + std::to_string(i));
  setRaw(Hive::LocalMachine, "SOFTWARE\\Probe", "BigList", REG_MULTI_SZ,
         RegistryValue::multiString(big).data);

  EXPECT_EQ(ReadRegKey("SOFTWARE\\Probe", "Number"), 0x1234u);
  // Each failure reads as 0, so a caller cannot tell it from a stored 0.
  for (const char* unreadable : {"Quad", "Short", "Text", "Missing"})
    EXPECT_EQ(ReadRegKey("SOFTWARE\\Probe", unreadable), 0u) << unreadable;

  const struct {
    const char* name;
    std::vector<std::string> strings;
  } lists[] = {
      {"List", {"USBPRINT\\EPSON", "USBPRINT\\GENERIC", "WSDPRINT\\X"}},
      {"EmptyList", {}},
      {"Text", {}},
      {"BigList", {}},
      {"Missing", {}},
  };
  for (const auto& c : lists) {
    SCOPED_TRACE(c.name);
    // The old entry shows that the list reader clears its output even when it fails, unlike
    // ReadString.
    std::vector<std::string> strings = {"stale"};
    ReadRegKeyMULTISZ("SOFTWARE\\Probe", c.name, strings);
    EXPECT_EQ(strings, c.strings);
  }
}

TEST_F(RegistryValues, MissingKeysGiveNeutralResultsAndOneDebugLine) {
  win32::DebugOutputCapture capture;
  std::string text = "kept";
  ReadString("SOFTWARE\\None", "Value", text);
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(ReadRegKey("SOFTWARE\\None", "Value"), 0u);
  EXPECT_EQ(ReadRegKeySZ("SOFTWARE\\None", "Value"), "");
  std::vector<std::string> strings = {"stale"};
  ReadRegKeyMULTISZ("SOFTWARE\\None", "Value", strings);
  EXPECT_TRUE(strings.empty());
  // Comparing the whole list demands one line per failed call, in the order of the calls, with the
  // exact wording.
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "OpenKey Fail in ReadString 2 : SOFTWARE\\None - Value",
                "ReadRegKey() : RegOpenKeyEx Fail : keyPath-key (SOFTWARE\\None-Value)",
                "ReadRegKeySZ() : RegOpenKeyEx Fail : keyPath-key (SOFTWARE\\None-Value)",
                "ReadRegKeyMULTISZ() : RegOpenKeyEx Fail : keyPath-key (SOFTWARE\\None-Value)",
            }));
}

TEST_F(RegistryValues, SubkeysEnumerateInTheRegistrysOrder) {
  std::atomic<int> calls{0};
  // Counts the registry operations, so the test can show that a negative index is turned away
  // before the store is asked.
  tethra::sysroot::registry()->setFailureHook([&](tethra::sysroot::RegistryOperation) {
    ++calls;
    return false;
  });
  EXPECT_EQ(EnumKeyByIndex("SOFTWARE\\Probe", -1), "");
  EXPECT_EQ(calls.load(), 0) << "a negative index touched the registry";
  // The hook holds a reference to the local counter, so it has to go before the test ends.
  tethra::sysroot::registry()->setFailureHook(nullptr);
  const struct {
    // Sorted by name, not in the order the keys were created. The index after the last subkey
    // gives an empty name, so a caller can count up until it meets one.
    int index;
    const char* name;
  } cases[] = {{0, "Alpha"}, {1, "beta"}, {2, "zeta"}, {3, ""}};
  for (const auto& c : cases) EXPECT_EQ(EnumKeyByIndex("SOFTWARE\\Probe", c.index), c.name) << c.index;
  EXPECT_EQ(EnumKeyByIndex("SOFTWARE\\None", 0), "");
}

TEST_F(RegistryValues, TheTitleIsWrittenOnlyUnderAnExistingKey) {
  EXPECT_FALSE(WriteProgramTitle(kBrandKey, "Hub Desk"));
  EXPECT_FALSE(value(Hive::CurrentUser, kBrandKey, "HubDeskTitle"));
  KeyId key = 0;
  // Looks one level higher as well: the refused write must not have left part of the path behind.
  EXPECT_EQ(tethra::sysroot::registry()->openKey(tethra::sysroot::hiveKey(Hive::CurrentUser),
                                                 "Software\\Tethra", key),
            RegistryResult::NotFound)
      << "a key was created";
  // Any value would do here; storing it is what creates the brand key.
  setString(Hive::CurrentUser, kBrandKey, "Language", "-1");
  EXPECT_TRUE(WriteProgramTitle(kBrandKey, "Hub Desk – 日本語"));
  // Compares type and data, so the title must be stored as REG_SZ with the characters outside
  // ASCII intact.
  EXPECT_EQ(value(Hive::CurrentUser, kBrandKey, "HubDeskTitle"), RegistryValue::string("Hub Desk – 日本語"));
}

}  // namespace

namespace {

// The program-wide objects are made once per process, so one test covers their start.
TEST_F(RegistryValues, TheProgramWideObjectsStartAndTakeTheImportedLanguage) {
  // Both files and the default UI language have to be in place before the first call of
  // GetLanguageTexts or GetSettings, because the objects take their start values from them.
  writeFile(resFolder() / "HubDesk_Setting.ini", "[HUBDESKSETTING]\r\ncompany=Tethra\r\n");
  writeFile(userFolder() / "RYLanguage.ini", "[LANGUAGE]\r\n0X0407=DE\r\n");
  // Matches the key 0X0407 written above, which leads to DE.
  win32::setUserDefaultUILanguage(0x0407);
  CLanguageFile& texts = GetLanguageTexts();
  EXPECT_EQ(texts.GetLanguage(), "DE");
  EXPECT_EQ(GetSettings().GetString("company", "HUBDESKSETTING"), "Tethra");

  setString(Hive::CurrentUser, kBrandKey, "Language", "Japanese");
  // This overload takes no objects and works on the program-wide ones, as the next two lines show
  // by asking for them again.
  EXPECT_TRUE(FistTimeSetUserLanguage("Tethra", false));
  EXPECT_EQ(GetLanguageTexts().GetLanguage(), "JA");
  EXPECT_EQ(GetSettings().GetString("CurLan", "LANGUAGE"), "JA");
}

}  // namespace
