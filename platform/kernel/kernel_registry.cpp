#include "platform/kernel/kernel_registry.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "platform/kernel/bug_check.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/object_manager.h"
#include "platform/sysroot/registry_store.h"
#include "platform/sysroot/sysroot.h"
#include "platform/sysroot/utf16.h"

namespace {

using tethra::sysroot::Hive;
using tethra::sysroot::KeyId;
using tethra::sysroot::RegistryResult;
using tethra::sysroot::RegistryStore;
using tethra::sysroot::RegistryValue;

constexpr ACCESS_MASK kMaximumAllowed = 0x02000000;
constexpr ACCESS_MASK kGenericAll = 0x10000000;
constexpr ACCESS_MASK kGenericExecute = 0x20000000;
constexpr ACCESS_MASK kGenericWrite = 0x40000000;
constexpr ACCESS_MASK kGenericRead = 0x80000000;

struct KeyObject {
  std::shared_ptr<RegistryStore> store;
  KeyId key = 0;
  ACCESS_MASK access = 0;
};

OBJECT_TYPE keyObjectType{"Key"};
std::atomic<size_t> liveKeyObjects{0};

void deleteKeyObject(PVOID object) {
  delete static_cast<KeyObject*>(object);
  --liveKeyObjects;
}

HANDLE insertKey(KeyObject object) {
  ++liveKeyObjects;
  return kernel::insertObject(new KeyObject(std::move(object)), &keyObjectType, deleteKeyObject);
}

ACCESS_MASK mapAccess(ACCESS_MASK desired) {
  ACCESS_MASK access = desired & KEY_ALL_ACCESS;
  if (desired & (kMaximumAllowed | kGenericAll)) access |= KEY_ALL_ACCESS;
  if (desired & (kGenericRead | kGenericExecute)) access |= KEY_READ;
  if (desired & kGenericWrite) access |= KEY_WRITE;
  return access;
}

NTSTATUS toStatus(RegistryResult result) {
  switch (result) {
    case RegistryResult::Ok:
      return STATUS_SUCCESS;
    case RegistryResult::NotFound:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case RegistryResult::KeyDeleted:
      return STATUS_KEY_DELETED;
    case RegistryResult::InvalidName:
      return STATUS_OBJECT_NAME_INVALID;
    case RegistryResult::HasSubkeys:
      return STATUS_ACCESS_DENIED;
    case RegistryResult::NoMoreEntries:
      return STATUS_NO_MORE_ENTRIES;
    case RegistryResult::InvalidArgument:
      return STATUS_INVALID_PARAMETER;
    case RegistryResult::StoreFailure:
      return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_UNSUCCESSFUL;
}

bool toUtf8(const UNICODE_STRING* string, std::string& out) {
  if (!isValidUnicodeString(string)) return false;
  bool valid = true;
  out = tethra::sysroot::utf16ToUtf8(unicodeStringView(*string), &valid);
  return valid;
}

// Resolves an object path to the path below HKEY_LOCAL_MACHINE.
NTSTATUS machinePath(PCUNICODE_STRING objectName, std::string& path) {
  if (!isValidUnicodeString(objectName)) return STATUS_INVALID_PARAMETER;
  std::string full;
  if (!toUtf8(objectName, full)) return STATUS_OBJECT_NAME_INVALID;
  static constexpr std::string_view kMachine = "\\REGISTRY\\MACHINE";
  if (full.empty() || full.front() != '\\') return STATUS_OBJECT_NAME_INVALID;
  if (full.size() < kMachine.size()) return STATUS_OBJECT_NAME_NOT_FOUND;
  for (size_t i = 0; i < kMachine.size(); ++i) {
    const char c = full[i];
    const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (upper != kMachine[i]) return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  if (full.size() == kMachine.size()) {
    path.clear();
  } else if (full[kMachine.size()] == '\\') {
    path = full.substr(kMachine.size() + 1);
  } else {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  return STATUS_SUCCESS;
}

// Copies what a call needs from the key behind the handle; a handle of another kind is refused by the
// object manager.
NTSTATUS lookUp(HANDLE handle, ACCESS_MASK needed, KeyObject& copy) {
  PVOID object = nullptr;
  const NTSTATUS status =
      ObReferenceObjectByHandle(handle, needed, &keyObjectType, KernelMode, &object, nullptr);
  if (!NT_SUCCESS(status)) return status;
  copy = *static_cast<const KeyObject*>(object);
  ObDereferenceObject(object);
  if ((copy.access & needed) != needed) return STATUS_ACCESS_DENIED;
  return STATUS_SUCCESS;
}

// Checks the caller's buffer against the fixed part and the full size, per the platform's rules.
// Returns STATUS_SUCCESS when everything fits; writes `*resultLength` in every case it can.
NTSTATUS checkLength(PVOID buffer, ULONG length, ULONG* resultLength, uint64_t fixedPart, uint64_t needed) {
  if (needed > 0xFFFFFFFFull) return STATUS_INSUFFICIENT_RESOURCES;
  *resultLength = static_cast<ULONG>(needed);
  if (length < fixedPart) return STATUS_BUFFER_TOO_SMALL;
  if (!buffer) return STATUS_INVALID_PARAMETER;
  return length < needed ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

uint64_t alignUp8(uint64_t n) {
  return (n + 7) & ~uint64_t{7};
}

NTSTATUS fillValueInformation(KEY_VALUE_INFORMATION_CLASS infoClass, const std::string& name,
                              const RegistryValue& value, PVOID buffer, ULONG length, ULONG* resultLength) {
  auto* out = static_cast<uint8_t*>(buffer);
  const auto dataLength = static_cast<ULONG>(value.data.size());
  switch (infoClass) {
    case KeyValuePartialInformation: {
      constexpr size_t fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
      const NTSTATUS status = checkLength(buffer, length, resultLength, fixed, fixed + value.data.size());
      if (status != STATUS_SUCCESS && status != STATUS_BUFFER_OVERFLOW) return status;
      KEY_VALUE_PARTIAL_INFORMATION header{};
      header.Type = value.type;
      header.DataLength = dataLength;
      std::memcpy(out, &header, fixed);
      if (status == STATUS_SUCCESS && dataLength) std::memcpy(out + fixed, value.data.data(), dataLength);
      return status;
    }
    case KeyValueBasicInformation: {
      const std::u16string units = tethra::sysroot::utf8ToUtf16(name);
      const uint64_t nameBytes = units.size() * 2;
      constexpr size_t fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
      const NTSTATUS status = checkLength(buffer, length, resultLength, fixed, fixed + nameBytes);
      if (status != STATUS_SUCCESS && status != STATUS_BUFFER_OVERFLOW) return status;
      KEY_VALUE_BASIC_INFORMATION header{};
      header.Type = value.type;
      header.NameLength = static_cast<ULONG>(nameBytes);
      std::memcpy(out, &header, fixed);
      if (status == STATUS_SUCCESS && nameBytes) std::memcpy(out + fixed, units.data(), nameBytes);
      return status;
    }
    case KeyValueFullInformation: {
      const std::u16string units = tethra::sysroot::utf8ToUtf16(name);
      const uint64_t nameBytes = units.size() * 2;
      constexpr size_t fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
      const uint64_t dataOffset = alignUp8(fixed + nameBytes);
      const NTSTATUS status =
          checkLength(buffer, length, resultLength, fixed, dataOffset + value.data.size());
      if (status != STATUS_SUCCESS && status != STATUS_BUFFER_OVERFLOW) return status;
      KEY_VALUE_FULL_INFORMATION header{};
      header.Type = value.type;
      header.DataOffset = static_cast<ULONG>(dataOffset);
      header.DataLength = dataLength;
      header.NameLength = static_cast<ULONG>(nameBytes);
      std::memcpy(out, &header, fixed);
      if (status == STATUS_SUCCESS) {
        if (nameBytes) std::memcpy(out + fixed, units.data(), nameBytes);
        std::memset(out + fixed + nameBytes, 0, dataOffset - fixed - nameBytes);
        if (dataLength) std::memcpy(out + dataOffset, value.data.data(), dataLength);
      }
      return status;
    }
  }
  return STATUS_INVALID_PARAMETER;
}

bool knownValueClass(KEY_VALUE_INFORMATION_CLASS infoClass) {
  return infoClass == KeyValueBasicInformation || infoClass == KeyValueFullInformation ||
         infoClass == KeyValuePartialInformation;
}

// The registry may page and block, so the platform allows it at PASSIVE_LEVEL only.
void requirePassiveLevel() {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) kernel::bugCheck("registry call above PASSIVE_LEVEL");
}

std::shared_ptr<RegistryStore> currentStore() {
  return tethra::sysroot::registry();
}

}  // namespace

NTSTATUS ZwOpenKey(HANDLE* KeyHandle, ACCESS_MASK DesiredAccess, PCUNICODE_STRING ObjectName) {
  requirePassiveLevel();
  if (!KeyHandle) return STATUS_INVALID_PARAMETER;
  *KeyHandle = nullptr;
  std::string path;
  if (const NTSTATUS status = machinePath(ObjectName, path); !NT_SUCCESS(status)) return status;
  auto store = currentStore();
  if (!store) return STATUS_INSUFFICIENT_RESOURCES;
  KeyId key = 0;
  const RegistryResult result = store->openKey(tethra::sysroot::hiveKey(Hive::LocalMachine), path, key);
  if (result != RegistryResult::Ok) return toStatus(result);
  *KeyHandle = insertKey({std::move(store), key, mapAccess(DesiredAccess)});
  return STATUS_SUCCESS;
}

NTSTATUS ZwCreateKey(HANDLE* KeyHandle, ACCESS_MASK DesiredAccess, PCUNICODE_STRING ObjectName,
                     ULONG CreateOptions, ULONG* Disposition) {
  requirePassiveLevel();
  if (!KeyHandle) return STATUS_INVALID_PARAMETER;
  *KeyHandle = nullptr;
  if ((CreateOptions & ~REG_OPTION_VOLATILE) != 0) return STATUS_INVALID_PARAMETER;
  std::string path;
  if (const NTSTATUS status = machinePath(ObjectName, path); !NT_SUCCESS(status)) return status;
  if (!path.empty() && path.back() == '\\') path.pop_back();
  auto store = currentStore();
  if (!store) return STATUS_INSUFFICIENT_RESOURCES;

  // Unlike the user-mode call, only the last key is created: the parent must exist.
  const size_t slash = path.rfind('\\');
  const std::string parentPath = slash == std::string::npos ? std::string() : path.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  KeyId parent = 0;
  RegistryResult result = store->openKey(tethra::sysroot::hiveKey(Hive::LocalMachine), parentPath, parent);
  if (result != RegistryResult::Ok) return toStatus(result);
  KeyId key = 0;
  bool created = false;
  result = store->createKey(parent, leaf, key, &created);
  // The parent vanishing between the two steps is the same as it never having been there.
  if (result == RegistryResult::KeyDeleted) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (result != RegistryResult::Ok) return toStatus(result);
  if (Disposition) *Disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *KeyHandle = insertKey({std::move(store), key, mapAccess(DesiredAccess)});
  return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PCUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, ULONG* ResultLength) {
  requirePassiveLevel();
  KeyObject object;
  if (const NTSTATUS status = lookUp(KeyHandle, KEY_QUERY_VALUE, object); !NT_SUCCESS(status)) return status;
  if (!ResultLength || !knownValueClass(KeyValueInformationClass)) return STATUS_INVALID_PARAMETER;
  if (!ValueName || !isValidUnicodeString(ValueName)) return STATUS_INVALID_PARAMETER;
  std::string name;
  if (!toUtf8(ValueName, name)) return STATUS_OBJECT_NAME_INVALID;
  RegistryValue value;
  const RegistryResult result = object.store->getValue(object.key, name, value);
  if (result != RegistryResult::Ok) return toStatus(result);
  return fillValueInformation(KeyValueInformationClass, name, value, KeyValueInformation, Length,
                              ResultLength);
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PCUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type,
                       const void* Data, ULONG DataSize) {
  requirePassiveLevel();
  (void)TitleIndex;  // kept by the platform for compatibility only
  KeyObject object;
  if (const NTSTATUS status = lookUp(KeyHandle, KEY_SET_VALUE, object); !NT_SUCCESS(status)) return status;
  if (!ValueName || !isValidUnicodeString(ValueName)) return STATUS_INVALID_PARAMETER;
  if (!Data && DataSize != 0) return STATUS_INVALID_PARAMETER;
  std::string name;
  if (!toUtf8(ValueName, name)) return STATUS_OBJECT_NAME_INVALID;
  RegistryValue value;
  value.type = Type;
  const auto* bytes = static_cast<const uint8_t*>(Data);
  if (DataSize) value.data.assign(bytes, bytes + DataSize);
  return toStatus(object.store->setValue(object.key, name, value));
}

NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, ULONG* ResultLength) {
  requirePassiveLevel();
  KeyObject object;
  if (const NTSTATUS status = lookUp(KeyHandle, KEY_ENUMERATE_SUB_KEYS, object); !NT_SUCCESS(status))
    return status;
  if (!ResultLength || KeyInformationClass != KeyBasicInformation) return STATUS_INVALID_PARAMETER;
  std::string name;
  const RegistryResult result = object.store->enumerateKey(object.key, Index, name);
  if (result != RegistryResult::Ok) return toStatus(result);

  const std::u16string units = tethra::sysroot::utf8ToUtf16(name);
  const uint64_t nameBytes = units.size() * 2;
  constexpr size_t fixed = offsetof(KEY_BASIC_INFORMATION, Name);
  const NTSTATUS status = checkLength(KeyInformation, Length, ResultLength, fixed, fixed + nameBytes);
  if (status != STATUS_SUCCESS && status != STATUS_BUFFER_OVERFLOW) return status;
  KEY_BASIC_INFORMATION header{};
  header.NameLength = static_cast<ULONG>(nameBytes);
  auto* out = static_cast<uint8_t*>(KeyInformation);
  std::memcpy(out, &header, fixed);
  if (status == STATUS_SUCCESS && nameBytes) std::memcpy(out + fixed, units.data(), nameBytes);
  return status;
}

NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                             KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                             ULONG Length, ULONG* ResultLength) {
  requirePassiveLevel();
  KeyObject object;
  if (const NTSTATUS status = lookUp(KeyHandle, KEY_QUERY_VALUE, object); !NT_SUCCESS(status)) return status;
  if (!ResultLength || !knownValueClass(KeyValueInformationClass)) return STATUS_INVALID_PARAMETER;
  std::string name;
  RegistryValue value;
  const RegistryResult result = object.store->enumerateValue(object.key, Index, name, value);
  if (result != RegistryResult::Ok) return toStatus(result);
  return fillValueInformation(KeyValueInformationClass, name, value, KeyValueInformation, Length,
                              ResultLength);
}

size_t kernelRegistryOpenKeys() {
  return liveKeyObjects.load();
}
