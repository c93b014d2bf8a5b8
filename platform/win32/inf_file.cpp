#include "platform/win32/inf_file.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>

#include "platform/win32/file_access.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/win32_error.h"

namespace win32 {
namespace {

constexpr size_t kMaxInfFileSize = 4 * 1024 * 1024;

bool equalNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// One raw field: its text with quotes resolved, and whether any part was quoted (quoted text keeps its
// blanks and is not cut at '=').
struct RawField {
  std::string text;
  bool quoted = false;
};

// Splits one line into fields at commas outside quotes, up to a comment; the text before the first
// unquoted '=' (when no comma came before it) is the line's key.
void splitLine(std::string_view line, std::vector<RawField>& fields, std::optional<std::string>& key) {
  RawField current;
  std::string pending;  // unquoted text not yet trimmed
  bool inQuotes = false;
  const auto flushPending = [&](bool trimEnds) {
    current.text += trimEnds ? trim(pending) : pending;
    pending.clear();
  };
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (inQuotes) {
      if (c == '"') {
        if (i + 1 < line.size() && line[i + 1] == '"') {
          current.text += '"';
          ++i;
        } else {
          inQuotes = false;
        }
      } else {
        current.text += c;
      }
      continue;
    }
    if (c == ';') break;
    if (c == '"') {
      // Blanks before the quote belong to the field's leading blanks only when nothing came before.
      current.text += current.text.empty() ? trim(pending) : pending;
      pending.clear();
      current.quoted = true;
      inQuotes = true;
    } else if (c == '=' && !key && fields.empty()) {
      flushPending(true);
      key = trim(current.text);
      current = RawField{};
    } else if (c == ',') {
      flushPending(true);
      fields.push_back(std::move(current));
      current = RawField{};
    } else {
      pending += c;
    }
  }
  flushPending(true);
  fields.push_back(std::move(current));
}

std::string substitute(std::string_view text, const std::map<std::string, std::string>& strings) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    const size_t end = text.find('%', i + 1);
    if (end == std::string_view::npos) {
      out += text.substr(i);
      break;
    }
    const std::string_view name = text.substr(i + 1, end - i - 1);
    if (name.empty()) {
      out += '%';
    } else {
      std::string lower(name);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const auto found = strings.find(lower);
      out += found != strings.end() ? found->second : std::string(text.substr(i, end - i + 1));
    }
    i = end;
  }
  return out;
}

struct RawLine {
  std::optional<std::string> key;
  std::vector<RawField> fields;
};

class InfObject final : public Object {
 public:
  explicit InfObject(InfDocument document) : document(std::move(document)) {}
  bool closableByCloseHandle() const override { return false; }
  const InfDocument document;
};

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

std::optional<std::string> readInf(const char* fileName, DWORD& error) {
  const std::optional<std::filesystem::path> path = resolvePath(fileName);
  if (!path) {
    error = ERROR_PATH_NOT_FOUND;
    return std::nullopt;
  }
  std::error_code code;
  const auto size = std::filesystem::file_size(*path, code);
  if (code || !std::filesystem::is_regular_file(*path, code)) {
    error = ERROR_FILE_NOT_FOUND;
    return std::nullopt;
  }
  if (size > kMaxInfFileSize) {
    error = ERROR_NOT_ENOUGH_MEMORY;
    return std::nullopt;
  }
  std::ifstream in(*path, std::ios::binary);
  std::string text(static_cast<size_t>(size), '\0');
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) {
    error = ERROR_FILE_NOT_FOUND;
    return std::nullopt;
  }
  return text;
}

bool copyOut(const std::string& text, char* buffer, DWORD bufferSize, DWORD* requiredSize) {
  const size_t needed = text.size() + 1;
  if (requiredSize != nullptr) *requiredSize = static_cast<DWORD>(needed);
  if (buffer == nullptr && bufferSize == 0) return true;
  if (buffer == nullptr || bufferSize < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = '\0';
  return true;
}

}  // namespace

std::optional<size_t> InfDocument::findSection(std::string_view name) const {
  for (size_t i = 0; i < sectionNames.size(); ++i) {
    if (equalNoCase(sectionNames[i], name)) return i;
  }
  return std::nullopt;
}

std::optional<std::string> InfDocument::value(std::string_view section, std::string_view key) const {
  const auto index = findSection(section);
  if (!index) return std::nullopt;
  for (const InfLine& line : sections[*index]) {
    if (line.key && equalNoCase(*line.key, key)) {
      return line.fields.empty() ? std::string() : line.fields.front();
    }
  }
  return std::nullopt;
}

