/*
 * Answers registry calls by translating them to a RegistryStore. A call turns its HKEY into a
 * KeyObject through lookUp, which yields the store, the key's id and the rights granted at
 * opening; it then hands UTF-8 names to the store and turns the RegistryResult into a Windows
 * error code. RegOpenKeyExW puts new KeyObjects into the handle table and RegCloseKey takes them
 * out, while predefined keys never enter it.
 */
#include "platform/win32/registry.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "platform/sysroot/sysroot.h"
#include "platform/sysroot/utf16.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/win32_error.h"

namespace {

using tethra::sysroot::Hive;
using tethra::sysroot::KeyId;
using tethra::sysroot::RegistryResult;
using tethra::sysroot::RegistryStore;
using tethra::sysroot::RegistryValue;

// Masked out of both granted and needed rights, so a key opened with KEY_READ | KEY_WOW64_64KEY
// behaves like one opened with KEY_READ.
constexpr REGSAM kViewFlags = KEY_WOW64_64KEY | KEY_WOW64_32KEY;

// An open key: bound to the store it was opened on.
class KeyObject final : public win32::Object {
 public:
  KeyObject(std::shared_ptr<RegistryStore> store, KeyId id, REGSAM access)
      : store(std::move(store)), id(id), access(access) {}
  bool closableByCloseHandle() const override { return false; }

  // Shared ownership keeps the store alive while an open handle or a running call still refers to
  // the key.
  const std::shared_ptr<RegistryStore> store;
  const KeyId id;
  const REGSAM access;
};

// RegCloseKey passes this to removeObject so that a handle to another type of object is not taken
// for a key.
bool acceptKey(const win32::Object& object) {
  return dynamic_cast<const KeyObject*>(&object) != nullptr;
}


// The key behind a handle (a predefined key at full access); ERROR_INVALID_HANDLE for anything else.
LONG lookUp(HKEY key, std::shared_ptr<KeyObject>& object) {
  // A predefined key has no table entry, so each call builds a temporary object on the store that
  // registry() returns at that moment.
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER) {
    auto store = tethra::sysroot::registry();
    if (!store) return ERROR_REGISTRY_IO_FAILED;
    object = std::make_shared<KeyObject>(
        std::move(store),
        tethra::sysroot::hiveKey(key == HKEY_LOCAL_MACHINE ? Hive::LocalMachine : Hive::CurrentUser),
        KEY_ALL_ACCESS);
    return ERROR_SUCCESS;
  }
  object = win32::referenceObject<KeyObject>(reinterpret_cast<HANDLE>(key));
  return object ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// Needs all the rights asked for, not just one of them. A key opened with KEY_WRITE (0x20006) and
// checked for KEY_QUERY_VALUE (0x0001) leaves 0 after the mask, hence ERROR_ACCESS_DENIED.
LONG lookUp(HKEY key, REGSAM needed, std::shared_ptr<KeyObject>& object) {
  if (const LONG error = lookUp(key, object); error != ERROR_SUCCESS) return error;
  return (object->access & needed & ~kViewFlags) == (needed & ~kViewFlags) ? ERROR_SUCCESS
                                                                           : ERROR_ACCESS_DENIED;
}

// A null name becomes the empty one, so the store sees no difference between the two.
std::string utf8(const WCHAR* text) {
  return text == nullptr ? std::string() : tethra::sysroot::utf16ToUtf8(text);
}

}  // namespace

LONG registryErrorOf(RegistryResult result) {
  switch (result) {
    case RegistryResult::Ok:
      return ERROR_SUCCESS;
    case RegistryResult::NotFound:
      return ERROR_FILE_NOT_FOUND;
    case RegistryResult::KeyDeleted:
      return ERROR_KEY_DELETED;
    case RegistryResult::InvalidName:
    case RegistryResult::InvalidArgument:
    case RegistryResult::HasSubkeys:
      return ERROR_INVALID_PARAMETER;
    case RegistryResult::NoMoreEntries:
      return ERROR_NO_MORE_ITEMS;
    // Leaves the switch for the shared return below, which also catches a value outside the
    // enumerators.
    case RegistryResult::StoreFailure:
      break;
  }
  return ERROR_REGISTRY_IO_FAILED;
}

