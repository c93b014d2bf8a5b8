#include "platform/win32/handle_table.h"

#include <mutex>
#include <unordered_map>

#include "platform/win32/win32_error.h"

namespace win32 {
namespace {

struct Entry {
  std::shared_ptr<Object> object;
  bool closing = false;  // CloseHandle is running the object's closed()
};

struct HandleTable {
  std::mutex mutex;
  std::unordered_map<uintptr_t, Entry> objects;
  uintptr_t lastHandle = 0;
};

// Never destroyed: objects with threads of their own (device files) may still be open at process exit.
HandleTable& table() {
  static HandleTable& t = *new HandleTable;
  return t;
}

}  // namespace

HANDLE insertObject(std::shared_ptr<Object> object) {
  HandleTable& t = table();
  std::lock_guard lock(t.mutex);
  t.lastHandle += 4;
  t.objects.emplace(t.lastHandle, Entry{std::move(object)});
  return reinterpret_cast<HANDLE>(t.lastHandle);
}

std::shared_ptr<Object> referenceObject(HANDLE handle) {
  HandleTable& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  return it == t.objects.end() ? nullptr : it->second.object;
}

std::shared_ptr<Object> removeObject(HANDLE handle, bool (*accept)(const Object& object)) {
  HandleTable& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  if (it == t.objects.end() || it->second.closing || !accept(*it->second.object)) return nullptr;
  std::shared_ptr<Object> object = std::move(it->second.object);
  t.objects.erase(it);
  return object;
}

bool closeObject(HANDLE handle) {
  HandleTable& t = table();
  const auto key = reinterpret_cast<uintptr_t>(handle);
  std::shared_ptr<Object> object;
  {
    std::lock_guard lock(t.mutex);
    auto it = t.objects.find(key);
    if (it == t.objects.end() || it->second.closing || !it->second.object->closableByCloseHandle())
      return false;
    it->second.closing = true;
    object = it->second.object;
  }
  // Calls already under way, and those that look the handle up meanwhile, still find the object (which
  // refuses new work once closed() began); a second CloseHandle does not.
  object->closed();
  std::lock_guard lock(t.mutex);
  t.objects.erase(key);
  return true;
}

}  // namespace win32

BOOL CloseHandle(HANDLE handle) {
  if (!win32::closeObject(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
