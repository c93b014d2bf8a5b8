/*
 * Turns settings text into typed values: a whole number, a UDP port and a GUID. Number parsing is
 * lenient and feeds the port lookup, which replaces an unusable result with the default. GUID
 * parsing is strict and gives nothing at the first mismatch. No state is kept between calls.
 */
#include "hubdesk/core/settings_values.h"

#include <climits>
#include <cstring>
#include <string>

#include "hubdesk/core/settings_file.h"

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int SettingNumber(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && isBlank(text[at])) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  long long value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    value = value * 10 + (text[at] - '0');
    // Held at one past INT_MAX, so a long run of digits cannot overflow, yet "-2147483648" still
    // comes out exact; the positive case is cut after the loop.
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  return static_cast<int>(value);
}

uint16_t GetDiscoveryPort(const CSettingsFile& settings) {
  const int port = SettingNumber(settings.GetString("port", "HUBDESKSETTING", true));
  // Cut to 16 bits, a number outside the port range would name some unrelated port.
  return port > 0 && port <= 0xFFFF ? static_cast<uint16_t>(port) : kDefaultDiscoveryPort;
}

std::optional<GUID> ParseMasterBusGuid(std::string_view text) {
  uint8_t bytes[16];
  size_t at = 0;
  for (size_t i = 0; i < sizeof bytes; ++i) {
    while (at < text.size() && isBlank(text[at])) ++at;
    // The length test comes first and keeps both digit reads in range. A single digit, as in "1,",
    // fails because the comma is no hexadecimal digit.
    if (at + 2 > text.size() || hexDigit(text[at]) < 0 || hexDigit(text[at + 1]) < 0) return std::nullopt;
    bytes[i] = static_cast<uint8_t>(hexDigit(text[at]) << 4 | hexDigit(text[at + 1]));
    at += 2;
    while (at < text.size() && isBlank(text[at])) ++at;
    const bool last = i + 1 == sizeof bytes;
    if (at < text.size() && text[at] == ',') {
      ++at;
    } else if (!last) {
      return std::nullopt;
    }
  }
  while (at < text.size() && isBlank(text[at])) ++at;
  if (at != text.size()) return std::nullopt;
  GUID guid;
  std::memcpy(&guid, bytes, sizeof guid);  // the platform's GUID layout is little-endian in memory
  return guid;
}
