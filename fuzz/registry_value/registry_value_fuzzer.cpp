// Byte 0 chooses what the rest is: 0 a registry fixture's text, 1 a rooted key path, otherwise value
// data whose type is byte 0 modulo 8. Value data is read back as each of the readers; a reader either
// refuses the type or stays inside the data, and text that was read back converts to the same bytes
// when written as a value again. Conversions are checked both ways on whatever the input holds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sysroot/registry_fixture.h"
#include "platform/sysroot/registry_store.h"
#include "platform/sysroot/registry_value.h"
#include "platform/sysroot/utf16.h"

namespace {

namespace sr = tethra::sysroot;

void checkValue(uint32_t type, std::span<const uint8_t> bytes) {
  sr::RegistryValue value{type, std::vector<uint8_t>(bytes.begin(), bytes.end())};
  const auto text = value.asString();
  if (text.has_value() != (type == REG_SZ || type == REG_EXPAND_SZ)) __builtin_trap();
  if (text && sr::isValidUtf8(*text) && text->find('\0') == std::string::npos) {
    // What reads back as clean text writes back as the same text.
    if (sr::RegistryValue::string(*text).asString() != text) __builtin_trap();
  }
  const auto strings = value.asMultiString();
  if (strings.has_value() != (type == REG_MULTI_SZ)) __builtin_trap();
  if (strings) {
    for (const std::string& s : *strings) {
      if (s.empty()) __builtin_trap();  // the list ends at the first empty string
    }
  }
  const auto dword = value.asDword();
  if (dword.has_value() != (type == REG_DWORD && bytes.size() == 4)) __builtin_trap();
}

void checkConversions(std::string_view text) {
  bool valid = true;
  const std::u16string wide = sr::utf8ToUtf16(text, &valid);
  if (valid != sr::isValidUtf8(text)) __builtin_trap();
  if (valid && sr::utf16ToUtf8(wide) != text) __builtin_trap();
  std::u16string units(text.size() / 2, u'\0');
  std::memcpy(units.data(), text.data(), units.size() * 2);
  bool unitsValid = true;
  const std::string narrow = sr::utf16ToUtf8(units, &unitsValid);
  if (unitsValid && sr::utf8ToUtf16(narrow) != units) __builtin_trap();
  if (!sr::isValidUtf8(narrow)) __builtin_trap();  // bad units become U+FFFD, never bad UTF-8
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (data[0]) {
    case 0: {
      std::vector<sr::RegistryEntry> entries;
      std::string error;
      if (sr::parseRegistryFixture(text, entries, &error)) {
        for (const sr::RegistryEntry& entry : entries) {
          if (entry.keyPath.empty() && entry.valueName) continue;
          if (entry.valueName) checkValue(entry.value.type, entry.value.data);
        }
      } else if (error.empty()) {
        __builtin_trap();  // a refused fixture says why
      }
      break;
    }
    case 1: {
      sr::Hive hive;
      std::string path;
      if (sr::parseRootedPath(text, hive, path) && path.size() > text.size()) __builtin_trap();
      break;
    }
    default:
      checkValue(data[0] % 8, rest);
      break;
  }
  checkConversions(text);
  return 0;
}
