/*
 * Gives callers with 8-bit strings access to the registry and implements the shell's key helpers
 * on the registry store. The two Reg calls convert their strings and forward to the wide forms,
 * while the SH calls that touch keys go to the store directly and translate its results with
 * registryErrorOf. SHRegCreateUSKeyA puts the key's id behind a handle that SHRegCloseUSKey takes
 * back; SHRegSetUSValueA needs no such handle, as it finds its key by path.
 */
#include "platform/win32/shell_registry.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/sysroot/sysroot.h"
#include "platform/sysroot/utf16.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/registry.h"

namespace {

using tethra::sysroot::Hive;
using tethra::sysroot::KeyId;
using tethra::sysroot::RegistryResult;
using tethra::sysroot::RegistryValue;

// Its own type lets SHRegCloseUSKey tell these handles from other kinds by a dynamic_cast.
class UsKeyObject final : public win32::Object {
 public:
  explicit UsKeyObject(KeyId id) : id(id) {}
  bool closableByCloseHandle() const override { return false; }
  const KeyId id;
};

bool machinePart(DWORD flags) {
  return (flags & (SHREGSET_HKLM | SHREGSET_FORCE_HKLM)) != 0;
}

// A predefined key's path below its hive, for SHDeleteKeyA.
bool hiveOf(HKEY key, Hive& hive) {
  // Only these two predefined keys map to a hive; for another handle the output is left untouched.
  if (key == HKEY_LOCAL_MACHINE) hive = Hive::LocalMachine;
  else if (key == HKEY_CURRENT_USER) hive = Hive::CurrentUser;
  else return false;
  return true;
}

}  // namespace

LONG RegOpenKeyExA(HKEY key, const char* subKey, DWORD options, REGSAM access, HKEY* result) {
  const std::u16string wide = tethra::sysroot::utf8ToUtf16(subKey ? subKey : "");
  // A null name is passed on as null, not as an empty string, so the wide call can still tell the
  // two apart.
  return RegOpenKeyExW(key, subKey ? wide.c_str() : nullptr, options, access, result);
}

LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* dataSize) {
  if (data != nullptr && dataSize == nullptr) return ERROR_INVALID_PARAMETER;
  const std::u16string name = tethra::sysroot::utf8ToUtf16(valueName ? valueName : "");
  DWORD storedType = 0;
  DWORD size = 0;
  // The value goes through a local buffer because the caller's size counts 8-bit text, not what is
  // stored: "abc" with its terminator takes 8 bytes as UTF-16 but 4 here. This first call only
  // learns the type and the stored size.
  LONG error = RegQueryValueExW(key, name.c_str(), reserved, &storedType, nullptr, &size);
  if (error != ERROR_SUCCESS) return error;
  std::vector<BYTE> bytes(size);
  error = RegQueryValueExW(key, name.c_str(), reserved, &storedType, bytes.data(), &size);
  if (error != ERROR_SUCCESS) return error;
  bytes.resize(size);
  if (storedType == REG_SZ || storedType == REG_EXPAND_SZ || storedType == REG_MULTI_SZ) {
    // Each UTF-16 string becomes 8-bit text with its terminator.
    std::u16string wide(bytes.size() / 2, u'\0');
    // The division by two drops an odd last byte, so just whole UTF-16 units are copied.
    std::memcpy(wide.data(), bytes.data(), wide.size() * 2);
    const std::string narrow = tethra::sysroot::utf16ToUtf8(wide);
    bytes.assign(narrow.begin(), narrow.end());
    // Text stored without a terminator gains one, and one that is already there is not doubled.
    if (bytes.empty() || bytes.back() != 0) bytes.push_back(0);
  }
  if (type != nullptr) *type = storedType;
  if (dataSize == nullptr) return ERROR_SUCCESS;
  // *dataSize is both the capacity coming in and the size going out, so the capacity must be saved
  // before it is overwritten.
  const DWORD available = *dataSize;
  *dataSize = static_cast<DWORD>(bytes.size());
  if (data == nullptr) return ERROR_SUCCESS;
  // Type and needed size are already written at this point, so the caller can retry with a larger
  // buffer; data is still untouched.
  if (available < bytes.size()) return ERROR_MORE_DATA;
  std::memcpy(data, bytes.data(), bytes.size());
  return ERROR_SUCCESS;
}

