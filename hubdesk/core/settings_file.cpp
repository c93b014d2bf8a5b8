#include "hubdesk/core/settings_file.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "hubdesk/core/program_state.h"
#include "platform/sysroot/utf16.h"
#include "platform/win32/file_path.h"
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

// The file's text: UTF-16LE after the bytes FF FE, else UTF-8 with or without its mark.
std::u16string decodeFile(const std::string& bytes) {
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF && static_cast<uint8_t>(bytes[1]) == 0xFE) {
    std::u16string text;
    text.reserve(bytes.size() / 2);
    for (size_t at = 2; at + 1 < bytes.size(); at += 2)
      text.push_back(
          static_cast<char16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8));
    return text;
  }
  const bool mark = bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0;
  return utf8ToUtf16(std::string_view(bytes).substr(mark ? 3 : 0));
}

std::u16string_view trimBlanks(std::u16string_view text) {
  const auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool sameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
  });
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

std::string SettingsSection::Get(const std::string& key) const {
  for (const auto& [name, value] : values) {
    if (sameName(name, key)) return value;
  }
  return {};
}

std::vector<SettingsSection> CSettingsFile::ReadSections(size_t limit) const {
  std::vector<SettingsSection> sections;
  const auto path = win32::hostPath(utf8ToUtf16(iniPath));
  if (!path) return sections;
  std::ifstream file(*path, std::ios::binary);
  if (!file) return sections;
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::u16string text = decodeFile(bytes);
  // Every section line is listed, as the section names are; the values are those of the first section
  // of that name, which is the one the reads find.
  std::vector<size_t> firstOfName;  // per listed section: the index of the first of its name
  bool collecting = false;          // in the first section of its name
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find(u'\n', at);
    if (end == std::u16string::npos) end = text.size();
    const std::u16string_view line = trimBlanks(std::u16string_view(text).substr(at, end - at));
    at = end + 1;
    if (!line.empty() && line.front() == u'[') {
      if (sections.size() == limit) break;
      const size_t close = line.find(u']');
      const std::string name =
          utf16ToUtf8(trimBlanks(line.substr(1, close == std::u16string_view::npos ? close : close - 1)));
      size_t first = sections.size();
      for (size_t i = 0; i < sections.size(); ++i) {
        if (firstOfName[i] == i && sameName(sections[i].name, name)) {
          first = i;
          break;
        }
      }
      sections.push_back({name, {}});
      firstOfName.push_back(first);
      collecting = first == sections.size() - 1;
      continue;
    }
    if (!collecting || line.empty() || line.front() == u';') continue;
    const size_t equals = line.find(u'=');
    if (equals == std::u16string_view::npos) continue;
    const std::string key = utf16ToUtf8(trimBlanks(line.substr(0, equals)));
    std::u16string_view value = trimBlanks(line.substr(equals + 1));
    if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    value = value.substr(0, kValueBuffer - 1);
    auto& values = sections.back().values;
    const bool known = std::any_of(values.begin(), values.end(),
                                   [&](const auto& entry) { return sameName(entry.first, key); });
    if (!known) values.emplace_back(key, unescapeLineBreaks(utf16ToUtf8(value)));
  }
  for (size_t i = 0; i < sections.size(); ++i) {
    if (firstOfName[i] != i) sections[i].values = sections[firstOfName[i]].values;
  }
  return sections;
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
