/*
 * Reads typed values under HKEY_LOCAL_MACHINE and reads and writes a few under HKEY_CURRENT_USER;
 * each call opens its own key and closes it on return. The value readers share one path: OpenKey,
 * then query for the raw bytes within the caller's limit, then a type check, then units, strings
 * or firstString to turn text into UTF-8. The language import takes the same path and then hands
 * the code to the settings and the texts.
 */
#include "hubdesk/core/registry_values.h"

#include <cstring>
#include <utility>

#include "hubdesk/core/debug_log.h"
#include "hubdesk/core/settings_file.h"
#include "platform/sysroot/utf16.h"
#include "platform/win32/registry.h"

namespace {

using tethra::sysroot::utf16ToUtf8;
using tethra::sysroot::utf8ToUtf16;

constexpr DWORD kReadStringBytes = 520;
constexpr DWORD kReadSzBytes = 256;
constexpr DWORD kReadMultiSzBytes = 1024;
constexpr DWORD kLanguageBytes = 130 * sizeof(WCHAR);  // 129 characters and the terminator
constexpr DWORD kSubkeyNameLength = 256;

// An open key, closed when it goes.
class OpenKey {
 public:
  OpenKey(HKEY root, const std::string& path, REGSAM access)
      : opened_(RegOpenKeyExW(root, utf8ToUtf16(path).c_str(), 0, access, &key_) == ERROR_SUCCESS) {}
  ~OpenKey() {
    if (opened_) RegCloseKey(key_);
  }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;

  explicit operator bool() const { return opened_; }
  HKEY get() const { return key_; }

 private:
  // Must stay declared before opened_: members are initialised in this order, and the other way
  // round the null here would overwrite the handle RegOpenKeyExW has just stored.
  HKEY key_ = nullptr;
  bool opened_;
};

// The value's type and bytes when it fits into `limit` bytes. A larger value fails here and one of
// another type is refused by each reader: both count as unreadable, so no reader takes bytes it did
// not get or reads a number as text.
bool query(const OpenKey& key, const std::string& valueName, DWORD limit, DWORD& type,
           std::vector<BYTE>& data) {
  data.assign(limit, 0);
  // Goes in as the room available and comes back as the bytes stored; too little room gives
  // ERROR_MORE_DATA, which counts as failure.
  DWORD size = limit;
  if (RegQueryValueExW(key.get(), utf8ToUtf16(valueName).c_str(), nullptr, &type, data.data(), &size) !=
      ERROR_SUCCESS)
    return false;
  data.resize(size);
  return true;
}

// The UTF-16 units of the data: a last odd byte is no character.
std::u16string units(const std::vector<BYTE>& data) {
  std::u16string text(data.size() / 2, u'\0');
  std::memcpy(text.data(), data.data(), text.size() * sizeof(char16_t));
  return text;
}

// The strings of string data, each up to its terminator or the end of the data, up to the first empty.
std::vector<std::string> strings(const std::vector<BYTE>& data) {
  const std::u16string text = units(data);
  std::vector<std::string> list;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(u'\0', at);
    if (end == std::u16string::npos) end = text.size();
    // Two terminators in a row end the list: the units A 0 B 0 0 give "A" and "B", and the loop
    // stops at the fifth unit.
    if (end == at) break;
    list.push_back(utf16ToUtf8(std::u16string_view(text).substr(at, end - at)));
    at = end + 1;
  }
  return list;
}

// Without a terminator find gives npos and substr takes the whole text, so unterminated data is
// read to its end and no further.
std::string firstString(const std::vector<BYTE>& data) {
  const std::u16string text = units(data);
  return utf16ToUtf8(std::u16string_view(text).substr(0, text.find(u'\0')));
}

bool isText(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ;
}

// REG_SZ data is stored with its terminator and sized in bytes: "-1" is written as (2 + 1) * 2 = 6
// bytes.
bool setString(HKEY key, const char16_t* valueName, const std::string& text) {
  const std::u16string wide = utf8ToUtf16(text);
  return RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                        static_cast<DWORD>((wide.size() + 1) * sizeof(WCHAR))) == ERROR_SUCCESS;
}

}  // namespace

std::string BrandKeyPath(const std::string& brand, bool mfpMode) {
  if (brand == "Pellarin" && mfpMode) return "Software\\" + brand + "\\MFP Server Hub Desk";
  return "Software\\" + brand + "\\RUZ Uvuvar Udezav";
}

std::string LanguageCodeFromName(const std::string& languageName) {
  // The match is exact, so both word orders of the Chinese names need their own row.
  static const std::pair<const char*, const char*> kNames[] = {
      {"Traditional Chinese", "TC"},
      {"Chinese Traditional", "TC"},
      {"Simplified Chinese", "SC"},
      {"Chinese Simplified", "SC"},
      {"German", "DE"},
      {"Japanese", "JA"},
      {"Russian", "RU"},
  };
  for (const auto& [name, code] : kNames)
    if (languageName == name) return code;
  return "EN";
}