InfDocument parseInf(std::string_view text) {
  std::vector<std::string> names;
  std::vector<std::vector<RawLine>> raw;
  std::optional<size_t> current;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = text.size();
    const std::string line = trim(text.substr(at, end - at));
    at = end + 1;
    if (end < text.size() && text[end] == '\r' && at < text.size() && text[at] == '\n') ++at;
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      if (close == std::string::npos) {
        current.reset();
        continue;
      }
      const std::string name = trim(std::string_view(line).substr(1, close - 1));
      current.reset();
      for (size_t i = 0; i < names.size(); ++i) {
        if (equalNoCase(names[i], name)) current = i;
      }
      if (!current) {
        names.push_back(name);
        raw.emplace_back();
        current = names.size() - 1;
      }
      continue;
    }
    if (!current) continue;  // lines before the first section belong to none
    RawLine parsed;
    splitLine(line, parsed.fields, parsed.key);
    raw[*current].push_back(std::move(parsed));
    if (end >= text.size()) break;
  }

  // [Strings] first, so every other line can use its names.
  std::map<std::string, std::string> strings;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!equalNoCase(names[i], "Strings")) continue;
    for (const RawLine& line : raw[i]) {
      if (!line.key || line.fields.empty()) continue;
      std::string lower = *line.key;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      strings.emplace(lower, line.fields.front().text);
    }
  }

  InfDocument document;
  document.sectionNames = names;
  for (size_t i = 0; i < names.size(); ++i) {
    const bool isStrings = equalNoCase(names[i], "Strings");
    std::vector<InfLine> lines;
    for (const RawLine& line : raw[i]) {
      InfLine out;
      if (line.key) out.key = isStrings ? *line.key : substitute(*line.key, strings);
      for (const RawField& field : line.fields) {
        out.fields.push_back(isStrings ? field.text : substitute(field.text, strings));
      }
      // A line of one empty field is a line without fields ("Key =").
      if (out.fields.size() == 1 && out.fields.front().empty() && !line.fields.front().quoted) out.fields.clear();
      lines.push_back(std::move(out));
    }
    document.sections.push_back(std::move(lines));
  }
  return document;
}

}  // namespace win32

HINF SetupOpenInfFileA(const char* fileName, const char* /*infClass*/, DWORD infStyle, UINT* errorLine) {
  if (errorLine != nullptr) *errorLine = 0;
  if (fileName == nullptr || (infStyle & INF_STYLE_WIN4) == 0) {
    SetLastError(fileName == nullptr ? ERROR_INVALID_PARAMETER : ERROR_WRONG_INF_STYLE);
    return INVALID_HANDLE_VALUE;
  }
  DWORD error = ERROR_SUCCESS;
  const std::optional<std::string> text = win32::readInf(fileName, error);
  if (!text) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  win32::InfDocument document = win32::parseInf(*text);
  const std::optional<std::string> signature = document.value("Version", "Signature");
  if (!signature || !(win32::equalNoCase(*signature, "$Windows NT$") || win32::equalNoCase(*signature, "$Chicago$"))) {
    SetLastError(ERROR_WRONG_INF_STYLE);
    return INVALID_HANDLE_VALUE;
  }
  return win32::insertObject(std::make_shared<win32::InfObject>(std::move(document)));
}

void SetupCloseInfFile(HINF inf) {
  win32::removeObject(inf, [](const win32::Object& o) { return dynamic_cast<const win32::InfObject*>(&o) != nullptr; });
}

BOOL SetupFindFirstLineA(HINF inf, const char* section, const char* key, INFCONTEXT* context) {
  const auto object = win32::referenceObject<win32::InfObject>(inf);
  if (!object) return win32::fail(ERROR_INVALID_HANDLE);
  if (section == nullptr || context == nullptr) return win32::fail(ERROR_INVALID_PARAMETER);
  const auto index = object->document.findSection(section);
  if (!index) return win32::fail(ERROR_SECTION_NOT_FOUND);
  const auto& lines = object->document.sections[*index];
  for (size_t i = 0; i < lines.size(); ++i) {
    if (key == nullptr || (lines[i].key && win32::equalNoCase(*lines[i].key, key))) {
      *context = INFCONTEXT{inf, inf, static_cast<UINT>(*index), static_cast<UINT>(i)};
      return TRUE;
    }
  }
  return win32::fail(ERROR_LINE_NOT_FOUND);
}

BOOL SetupGetStringFieldA(INFCONTEXT* context, DWORD fieldIndex, char* buffer, DWORD bufferSize,
                          DWORD* requiredSize) {
  if (context == nullptr) return win32::fail(ERROR_INVALID_PARAMETER);
  const auto object = win32::referenceObject<win32::InfObject>(context->Inf);
  if (!object) return win32::fail(ERROR_INVALID_HANDLE);
  const auto& sections = object->document.sections;
  if (context->Section >= sections.size() || context->Line >= sections[context->Section].size())
    return win32::fail(ERROR_INVALID_PARAMETER);
  const win32::InfLine& line = sections[context->Section][context->Line];
  const std::string* field = nullptr;
  if (fieldIndex == 0) {
    if (line.key) field = &*line.key;
  } else if (fieldIndex <= line.fields.size()) {
    field = &line.fields[fieldIndex - 1];
  }
  if (field == nullptr) return win32::fail(ERROR_INVALID_PARAMETER);
  return win32::copyOut(*field, buffer, bufferSize, requiredSize) ? TRUE : FALSE;
}

BOOL SetupDiGetINFClassA(const char* infName, GUID* classGuid, char* className, DWORD classNameSize,
                         DWORD* requiredSize) {
  if (infName == nullptr || classGuid == nullptr) return win32::fail(ERROR_INVALID_PARAMETER);
  DWORD error = ERROR_SUCCESS;
  const std::optional<std::string> text = win32::readInf(infName, error);
  if (!text) return win32::fail(error);
  const win32::InfDocument document = win32::parseInf(*text);
  const auto name = document.value("Version", "Class");
  const auto guidText = document.value("Version", "ClassGUID");
  const auto guid = guidText ? win32::guidFromString(*guidText) : std::nullopt;
  if (!name || name->empty() || !guid) return win32::fail(ERROR_INVALID_CLASS);
  if (!win32::copyOut(*name, className, classNameSize, requiredSize)) return FALSE;
  *classGuid = *guid;
  return TRUE;
}
