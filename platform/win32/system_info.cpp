/*
 * Fills caller buffers with facts gathered from the sysroot, its registry and the host system.
 * Texts are built as whole UTF-16 strings and only then measured against the buffer, and each call
 * reports a short buffer in its own way. The process-wide state is the UI language, an atomic, and
 * the module name, guarded by a mutex; later queries see whatever was set last.
 */
#include "platform/win32/system_info.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/sysroot/sysroot.h"
#include "platform/sysroot/utf16.h"
#include "platform/win32/file_path.h"
#include "platform/win32/win32_error.h"

namespace win32 {
namespace {

constexpr char kComputerNameKey[] = "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName";

std::atomic<LANGID> uiLanguage{0x0409};

struct ModuleName {
  std::mutex mutex;
  std::u16string name;
};

// Allocated once and never freed, so the mutex and the name stay usable for code that still runs
// while static objects are being destroyed.
ModuleName& moduleName() {
  static ModuleName& m = *new ModuleName;
  return m;
}

std::u16string programFileName() {
  ModuleName& m = moduleName();
  std::lock_guard lock(m.mutex);
  // An empty name means not yet known, so the link is read once and the result kept. Calling
  // setModuleName with an empty string therefore brings the running program's own file name back
  // on the next query.
  if (m.name.empty()) {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    m.name = tethra::sysroot::utf8ToUtf16(error ? std::string("program") : self.filename().string());
  }
  return m.name;
}

std::u16string computerName() {
  if (auto store = tethra::sysroot::registry()) {
    tethra::sysroot::KeyId key = 0;
    tethra::sysroot::RegistryValue value;
    if (store->openKey(tethra::sysroot::hiveKey(tethra::sysroot::Hive::LocalMachine), kComputerNameKey,
                       key) == tethra::sysroot::RegistryResult::Ok &&
        store->getValue(key, "ComputerName", value) == tethra::sysroot::RegistryResult::Ok) {
      if (auto text = value.asString(); text && !text->empty()) return tethra::sysroot::utf8ToUtf16(*text);
    }
  }
  char host[HOST_NAME_MAX + 1] = {};
  // The last byte is kept out of the call and stays zero, so the name is terminated even if it
  // fills the rest.
  if (gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "localhost");
  return tethra::sysroot::utf8ToUtf16(host);
}

}  // namespace

void setUserDefaultUILanguage(LANGID language) {
  uiLanguage.store(language);
}

void setModuleName(std::u16string name) {
  ModuleName& m = moduleName();
  std::lock_guard lock(m.mutex);
  m.name = std::move(name);
}

}  // namespace win32

BOOL GetComputerNameW(WCHAR* buffer, DWORD* size) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::u16string name = win32::computerName();
  // The terminator counts here but not in the size given on success: a 3-character name needs a
  // buffer of 4 and then reports 3.
  if (buffer == nullptr || *size < name.size() + 1) {
    *size = static_cast<DWORD>(name.size() + 1);
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  std::copy(name.begin(), name.end(), buffer);
  buffer[name.size()] = u'\0';
  *size = static_cast<DWORD>(name.size());
  return TRUE;
}

DWORD GetModuleFileNameW(HMODULE module, WCHAR* fileName, DWORD size) {
  if (module != nullptr || fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::u16string path =
      win32::windowsPath(tethra::sysroot::programFolder()) + u"\\" + win32::programFileName();
  if (size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  const size_t copied = std::min<size_t>(path.size(), size - 1);
  std::copy_n(path.begin(), copied, fileName);
  fileName[copied] = u'\0';
  // With size 10, a 9-character path fits whole and returns 9, while a 10-character path is cut to
  // 9 and returns 10. A result equal to a non-zero size thus means a cut path.
  if (copied < path.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  return static_cast<DWORD>(copied);
}

HRESULT SHGetFolderPathW(HWND, int folder, HANDLE, DWORD, WCHAR* path) {
  if (path == nullptr || (folder & ~CSIDL_FLAG_CREATE) != CSIDL_APPDATA) return E_INVALIDARG;
  const std::u16string text = win32::windowsPath(tethra::sysroot::appDataFolder());
  if (text.empty() || text.size() >= MAX_PATH) return E_FAIL;
  std::copy(text.begin(), text.end(), path);
  path[text.size()] = u'\0';
  return S_OK;
}

LANGID GetUserDefaultUILanguage() {
  return win32::uiLanguage.load();
}

BOOL GetVersionExW(OSVERSIONINFOW* info) {
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD size = info->dwOSVersionInfoSize;
  if (size != sizeof(OSVERSIONINFOW) && size != sizeof(OSVERSIONINFOEXW)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // Clears everything after the size field, up to the size the caller declared, so szCSDVersion
  // reads as empty and a basic structure is not written past its end.
  std::memset(reinterpret_cast<char*>(info) + sizeof(DWORD), 0, size - sizeof(DWORD));
  info->dwMajorVersion = 10;
  info->dwMinorVersion = 0;
  info->dwBuildNumber = 19045;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  if (size == sizeof(OSVERSIONINFOEXW))
    static_cast<OSVERSIONINFOEXW*>(info)->wProductType = 1;  // a workstation
  return TRUE;
}