LONG SHRegCreateUSKeyA(const char* path, REGSAM /*access*/, HUSKEY relativeKey, HUSKEY* newKey, DWORD flags) {
  if (path == nullptr || newKey == nullptr || relativeKey != nullptr) return ERROR_INVALID_PARAMETER;
  if (!machinePart(flags)) return ERROR_NOT_SUPPORTED;
  const auto store = tethra::sysroot::registry();
  if (!store) return ERROR_REGISTRY_IO_FAILED;
  KeyId key = 0;
  const RegistryResult result = store->createKey(tethra::sysroot::hiveKey(Hive::LocalMachine), path, key);
  if (result != RegistryResult::Ok) return registryErrorOf(result);
  *newKey = reinterpret_cast<HUSKEY>(win32::insertObject(std::make_shared<UsKeyObject>(key)));
  return ERROR_SUCCESS;
}

LONG SHRegSetUSValueA(const char* subKey, const char* value, DWORD type, const void* data, DWORD dataSize,
                      DWORD flags) {
  if (subKey == nullptr || (data == nullptr && dataSize != 0)) return ERROR_INVALID_PARAMETER;
  if (!machinePart(flags)) return ERROR_NOT_SUPPORTED;
  const auto* bytes = static_cast<const uint8_t*>(data);
  RegistryValue stored;
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    // The length is bounded by dataSize, so text without a terminator is not read past its end;
    // "ab", a NUL and "cd" with size 5 give "ab".
    const std::string text(reinterpret_cast<const char*>(bytes), strnlen(reinterpret_cast<const char*>(bytes), dataSize));
    stored = type == REG_SZ ? RegistryValue::string(text) : RegistryValue::expandString(text);
  } else if (type == REG_DWORD) {
    if (dataSize != 4) return ERROR_INVALID_PARAMETER;
    uint32_t number = 0;
    std::memcpy(&number, bytes, 4);
    stored = RegistryValue::dword(number);
  } else {
    stored.type = type;
    stored.data.assign(bytes, bytes + dataSize);
  }
  const auto store = tethra::sysroot::registry();
  if (!store) return ERROR_REGISTRY_IO_FAILED;
  KeyId key = 0;
  RegistryResult result = store->createKey(tethra::sysroot::hiveKey(Hive::LocalMachine), subKey, key);
  // The value is set only when the key could be created or opened; a null value name becomes the
  // empty name.
  if (result == RegistryResult::Ok) result = store->setValue(key, value ? value : "", stored);
  return registryErrorOf(result);
}

LONG SHRegCloseUSKey(HUSKEY key) {
  // The predicate limits removal to UsKeyObject handles, so a handle of another kind gives
  // ERROR_INVALID_HANDLE.
  return win32::removeObject(reinterpret_cast<HANDLE>(key),
                             [](const win32::Object& o) { return dynamic_cast<const UsKeyObject*>(&o) != nullptr; })
             ? ERROR_SUCCESS
             : ERROR_INVALID_HANDLE;
}

LONG SHDeleteKeyA(HKEY key, const char* subKey) {
  Hive hive = Hive::LocalMachine;
  if (!hiveOf(key, hive)) return ERROR_INVALID_HANDLE;
  if (subKey == nullptr || *subKey == '\0') return ERROR_INVALID_PARAMETER;
  const auto store = tethra::sysroot::registry();
  if (!store) return ERROR_REGISTRY_IO_FAILED;
  return registryErrorOf(store->deleteTree(tethra::sysroot::hiveKey(hive), subKey));
}
