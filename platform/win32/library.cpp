#include "platform/win32/library.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>

#include "platform/win32/win32_error.h"

namespace {

struct Library {
  std::string key;
  std::vector<win32::LibraryExport> exports;
  unsigned references = 0;
};

std::mutex lock;
std::map<std::string, std::shared_ptr<Library>> registered;  // by lower-case name
std::map<HMODULE, std::shared_ptr<Library>> loaded;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool isOrdinal(const char* nameOrOrdinal) {
  return reinterpret_cast<uintptr_t>(nameOrOrdinal) <= 0xFFFF;
}

}  // namespace

HMODULE LoadLibraryA(const char* name) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard guard(lock);
  const auto found = registered.find(lower(name));
  if (found == registered.end()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // The library's record is its handle: stable while loaded, never shared by two registrations.
  auto handle = reinterpret_cast<HMODULE>(found->second.get());
  ++found->second->references;
  loaded[handle] = found->second;
  return handle;
}

FARPROC GetProcAddress(HMODULE module, const char* nameOrOrdinal) {
  std::lock_guard guard(lock);
  const auto found = loaded.find(module);
  if (found == loaded.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  for (const win32::LibraryExport& entry : found->second->exports) {
    const bool match = isOrdinal(nameOrOrdinal)
                           ? entry.ordinal != 0 && entry.ordinal == reinterpret_cast<uintptr_t>(nameOrOrdinal)
                           : !entry.name.empty() && entry.name == nameOrOrdinal;
    if (match) return entry.entry;
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

BOOL FreeLibrary(HMODULE module) {
  std::lock_guard guard(lock);
  const auto found = loaded.find(module);
  if (found == loaded.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (--found->second->references == 0) loaded.erase(found);
  return TRUE;
}

namespace win32 {

void registerLibrary(const std::string& name, std::vector<LibraryExport> exports) {
  auto library = std::make_shared<Library>();
  library->key = lower(name);
  library->exports = std::move(exports);
  std::lock_guard guard(lock);
  registered[library->key] = library;
}

void unregisterLibrary(const std::string& name) {
  std::lock_guard guard(lock);
  registered.erase(lower(name));
}

unsigned libraryLoadCount(const std::string& name) {
  std::lock_guard guard(lock);
  const auto found = registered.find(lower(name));
  return found == registered.end() ? 0 : found->second->references;
}

}  // namespace win32
