#include "platform/sysroot/registry_value.h"

#include "platform/sysroot/utf16.h"

namespace tethra::sysroot {
namespace {

void appendUtf16(std::vector<uint8_t>& out, std::string_view utf8) {
  for (char16_t unit : utf8ToUtf16(utf8)) {
    out.push_back(static_cast<uint8_t>(unit & 0xFF));
    out.push_back(static_cast<uint8_t>(unit >> 8));
  }
  out.push_back(0);
  out.push_back(0);
}

// Reads UTF-16LE units from `pos` up to a NUL unit or the end; a stray last odd byte is ignored.
std::u16string readUnits(const std::vector<uint8_t>& data, size_t& pos, bool& sawTerminator) {
  std::u16string units;
  sawTerminator = false;
  while (pos + 1 < data.size()) {
    const auto unit = static_cast<char16_t>(data[pos] | (data[pos + 1] << 8));
    pos += 2;
    if (unit == 0) {
      sawTerminator = true;
      break;
    }
    units.push_back(unit);
  }
  return units;
}

RegistryValue stringOfType(uint32_t type, std::string_view utf8) {
  RegistryValue value;
  value.type = type;
  appendUtf16(value.data, utf8);
  return value;
}

}  // namespace

RegistryValue RegistryValue::string(std::string_view utf8) {
  return stringOfType(REG_SZ, utf8);
}

RegistryValue RegistryValue::expandString(std::string_view utf8) {
  return stringOfType(REG_EXPAND_SZ, utf8);
}

RegistryValue RegistryValue::multiString(const std::vector<std::string>& utf8) {
  RegistryValue value;
  value.type = REG_MULTI_SZ;
  for (const auto& s : utf8) appendUtf16(value.data, s);
  value.data.push_back(0);
  value.data.push_back(0);
  return value;
}

RegistryValue RegistryValue::dword(uint32_t v) {
  RegistryValue value;
  value.type = REG_DWORD;
  value.data = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                static_cast<uint8_t>(v >> 24)};
  return value;
}

RegistryValue RegistryValue::binary(std::span<const uint8_t> bytes) {
  RegistryValue value;
  value.type = REG_BINARY;
  value.data.assign(bytes.begin(), bytes.end());
  return value;
}

std::optional<std::string> RegistryValue::asString() const {
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
  size_t pos = 0;
  bool terminated = false;
  return utf16ToUtf8(readUnits(data, pos, terminated));
}

std::optional<std::vector<std::string>> RegistryValue::asMultiString() const {
  if (type != REG_MULTI_SZ) return std::nullopt;
  std::vector<std::string> strings;
  size_t pos = 0;
  while (pos + 1 < data.size()) {
    bool terminated = false;
    const std::u16string units = readUnits(data, pos, terminated);
    if (units.empty()) break;
    strings.push_back(utf16ToUtf8(units));
  }
  return strings;
}

std::optional<uint32_t> RegistryValue::asDword() const {
  if (type != REG_DWORD || data.size() != 4) return std::nullopt;
  return static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
         (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24);
}

}  // namespace tethra::sysroot
