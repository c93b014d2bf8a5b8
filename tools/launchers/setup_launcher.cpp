/*
 * Starts the driver installer hidden with a brand key and a command, and waits until it ends.
 * installMain takes the installer from the launcher's own folder, uninstallMain from the folder
 * recorded in the registry; both pass the path to runInstaller. Both return 1 whatever happens, so
 * the outcome shows in the system's state and not in the exit code.
 */
#include "tools/launchers/setup_launcher.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/win32/debug_output.h"
#include "platform/win32/file_access.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/library.h"
#include "platform/win32/setup_libraries.h"
#include "platform/win32/shell_execute.h"
#include "platform/win32/shell_registry.h"
#include "platform/win32/waitable_object.h"

namespace launcher {
namespace {

// Becomes the installer's first argument, so it must hold no space and must match the text after
// DriverInstall_ in the INF.
constexpr const char* kBrandKey = "orvelleuds";
constexpr const char* kInstallationKey = "Software\\ORVELLE\\RUZ Uvuvar Udezav";
// With MAX_PATH at 260, a folder of 240 characters, a separator, the 15 of TeDrvInst64.exe and a
// terminator make 257.
constexpr size_t kMaxFolderLength = MAX_PATH - 20;  // room for the installer's file name

void showError(const char* program, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", program, message.c_str());
}

// Under WOW64 the system is 64-bit, and driver installation calls from a 32-bit process fail
// there, so the other installer is needed.
const char* installerName() {
  return IsRunningUnderWow64() ? "TeDrvInst64.exe" : "TeDrvInst.exe";
}

// Starts the installer hidden with the brand key and the command, and waits for it to end.
void runInstaller(const char* program, const std::string& installer, const char* command) {
  if (GetFileAttributesA(installer.c_str()) != FILE_ATTRIBUTE_NORMAL) {
    showError(program, "the driver installer " + installer + " is missing");
    return;
  }
  const std::string parameters = std::string(kBrandKey) + " " + command;
  SHELLEXECUTEINFOA info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpFile = installer.c_str();
  info.lpParameters = parameters.c_str();
  info.nShow = SW_HIDE;
  if (!ShellExecuteExA(&info) || info.hProcess == nullptr) {
    showError(program, "the driver installer " + installer + " could not be started");
    return;
  }
  WaitForSingleObject(info.hProcess, INFINITE);
  CloseHandle(info.hProcess);
}

// "C:\..." or "C:/...": a folder of drive C: named from its root.
bool absoluteFolder(const std::string& folder) {
  // C:folder is refused because it depends on the drive's current directory; network paths and an
  // empty string are refused too.
  return folder.size() >= 3 && std::isalpha(static_cast<unsigned char>(folder[0])) && folder[1] == ':' &&
         (folder[2] == '\\' || folder[2] == '/');
}

}  // namespace

bool IsRunningUnderWow64() {
  HMODULE kernel32 = LoadLibraryA("kernel32");
  if (kernel32 == nullptr) return false;
  const auto isWow64 = reinterpret_cast<IsWow64ProcessFunction>(GetProcAddress(kernel32, "IsWow64Process"));
  BOOL wow64 = FALSE;
  const bool result = isWow64 != nullptr && isWow64(nullptr, &wow64) && wow64;
  FreeLibrary(kernel32);
  return result;
}

std::string GetModuleDirectory() {
  char path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  std::string text(path, length);
  const size_t slash = text.find_last_of("\\/");
  // The last separator is cut off, so callers add their own: C:\Install.exe gives C:.
  return slash == std::string::npos ? std::string() : text.substr(0, slash);
}

int installMain() {
  const std::string folder = GetModuleDirectory();
  if (folder.empty()) {
    showError("Install", "the program's folder is not known");
    return 1;
  }
  runInstaller("Install", folder + "\\" + installerName(), "install");
  return 1;
}

int uninstallMain() {
  HKEY key = nullptr;
  std::string folder;
  // Read-only: the product's installation package writes this key, never this program.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kInstallationKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    char value[MAX_PATH] = {};
    // The last byte is withheld from the query and stays zero, which ends a value stored without a
    // terminator. A value that does not fit makes the query fail, and the empty folder is refused
    // below.
    DWORD type = 0, size = sizeof value - 1;
    if (RegQueryValueExA(key, "Install Directory", nullptr, &type, reinterpret_cast<BYTE*>(value), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ) {
      folder.assign(value, strnlen(value, sizeof value));
    }
    RegCloseKey(key);
  }
  if (!absoluteFolder(folder) || folder.size() > kMaxFolderLength) {
    showError("uninstall", "the installation folder is not registered as an absolute folder");
    return 1;
  }
  if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
  const std::string installer = folder + installerName();
  OutputDebugStringA(installer.c_str());
  runInstaller("uninstall", installer, "uninstall");
  return 1;
}

}  // namespace launcher
