#pragma once
/*
 * Registry value types and the typed value kept by the registry store.
 *
 * Promises: a value is a type code and its data laid out exactly as the platform hands it to
 * programs (strings UTF-16LE with their terminating NUL, REG_MULTI_SZ strings each terminated plus
 * one closing NUL, REG_DWORD four bytes little-endian, REG_BINARY as is), so the kernel and Win32
 * stand-ins copy data out unchanged. The factories take UTF-8 text and the readers give UTF-8 back;
 * readers are strict about the type and never read past the data.
 * Does not: check that data written in platform form matches its type (the platform does not
 * either); a malformed string reads as far as it is well formed.
 */
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Type codes, with the platform's values; shared by the kernel and the Win32 stand-ins.
constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t REG_MULTI_SZ = 7;

namespace tethra::sysroot {

struct RegistryValue {
  uint32_t type = REG_NONE;
  std::vector<uint8_t> data;

  static RegistryValue string(std::string_view utf8);
  static RegistryValue expandString(std::string_view utf8);
  static RegistryValue multiString(const std::vector<std::string>& utf8);
  static RegistryValue dword(uint32_t value);
  static RegistryValue binary(std::span<const uint8_t> bytes);

  // REG_SZ or REG_EXPAND_SZ: the text up to the first NUL (or the end of the data).
  std::optional<std::string> asString() const;
  // REG_MULTI_SZ: the strings in order, up to the first empty string (or the end of the data).
  std::optional<std::vector<std::string>> asMultiString() const;
  // REG_DWORD holding exactly four bytes.
  std::optional<uint32_t> asDword() const;

  bool operator==(const RegistryValue&) const = default;
};

}  // namespace tethra::sysroot
