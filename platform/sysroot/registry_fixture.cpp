#include "platform/sysroot/registry_fixture.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/sysroot/utf16.h"

namespace tethra::sysroot {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string_view unquote(std::string_view s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parseDword(std::string_view text, uint32_t& out) {
  uint64_t value = 0;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (hex) text.remove_prefix(2);
  if (text.empty()) return false;
  for (char c : text) {
    const int digit = hex ? hexDigit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (digit < 0) return false;
    value = value * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
    if (value > 0xFFFFFFFFull) return false;
  }
  out = static_cast<uint32_t>(value);
  return true;
}

bool parseBinary(std::string_view text, std::vector<uint8_t>& out) {
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t' || text[i] == ',') {
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return false;
    const int high = hexDigit(text[i]);
    const int low = hexDigit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<uint8_t>(high * 16 + low));
    i += 2;
  }
  return true;
}

bool parseValue(std::string_view type, std::string_view data, RegistryValue& value, std::string& why) {
  if (type == "REG_SZ" || type == "REG_EXPAND_SZ") {
    const std::string_view text = unquote(data);
    value = type == "REG_SZ" ? RegistryValue::string(text) : RegistryValue::expandString(text);
    return true;
  }
  if (type == "REG_MULTI_SZ") {
    std::vector<std::string> strings;
    const std::string_view list = unquote(data);
    size_t start = 0;
    while (!list.empty() && start <= list.size()) {
      const size_t end = std::min(list.find(';', start), list.size());
      if (end == start) {
        why = "empty string inside a REG_MULTI_SZ list";
        return false;
      }
      strings.emplace_back(list.substr(start, end - start));
      start = end + 1;
    }
    value = RegistryValue::multiString(strings);
    return true;
  }
  if (type == "REG_DWORD") {
    uint32_t number = 0;
    if (!parseDword(data, number)) {
      why = "REG_DWORD needs a decimal or 0x-hexadecimal number up to 0xFFFFFFFF";
      return false;
    }
    value = RegistryValue::dword(number);
    return true;
  }
  if (type == "REG_BINARY") {
    std::vector<uint8_t> bytes;
    if (!parseBinary(data, bytes)) {
      why = "REG_BINARY needs two-digit hexadecimal bytes";
      return false;
    }
    value = RegistryValue::binary(bytes);
    return true;
  }
  why = "unknown type '" + std::string(type) + "'";
  return false;
}

bool parseLine(std::string_view line, RegistryEntry& entry, std::string& why) {
  std::string_view fields[3];
  size_t count = 0;
  std::string_view rest = line;
  while (count < 3) {
    const size_t bar = rest.find('|');
    if (bar == std::string_view::npos) break;
    fields[count++] = trim(rest.substr(0, bar));
    rest = rest.substr(bar + 1);
  }
  const std::string_view data = trim(rest);
  const std::string_view path = count == 0 ? data : fields[0];
  if (count != 0 && count != 3) {
    why = "expected 'key | name | type | data' or a key alone";
    return false;
  }
  if (!parseRootedPath(path, entry.hive, entry.keyPath)) {
    why = "key path must start with HKLM or HKCU";
    return false;
  }
  if (count == 0) {
    entry.valueName.reset();
    return true;
  }
  entry.valueName = std::string(fields[1]);
  return parseValue(fields[2], data, entry.value, why);
}

}  // namespace

bool parseRegistryFixture(std::string_view text, std::vector<RegistryEntry>& entries, std::string* error) {
  std::vector<RegistryEntry> parsed;
  size_t lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    const size_t newline = text.find('\n');
    const std::string_view line = trim(text.substr(0, newline));
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (line.empty() || line.front() == '#') continue;
    std::string why;
    RegistryEntry entry;
    if (!isValidUtf8(line)) {
      why = "not valid UTF-8";
    } else if (parseLine(line, entry, why)) {
      parsed.push_back(std::move(entry));
      continue;
    }
    if (error) *error = "line " + std::to_string(lineNumber) + ": " + why;
    return false;
  }
  entries = std::move(parsed);
  return true;
}

RegistryResult loadRegistryFixture(RegistryStore& store, std::string_view text, std::string* error) {
  std::vector<RegistryEntry> entries;
  if (!parseRegistryFixture(text, entries, error)) return RegistryResult::InvalidArgument;
  const RegistryResult result = store.setValues(entries);
  if (result != RegistryResult::Ok && error)
    *error = std::string("the store refused the fixture: ") + toString(result) +
             (result == RegistryResult::StoreFailure ? " (" + store.lastError() + ")" : std::string());
  return result;
}

RegistryResult loadRegistryFixtureFile(RegistryStore& store, const std::filesystem::path& file,
                                       std::string* error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot read " + file.string();
    return RegistryResult::InvalidArgument;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return loadRegistryFixture(store, text.str(), error);
}

}  // namespace tethra::sysroot
