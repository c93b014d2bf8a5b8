#include "hubdesk/core/settings_file.h"

#include <cstdio>
#include <vector>

#include "hubdesk/core/program_state.h"
#include "platform/sysroot/utf16.h"
#include "platform/win32/file_system.h"
#include "platform/win32/profile.h"
#include "platform/win32/system_info.h"

namespace {

using tethra::sysroot::utf16ToUtf8;
using tethra::sysroot::utf8ToUtf16;

constexpr DWORD kValueBuffer = 260;

std::string appDataFolder() {
  WCHAR path[MAX_PATH] = {};
  if (SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK) return {};
  return utf16ToUtf8(path);
}

std::string dataFolder() {
  return appDataFolder() + (g_bMfpMode ? "\\MFP" : "\\UDS");
}

std::string readValue(const std::string& file, const std::string& section, const std::string& key) {
  WCHAR buffer[kValueBuffer] = {};
  const DWORD length = GetPrivateProfileStringW(utf8ToUtf16(section).c_str(), utf8ToUtf16(key).c_str(), u"",
                                                buffer, kValueBuffer, utf8ToUtf16(file).c_str());
  return utf16ToUtf8(std::u16string_view(buffer, length));
}

void writeValue(const std::string& file, const std::string& section, const std::string& key,
                const std::string& value) {
  WritePrivateProfileStringW(utf8ToUtf16(section).c_str(), utf8ToUtf16(key).c_str(),
                             utf8ToUtf16(value).c_str(), utf8ToUtf16(file).c_str());
}

// Texts write a line break as the two characters backslash and n.
std::string unescapeLineBreaks(std::string text) {
  for (size_t at = text.find("\\n"); at != std::string::npos; at = text.find("\\n", at + 1))
    text.replace(at, 2, "\n");
  return text;
}

}  // namespace

CSettingsFile::CSettingsFile() {
  WCHAR program[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, program, MAX_PATH);
  const std::string path = utf16ToUtf8(program);
  const size_t slash = path.rfind('\\');
  resDir = (slash == std::string::npos ? std::string() : path.substr(0, slash)) + "\\res\\";
  dataDir = dataFolder();
}

void CSettingsFile::Init(const std::string& baseName) {
  name = baseName;
  dataDir = dataFolder();
  iniPath = dataDir + "\\" + name + ".ini";
  // A failed creation or copy leaves the user copy absent: reads give empty values and the first write
  // creates the file.
  CreateDirectoryW(utf8ToUtf16(dataDir).c_str(), nullptr);
  CopyFileW(utf8ToUtf16(resDir + name + ".ini").c_str(), utf8ToUtf16(iniPath).c_str(), TRUE);
}

std::string CSettingsFile::GetString(const std::string& key, const std::string& section,
                                     bool fromResource) const {
  return unescapeLineBreaks(readValue(fromResource ? resDir + name + ".ini" : iniPath, section, key));
}

void CSettingsFile::WriteString(const std::string& key, const std::string& section,
                                const std::string& value) const {
  writeValue(iniPath, section, key, value);
}

std::string CSettingsFile::GetSectionName(int index) const {
  if (index <= 0) return {};
  // The list grows until it fits: a fixed buffer would silently lose the sections beyond it (printers
  // bound later would never be loaded).
  std::vector<WCHAR> buffer(kValueBuffer);
  DWORD length = 0;
  for (;;) {
    length = GetPrivateProfileSectionNamesW(buffer.data(), static_cast<DWORD>(buffer.size()),
                                            utf8ToUtf16(iniPath).c_str());
    if (length + 2 < buffer.size()) break;
    buffer.resize(buffer.size() * 2);
  }
  size_t at = 0;
  for (int position = 0; at < length; ++position) {
    const std::u16string_view section(buffer.data() + at);
    if (position == index) return utf16ToUtf8(section);
    at += section.size() + 1;
  }
  return {};
}

void CSettingsFile::WriteAutoConnectPrinter(const std::string& section, const std::string& connectType,
                                            const std::string& disconnectTime, const std::string& ip,
                                            const std::string& product, const std::string& printerDriver,
                                            const std::string& serverMac) const {
  if (name.empty()) return;
  WriteString("ConnectType", section, connectType);
  WriteString("DisconnectTime", section, disconnectTime);
  WriteString("IP", section, ip);
  WriteString("ServerMac", section, serverMac);
  WriteString("Product", section, product);
  WriteString("PrinterDriver", section, printerDriver);
}

void CLanguageFile::SetBaseName(const std::string& baseName) {
  name = baseName;
  UpdatePath();
}

void CLanguageFile::SetLanguage(const std::string& code) {
  language = code;
  UpdatePath();
}

void CLanguageFile::UpdatePath() {
  iniPath = resDir + name + "_" + language + ".ini";
}

void CLanguageFile::SelectLanguage() {
  const std::string userCopy = dataFolder() + "\\" + kSettingsName + ".ini";
  language = readValue(userCopy, "LANGUAGE", "CurLan");
  if (language.empty()) {
    char key[16];
    std::snprintf(key, sizeof key, "0X%04x", static_cast<unsigned>(GetUserDefaultUILanguage()));
    const std::string lookedUp = readValue(dataFolder() + "\\RYLanguage.ini", "LANGUAGE", key);
    // The user copy is made before CurLan goes into it, so a first start never leaves a user copy that
    // holds nothing but CurLan (and misses every setting of the program copy).
    GetSettings().Init(kSettingsName);
    writeValue(userCopy, "LANGUAGE", "CurLan", lookedUp);
    language = lookedUp;
  }
  // A code that is not among the offered languages is used as it is, and the offered list changes no
  // code (its case included), so it is not read here.
  if (language.empty()) language = "EN";
  UpdatePath();
}

CSettingsFile& GetSettings() {
  static CSettingsFile settings;
  return settings;
}

CLanguageFile& GetLanguageTexts() {
  static CLanguageFile texts = [] {
    CLanguageFile made;
    made.SelectLanguage();
    return made;
  }();
  return texts;
}