void ReadString(const std::string& keyPath, const std::string& valueName, std::string& value) {
  const OpenKey key(HKEY_LOCAL_MACHINE, keyPath, KEY_QUERY_VALUE);
  if (!key) {
    DebugLog("OpenKey Fail in ReadString 2 : %s - %s\n", keyPath.c_str(), valueName.c_str());
    return;
  }
  DWORD type = 0;
  std::vector<BYTE> data;
  if (!query(key, valueName, kReadStringBytes, type, data)) return;
  // A number passes query when it fits, so the type decides here: other types leave `value` as it
  // was, while an empty string list clears it.
  if (isText(type)) {
    value = firstString(data);
  } else if (type == REG_MULTI_SZ) {
    const std::vector<std::string> list = strings(data);
    value = list.empty() ? std::string() : list.front();
  }
}

uint32_t ReadRegKey(const std::string& keyPath, const std::string& valueName) {
  const OpenKey key(HKEY_LOCAL_MACHINE, keyPath, KEY_QUERY_VALUE);
  if (!key) {
    DebugLog("ReadRegKey() : RegOpenKeyEx Fail : keyPath-key (%s-%s)", keyPath.c_str(), valueName.c_str());
    return 0;
  }
  DWORD type = 0;
  std::vector<BYTE> data;
  // The limit of 4 bytes makes a REG_QWORD fail in query; the size test refuses a REG_DWORD stored
  // with fewer bytes, which the line below would read past the end.
  if (!query(key, valueName, sizeof(uint32_t), type, data) || type != REG_DWORD ||
      data.size() != sizeof(uint32_t))
    return 0;
  // Lowest byte first: 78 56 34 12 gives 0x12345678. The top byte is made unsigned before the
  // shift, since 0x80 << 24 does not fit an int.
  return static_cast<uint32_t>(data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24);
}

std::string ReadRegKeySZ(const std::string& keyPath, const std::string& valueName) {
  const OpenKey key(HKEY_LOCAL_MACHINE, keyPath, KEY_QUERY_VALUE);
  if (!key) {
    DebugLog("ReadRegKeySZ() : RegOpenKeyEx Fail : keyPath-key (%s-%s)", keyPath.c_str(), valueName.c_str());
    return {};
  }
  DWORD type = 0;
  std::vector<BYTE> data;
  if (!query(key, valueName, kReadSzBytes, type, data) || !isText(type)) return {};
  return firstString(data);
}

void ReadRegKeyMULTISZ(const std::string& keyPath, const std::string& valueName,
                       std::vector<std::string>& list) {
  // Emptied before the key is opened, so a failure never leaves strings of an earlier call.
  list.clear();
  const OpenKey key(HKEY_LOCAL_MACHINE, keyPath, KEY_QUERY_VALUE);
  if (!key) {
    DebugLog("ReadRegKeyMULTISZ() : RegOpenKeyEx Fail : keyPath-key (%s-%s)", keyPath.c_str(),
             valueName.c_str());
    return;
  }
  DWORD type = 0;
  std::vector<BYTE> data;
  if (!query(key, valueName, kReadMultiSzBytes, type, data) || type != REG_MULTI_SZ) return;
  list = strings(data);
}

std::string EnumKeyByIndex(const std::string& keyPath, int index) {
  if (index < 0) return {};
  const OpenKey key(HKEY_LOCAL_MACHINE, keyPath, KEY_READ);
  if (!key) return {};
  WCHAR name[kSubkeyNameLength + 1] = {};
  // Counts the terminator on the way in but not on the way out, so afterwards it is the exact
  // length of the name.
  DWORD length = kSubkeyNameLength + 1;
  if (RegEnumKeyExW(key.get(), static_cast<DWORD>(index), name, &length, nullptr, nullptr, nullptr,
                    nullptr) != ERROR_SUCCESS)
    return {};
  return utf16ToUtf8(std::u16string_view(name, length));
}

bool WriteProgramTitle(const std::string& keyPath, const std::string& title) {
  const OpenKey key(HKEY_CURRENT_USER, keyPath, KEY_ALL_ACCESS | KEY_WOW64_64KEY);
  return key && setString(key.get(), u"HubDeskTitle", title);
}

bool FistTimeSetUserLanguage(const std::string& brand, bool mfpMode, const CSettingsFile& settings,
                             CLanguageFile& texts) {
  const OpenKey key(HKEY_CURRENT_USER, BrandKeyPath(brand, mfpMode), KEY_ALL_ACCESS | KEY_WOW64_64KEY);
  if (!key) return false;
  DWORD type = 0;
  std::vector<BYTE> data;
  if (!query(key, "Language", kLanguageBytes, type, data) || !isText(type)) return false;
  const std::string language = firstString(data);
  DebugLog("FistTimeSetUserLanguage::RegQueryValueExW OK.\n");
  DebugLog("%s\n", language.c_str());
  // "-1" marks an import already done: the settings and texts are then left alone, and the call
  // still returns true.
  if (language != "-1") {
    const std::string code = LanguageCodeFromName(language);
    settings.WriteString("CurLan", "LANGUAGE", code);
    texts.SetLanguage(code);
  }
  // Written last, so that a stop before this point leaves the language name in place for the next
  // call.
  setString(key.get(), u"Language", "-1");
  return true;
}

bool FistTimeSetUserLanguage(const std::string& brand, bool mfpMode) {
  return FistTimeSetUserLanguage(brand, mfpMode, GetSettings(), GetLanguageTexts());
}
