#include "platform/win32/guid.h"

#include <cstdio>

namespace win32 {
namespace {

constexpr std::string_view kShape = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string guidToString(const GUID& guid) {
  char text[kShape.size() + 1];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1,
                guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

std::optional<GUID> guidFromString(std::string_view text) {
  if (text.size() != kShape.size()) return std::nullopt;
  // The 32 hex digits in order, checked against the shape on the way.
  uint8_t digits[32];
  size_t count = 0;
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] != 'X') {
      if (text[i] != kShape[i]) return std::nullopt;
      continue;
    }
    const int value = hexValue(text[i]);
    if (value < 0) return std::nullopt;
    digits[count++] = static_cast<uint8_t>(value);
  }
  auto number = [&](size_t first, size_t length) {
    uint32_t value = 0;
    for (size_t i = first; i < first + length; ++i) value = value << 4 | digits[i];
    return value;
  };
  GUID guid{};
  guid.Data1 = number(0, 8);
  guid.Data2 = static_cast<uint16_t>(number(8, 4));
  guid.Data3 = static_cast<uint16_t>(number(12, 4));
  for (size_t i = 0; i < 8; ++i) guid.Data4[i] = static_cast<uint8_t>(number(16 + 2 * i, 2));
  return guid;
}

}  // namespace win32