// The result is nulled before the first lookup, so a later failure leaves no stale handle with the
// caller. The parent's own rights are not checked, and the new key shares the parent's store, so
// it outlives the parent's handle.
LONG RegOpenKeyExW(HKEY key, const WCHAR* subKey, DWORD options, REGSAM access, HKEY* result) {
  if (result == nullptr || options != 0) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::shared_ptr<KeyObject> parent;
  if (const LONG error = lookUp(key, parent); error != ERROR_SUCCESS) return error;
  KeyId id = 0;
  if (const RegistryResult opened = parent->store->openKey(parent->id, utf8(subKey), id);
      opened != RegistryResult::Ok)
    return registryErrorOf(opened);
  // Generic and maximum rights come down to the key rights they stand for.
  REGSAM granted = access & ~kViewFlags;
  if (granted & 0x80000000u) granted |= KEY_READ;        // GENERIC_READ
  if (granted & 0x40000000u) granted |= KEY_WRITE;       // GENERIC_WRITE
  // Either of the two bits is enough. Rights are added with |=, so specific rights asked for
  // alongside a generic one stay.
  if (granted & 0x12000000u) granted |= KEY_ALL_ACCESS;  // GENERIC_ALL, MAXIMUM_ALLOWED
  *result =
      reinterpret_cast<HKEY>(win32::insertObject(std::make_shared<KeyObject>(parent->store, id, granted)));
  return ERROR_SUCCESS;
}

LONG RegQueryValueExW(HKEY key, const WCHAR* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* dataSize) {
  if (reserved != nullptr || (data != nullptr && dataSize == nullptr)) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<KeyObject> object;
  if (const LONG error = lookUp(key, KEY_QUERY_VALUE, object); error != ERROR_SUCCESS) return error;
  RegistryValue value;
  if (const RegistryResult read = object->store->getValue(object->id, utf8(valueName), value);
      read != RegistryResult::Ok)
    return registryErrorOf(read);
  // Written before the size check, so a caller that gets ERROR_MORE_DATA still learns the type.
  if (type != nullptr) *type = value.type;
  const auto size = static_cast<DWORD>(value.data.size());
  // For a 10-byte value and a 4-byte buffer, dataSize becomes 10 and data stays untouched; the
  // caller can retry with that size.
  if (data != nullptr && *dataSize < size) {
    *dataSize = size;
    return ERROR_MORE_DATA;
  }
  if (data != nullptr) std::copy(value.data.begin(), value.data.end(), data);
  if (dataSize != nullptr) *dataSize = size;
  return ERROR_SUCCESS;
}

LONG RegEnumKeyExW(HKEY key, DWORD index, WCHAR* name, DWORD* nameLength, DWORD* reserved, WCHAR*, DWORD*,
                   void*) {
  if (name == nullptr || nameLength == nullptr || reserved != nullptr) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<KeyObject> object;
  if (const LONG error = lookUp(key, KEY_ENUMERATE_SUB_KEYS, object); error != ERROR_SUCCESS) return error;
  std::string found;
  if (const RegistryResult listed = object->store->enumerateKey(object->id, index, found);
      listed != RegistryResult::Ok)
    return registryErrorOf(listed);
  const std::u16string wide = tethra::sysroot::utf8ToUtf16(found);
  // Measured in UTF-16 units after conversion. The name "Enum" needs a nameLength of 5 going in
  // and comes back as 4; with 4 going in, the call fails and leaves nameLength as it was.
  if (*nameLength < wide.size() + 1) return ERROR_MORE_DATA;
  std::copy(wide.begin(), wide.end(), name);
  name[wide.size()] = u'\0';
  *nameLength = static_cast<DWORD>(wide.size());
  return ERROR_SUCCESS;
}

LONG RegSetValueExW(HKEY key, const WCHAR* valueName, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD dataSize) {
  if (reserved != 0 || (data == nullptr && dataSize != 0)) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<KeyObject> object;
  if (const LONG error = lookUp(key, KEY_SET_VALUE, object); error != ERROR_SUCCESS) return error;
  RegistryValue value;
  value.type = type;
  // Null data with size 0 is allowed and stores an empty value; the test avoids building a range
  // from a null pointer.
  if (dataSize != 0) value.data.assign(data, data + dataSize);
  return registryErrorOf(object->store->setValue(object->id, utf8(valueName), value));
}

LONG RegCloseKey(HKEY key) {
  // Nothing was inserted for these, so closing them succeeds without touching the table and they
  // stay usable.
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER) return ERROR_SUCCESS;
  return win32::removeObject(reinterpret_cast<HANDLE>(key), acceptKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}
