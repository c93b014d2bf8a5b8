/*
 * Installs and removes a kernel driver together with its device node, service key and OEM INF
 * files. installerMain moves to the program's folder and stores the brand key; loadInfIds then
 * uses that key to find the hardware id in the INF and derives the service names that
 * installerMain passes to the later steps. An install removes old nodes, copies the driver file,
 * writes the service key, then registers a node and updates its driver. An uninstall sends an
 * abort request to the device before it removes these parts.
 */
#include "tools/driver_installer/driver_installer.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/sysroot/sysroot.h"
#include "platform/win32/device_io.h"
#include "platform/win32/file_access.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/inf_file.h"
#include "platform/win32/library.h"
#include "platform/win32/setup_libraries.h"
#include "platform/win32/setupapi.h"
#include "platform/win32/shell_registry.h"
#include "platform/win32/win32_error.h"

namespace tedrvinst {

char gMasterbusHardwareID[kNameSize];
char gMasterbusServiceName[kNameSize];
char gTcpbusServiceName[kNameSize];
bool gWin10 = false;

namespace {

constexpr const char* kVersion = "1.6";
constexpr size_t kMaxInfBytes = 2048000;
constexpr const char* kServicesKey = "system\\CurrentControlSet\\services\\";
constexpr const char* kProvider = "Tethra Driver";
constexpr DWORD IOCTL_ABORT_ALL = 0x222074;
// GUID_DEVINTERFACE_USB_HOST_CONTROLLER: the interface the driver registers on its controller device.
constexpr GUID kHostControllerInterface = {0x3ABF6F2D, 0x71C4, 0x462A,
                                           {0x8A, 0x92, 0x1E, 0x68, 0x61, 0xE6, 0xAF, 0x27}};

// Part of the marker that loadInfIds searches for, so setBrandKey has to succeed first; the extra
// byte holds the terminator.
char gBrandKey[kMaxBrandKeyLength + 1];

// A service name becomes a file name and a registry key name: letters, digits and underscores only.
bool validServiceName(const std::string& name) {
  if (name.empty() || name.size() >= kNameSize) return false;
  for (const char c : name) {
    // The cast is needed because isalnum is undefined for negative char values. Refusing
    // backslashes and dots keeps the name inside the drivers folder and to a single key below
    // services.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// Copies the terminator too and relies on the caller for the length: text may have at most 127
// characters, which loadInfIds ensures before each call.
void keep(char (&target)[kNameSize], const std::string& text) {
  std::memcpy(target, text.c_str(), text.size() + 1);
}

std::string windowsFolder() {
  char folder[MAX_PATH] = {};
  const UINT length = GetWindowsDirectoryA(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  return folder;
}

// With Windows in C:\Windows, TethraUDSMBus gives C:\Windows\system32\drivers\TethraUDSMBus.sys.
// An empty result means that the Windows folder is unknown, so callers must test for it before
// using the path.
std::string driverFile(const char* serviceName) {
  const std::string windows = windowsFolder();
  if (windows.empty()) return {};
  std::string path = windows + "\\system32\\drivers\\" + serviceName;
  if (std::strstr(serviceName, ".sys") == nullptr) path += ".sys";
  return path;
}

// The library stays loaded, because the returned address is valid only as long as it is. Null
// stands for a missing library as well as a missing function.
FARPROC lookUp(const char* library, const char* function) {
  HMODULE module = LoadLibraryA(library);
  return module != nullptr ? GetProcAddress(module, function) : nullptr;
}

// The first string of a node's hardware-id list, or empty.
std::string firstHardwareId(HDEVINFO set, SP_DEVINFO_DATA& data) {
  DWORD size = 0;
  SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_HARDWAREID, nullptr, nullptr, 0, &size);
  if (size == 0) return {};
  // The two extra zero bytes end the list even if the stored value lacks its terminators. The
  // string built from it stops at the first zero, which leaves just the first id.
  std::vector<BYTE> ids(size + 2, 0);
  if (!SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_HARDWAREID, nullptr, ids.data(), size, nullptr))
    return {};
  return std::string(reinterpret_cast<const char*>(ids.data()));
}

std::optional<std::string> fullPath(const char* name) {
  char path[MAX_PATH] = {};
  const DWORD length = GetFullPathNameA(name, MAX_PATH, path, nullptr);
  if (length == 0 || length >= MAX_PATH) return std::nullopt;
  return std::string(path);
}

}  // namespace

bool setBrandKey(const char* brandKey) {
  const size_t length = brandKey != nullptr ? std::strlen(brandKey) : 0;
  if (length == 0 || length > kMaxBrandKeyLength) return false;
  std::memcpy(gBrandKey, brandKey, length + 1);
  return true;
}

// Searches the INF as plain text. With brand key orvelleuds, the text
// DriverInstall_orvelleuds,root\TethraUDSMBus gives the hardware id root\TethraUDSMBus, the
// service TethraUDSMBus and the second service TethraUDSTcpBus. On -1 some of the names may
// already be set, so the caller must not go on with them.
int loadInfIds(const char* infName) {
  // Cleared first so that a failed load cannot leave names from an earlier one.
  gMasterbusHardwareID[0] = gMasterbusServiceName[0] = gTcpbusServiceName[0] = '\0';
  const auto path = win32::resolvePath(infName);
  std::FILE* file = path ? std::fopen(path->c_str(), "rb") : nullptr;
  if (file == nullptr) {
    std::printf("load inf failed\n");
    return -1;
  }
  std::string text(kMaxInfBytes, '\0');
  const size_t bytesRead = std::fread(text.data(), 1, kMaxInfBytes, file);
  std::fclose(file);
  text.resize(bytesRead);

  // The comma makes the key match to its end: the marker for abc finds neither DriverInstall_abcd
  // nor a section header, where a bracket follows the key.
  const std::string marker = std::string("DriverInstall_") + gBrandKey + ",";
  const size_t found = text.find(marker);
  if (found == std::string::npos) {
    std::printf("find hardware id from inf failed bytesRead:%d\n", static_cast<int>(bytesRead));
    return -1;
  }
  const size_t start = found + marker.size();
  // On a last line without a line break find_first_of gives npos, and the minimum then takes the
  // end of the text. Blanks around the id are kept and would become part of it.
  const size_t end = std::min(text.find_first_of("\r\n", start), text.size());
  const std::string hardwareId = text.substr(start, end - start);
  if (hardwareId.size() >= kNameSize) {
    std::printf("hardware id from inf too long:%d line:%d\n", static_cast<int>(hardwareId.size()), __LINE__);
    return -1;
  }
  keep(gMasterbusHardwareID, hardwareId);
  std::printf("gMasterbusHardwareID:%s\n", gMasterbusHardwareID);

  const size_t backslash = hardwareId.find('\\');
  if (backslash == std::string::npos) {
    std::printf("find servername from inf failed line:%d\n", __LINE__);
    return -1;
  }
  const std::string serviceName = hardwareId.substr(backslash + 1);
  if (!validServiceName(serviceName)) {
    std::printf("invalid servername from inf line:%d\n", __LINE__);
    return -1;
  }
  keep(gMasterbusServiceName, serviceName);
  std::printf("gMasterbusServiceName:%s\n", gMasterbusServiceName);

  std::string tcpbusName;
  // TethraMasterBus gives Tethra by the second branch. A name that starts with MasterBus gives an
  // empty second name and still counts as success, so users of that name must test for it.
  if (const size_t mbus = serviceName.find("MBus"); mbus != std::string::npos) {
    tcpbusName = serviceName.substr(0, mbus) + "TcpBus";
  } else if (const size_t masterBus = serviceName.find("MasterBus"); masterBus != std::string::npos) {
    tcpbusName = serviceName.substr(0, masterBus);
  } else {
    std::printf("find tcpbusname from inf failed line:%d\n", __LINE__);
    return -1;
  }
  // Needed although serviceName was checked: TcpBus is two characters longer than MBus, so a
  // 126-character name ending in MBus grows to 128, one more than fits.
  if (tcpbusName.size() >= kNameSize) {
    std::printf("tcpbusname too long line:%d\n", __LINE__);
    return -1;
  }
  keep(gTcpbusServiceName, tcpbusName);
  std::printf("gTcpbusServiceName:%s\n", gTcpbusServiceName);
  return 0;
}

// Takes a path or a bare name, but SetupUninstallOEMInf wants only the name:
// C:\Windows\INF\oem5.inf is passed as oem5.inf. Bit 0 of flags forces the removal even if a
// device still uses the INF. Gives 0 on success, otherwise 2.
int cmdDPDelete(const char* infFile, unsigned flags) {
  const auto uninstall = reinterpret_cast<SetupUninstallOEMInfAFunction>(lookUp("setupapi.dll", "SetupUninstallOEMInfA"));
  if (uninstall == nullptr) {
    std::printf("line:%d error:%08X\n", __LINE__, GetLastError());
    return 2;
  }
  const char* slash = std::strrchr(infFile, '\\');
  const char* fileName = slash != nullptr ? slash + 1 : infFile;
  if (!uninstall(fileName, (flags & 1) != 0 ? SUOI_FORCEDELETE : 0, nullptr)) {
    std::printf("line:%d error:%08X\n", __LINE__, GetLastError());
    return 2;
  }
  return 0;
}

namespace {

// Uninstalls the OEM INF files whose Provider equals kProvider, case included. The match looks at
// neither brand key nor hardware id, so packages with this provider for other service names go
// too.
void removeOemInfs() {
  std::printf("Search driver...\n");
  const std::string windows = windowsFolder();
  if (windows.empty()) {
    std::printf("line:%d error:%08X\n", __LINE__, GetLastError());
    return;
  }
  const std::string pattern = windows + "\\INF\\OEM*.INF";
  WIN32_FIND_DATAA found{};
  HANDLE search = FindFirstFileA(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    std::printf("line:%d error:%08X\n", __LINE__, GetLastError());
    return;
  }
  do {
    const std::string file = windows + "\\INF\\" + found.cFileName;
    HINF inf = SetupOpenInfFileA(file.c_str(), nullptr, INF_STYLE_WIN4, nullptr);
    if (inf == INVALID_HANDLE_VALUE) {
      std::printf("open inf failed file:%s line:%d error:%08X\n", file.c_str(), __LINE__, GetLastError());
      continue;
    }
    char provider[256] = {};
    INFCONTEXT context{};
    const bool read = SetupFindFirstLineA(inf, "Version", "Provider", &context) &&
                      SetupGetStringFieldA(&context, 1, provider, sizeof provider, nullptr);
    SetupCloseInfFile(inf);
    if (!read) provider[0] = '\0';
    std::printf("    Provider:%s\n", provider);
    if (std::strcmp(provider, kProvider) == 0) {
      std::printf("    match inf file:%s\n", file.c_str());
      std::printf("    cmdDPDelete ret:%d\n", cmdDPDelete(file.c_str(), 1));
    }
  } while (FindNextFileA(search, &found));
  FindClose(search);
}

}  // namespace

// Compares only the first hardware id of a node, case included. The result is 0 whatever happens,
// so callers cannot tell from it whether a node was found or removed.
int cmdRemove(const char* hardwareId) {
  // Without DIGCF_PRESENT the set also holds nodes whose device is not present, so leftovers of
  // earlier installs are found.
  HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
  if (set == INVALID_HANDLE_VALUE) {
    std::printf("line:%d error:%08X\n", __LINE__, GetLastError());
    return 0;
  }
  SP_DEVINFO_DATA data{sizeof(SP_DEVINFO_DATA), {}, 0, 0};
  for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &data); ++index) {
    const std::string first = firstHardwareId(set, data);
    if (first != hardwareId) continue;
    std::printf("    Found target:%s, start remove device....\n", first.c_str());
    if (SetupDiRemoveDevice(set, &data)) {
      std::printf("Success\n");
    } else {
      std::printf("Failed\n");
      std::printf("line:%d error:%08X\n", __LINE__, GetLastError());
    }
    // Runs after a failed removal as well, but only when a node matched; without one the OEM INF
    // files stay.
    removeOemInfs();
  }
  SetupDiDestroyDeviceInfoList(set);
  return 0;
}

int copyDriverSys(const char* serviceName, const char* baseName) {
  std::string source = baseName;
  if (source.find(".sys") == std::string::npos) source += ".sys";
  const std::string target = driverFile(serviceName);
  if (target.empty() || target.size() >= MAX_PATH || source.size() >= MAX_PATH) {
    std::printf("CopyFile %s line:%d error:%08X\n", target.c_str(), __LINE__, ERROR_FILENAME_EXCED_RANGE);
    return -1;
  }
  if (!CopyFileA(source.c_str(), target.c_str(), FALSE)) {
    std::printf("CopyFile %s line:%d error:%08X\n", target.c_str(), __LINE__, GetLastError());
    return -1;
  }
  return 0;
}

// Writes the service entry straight into the registry instead of going through the service
// manager. It stops at the first value that fails and leaves the key partly filled, so the caller
// has to delete it.
int createDriverService(const char* serviceName) {
  const std::string key = std::string(kServicesKey) + serviceName;
  HUSKEY handle = nullptr;
  LONG error = SHRegCreateUSKeyA(key.c_str(), KEY_ALL_ACCESS, nullptr, &handle, SHREGSET_FORCE_HKLM);
  if (error != ERROR_SUCCESS) {
    std::printf("SHRegCreateUSKey line:%d error:%08X\n", __LINE__, static_cast<unsigned>(error));
    return -1;
  }
  int result = 0;
  // The path is relative to the Windows folder. Names accepted by validServiceName have no dot, so
  // this is the same file that driverFile names.
  const std::string imagePath = std::string("system32\\drivers\\") + serviceName + ".sys";
  // In a service key these values mean normal error control, start on demand and a kernel driver.
  const DWORD errorControl = 1, start = 3, type = 1;
  struct Value {
    const char* name;
    DWORD type;
    const void* data;
    DWORD size;
  } values[] = {
      {"ImagePath", REG_EXPAND_SZ, imagePath.c_str(), static_cast<DWORD>(imagePath.size() + 1)},
      {"ErrorControl", REG_DWORD, &errorControl, 4},
      {"Start", REG_DWORD, &start, 4},
      {"Type", REG_DWORD, &type, 4},
  };
  for (const Value& value : values) {
    error = SHRegSetUSValueA(key.c_str(), value.name, value.type, value.data, value.size, SHREGSET_FORCE_HKLM);
    if (error != ERROR_SUCCESS) {
      std::printf("SHRegSetUSValue line:%d error:%08X\n", __LINE__, static_cast<unsigned>(error));
      result = -1;
      break;
    }
  }
  SHRegCloseUSKey(handle);
  return result;
}

// Installs the INF's driver on the devices with this hardware id, so a matching node must already
// exist. Each branch tests one step and prints its failure; the last one alone sets the result to
// 0.
int cmdUpdate(const char* infName, const char* hardwareId) {
  int result = 2;
  const auto path = fullPath(infName);
  if (!path || GetFileAttributesA(path->c_str()) == INVALID_FILE_ATTRIBUTES) {
    std::printf("line:%d error:%08X\n", __LINE__, GetLastError());
  } else if (const auto update = reinterpret_cast<UpdateDriverForPlugAndPlayDevicesAFunction>(
                 lookUp("newdev.dll", "UpdateDriverForPlugAndPlayDevicesA"));
             update == nullptr) {
    std::printf("line:%d error:%08X\n", __LINE__, GetLastError());
  } else if (!update(nullptr, hardwareId, path->c_str(), INSTALLFLAG_FORCE, nullptr)) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) {
      std::printf("Update Device Driver failed line:%d ERROR_FILE_NOT_FOUND inf:%s\n", __LINE__, path->c_str());
    } else {
      std::printf("Update Device Driver failed line:%d error:%08X\n", __LINE__, error);
    }
  } else {
    result = 0;
  }
  if (result != 0) {
    std::printf("cmdUpdate result:%d\n", result);
  } else {
    std::printf("cmdUpdate ok\n");
  }
  return result;
}

// The id must be set before the node is registered, and the node registered before cmdUpdate,
// which finds it by that id. DICD_GENERATE_ID makes a new instance on each call, so old nodes have
// to be removed beforehand. If only the update fails, the registered node stays and the caller
// must remove it.
int cmdInstall(const char* infName, const char* hardwareId) {
  const auto path = fullPath(infName);
  const size_t idLength = std::strlen(hardwareId);
  if (!path || idLength + 2 > 256) {
    std::printf("line:%d error:%08X\n", __LINE__, path ? ERROR_INVALID_PARAMETER : GetLastError());
    return 2;
  }
  // A multi-string of one entry.
  char hardwareIdList[256] = {};
  // The zeroed array supplies the two terminators, which limits the id to 254 characters. For
  // root\TethraUDSMBus, 18 characters are copied and 20 bytes are stored as the property.
  std::memcpy(hardwareIdList, hardwareId, idLength);

  GUID classGuid{};
  char className[32] = {};
  if (!SetupDiGetINFClassA(path->c_str(), &classGuid, className, sizeof className, nullptr)) {
    std::printf("line:%d error:%08X\n", __LINE__, GetLastError());
    return 2;
  }
  HDEVINFO set = SetupDiCreateDeviceInfoList(&classGuid, nullptr);
  if (set == INVALID_HANDLE_VALUE) {
    std::printf("line:%d error:%08X\n", __LINE__, GetLastError());
    return 2;
  }
  int result = 2;
  SP_DEVINFO_DATA data{sizeof(SP_DEVINFO_DATA), {}, 0, 0};
  if (!SetupDiCreateDeviceInfoA(set, className, &classGuid, nullptr, nullptr, DICD_GENERATE_ID, &data)) {
    std::printf("line:%d error:%08X\n", __LINE__, GetLastError());
  } else if (!SetupDiSetDeviceRegistryPropertyA(set, &data, SPDRP_HARDWAREID,
                                                reinterpret_cast<const BYTE*>(hardwareIdList),
                                                static_cast<DWORD>(idLength + 2))) {
    std::printf("line:%d error:%08X\n", __LINE__, GetLastError());
  } else if (!SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &data)) {
    std::printf("line:%d error:%08X\n", __LINE__, GetLastError());
  } else {
    result = cmdUpdate(infName, hardwareId);
  }
  SetupDiDestroyDeviceInfoList(set);
  if (result != 0) {
    std::printf("cmdInstall result:%d\n", result);
  } else {
    std::printf("cmdInstall OK\n");
  }
  return result;
}

// A file that is already gone also gives -1, so the result does not show that something was left
// behind.
int deleteDriverSys(const char* serviceName) {
  const std::string path = driverFile(serviceName);
  if (path.empty() || !DeleteFileA(path.c_str())) {
    const DWORD error = path.empty() ? ERROR_PATH_NOT_FOUND : GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) {
      std::printf("deletefile %s line:%d ERROR_FILE_NOT_FOUND\n", path.c_str(), __LINE__);
    } else {
      std::printf("deletefile %s line:%d error:%08X\n", path.c_str(), __LINE__, error);
    }
    return -1;
  }
  return 0;
}

int deleteDriverService(const char* serviceName) {
  const std::string key = std::string(kServicesKey) + serviceName;
  // SHDeleteKey removes subkeys as well, so entries added below the service's key do not block its
  // deletion.
  const LONG error = SHDeleteKeyA(HKEY_LOCAL_MACHINE, key.c_str());
  if (error == ERROR_FILE_NOT_FOUND) {
    std::printf("SHDeleteKey line:%d service:%s not exist\n", __LINE__, serviceName);
    return -1;
  }
  if (error != ERROR_SUCCESS) {
    std::printf("SHDeleteKey line:%d error:%08X\n", __LINE__, static_cast<unsigned>(error));
    return -1;
  }
  return 0;
}

// Has to run while the device node exists, because it reaches the driver through the node's
// interface path; an uninstall therefore calls it before cmdRemove. Failures are only printed, and
// the result stays 0.
int cmdAbortAll(const char* hardwareId) {
  HDEVINFO set =
      SetupDiGetClassDevsA(&kHostControllerInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) {
    std::printf("line:%d error:%08X\n", __LINE__, GetLastError());
    return 0;
  }
  SP_DEVINFO_DATA data{sizeof(SP_DEVINFO_DATA), {}, 0, 0};
  for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &data); ++index) {
    if (firstHardwareId(set, data) != hardwareId) continue;
    SP_DEVICE_INTERFACE_DATA interfaceData{sizeof(SP_DEVICE_INTERFACE_DATA), {}, 0, 0};
    if (!SetupDiEnumDeviceInterfaces(set, &data, &kHostControllerInterface, 0, &interfaceData)) {
      std::printf("SetupDiEnumDeviceInterfaces error:%d\n", static_cast<int>(GetLastError()));
      continue;
    }
    DWORD required = 0;
    SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, nullptr, 0, &required, nullptr);
    // At least the structure's size, so that setting cbSize stays inside the buffer even when the
    // size query gave 0.
    std::vector<uint8_t> buffer(std::max<size_t>(required, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)));
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (required == 0 ||
        !SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, detail, required, nullptr, nullptr)) {
      std::printf("line:%d error:%08X %u\n", __LINE__, GetLastError(), required);
      continue;
    }
    HANDLE device = CreateFileA(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
      std::printf("open mbus %s failed\n", detail->DevicePath);
      continue;
    }
    DWORD returned = 0;
    if (!DeviceIoControl(device, IOCTL_ABORT_ALL, nullptr, 0, nullptr, 0, &returned, nullptr)) {
      std::printf("ioctl IOCTL_ABORT_ALL failed\n");
    }
    CloseHandle(device);
  }
  SetupDiDestroyDeviceInfoList(set);
  return 0;
}

void isWin10() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return;
  DWORD major = 0, type = 0, size = sizeof major;
  // Windows has this value from version 10 on; on earlier systems the query fails, gWin10 stays
  // false and Tethra.inf is installed.
  if (RegQueryValueExA(key, "CurrentMajorVersionNumber", nullptr, &type, reinterpret_cast<BYTE*>(&major), &size) ==
          ERROR_SUCCESS &&
      type == REG_DWORD && major > 9) {
    gWin10 = true;
    std::printf("Found win10\n");
  }
  RegCloseKey(key);
}

// Gives -1 when the preparation before the command fails, 1 for a failed install and 0 otherwise,
// which includes too few arguments, an unknown command and an uninstall whose steps failed.
int installerMain(int argc, char** argv) {
  win32::registerSetupLibraries();
  std::printf("version:%s\n", kVersion);
  // Every step below works in the machine state: without it there is nothing to install from or into.
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "TeDrvInst";
  if (const char* slash = std::strrchr(program, '/')) program = slash + 1;
  if (!tethra::sysroot::usableRoot(program, stdout)) return -1;
  isWin10();

  // The package files lie next to the program.
  char module[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameA(nullptr, module, MAX_PATH);
  if (length > 0 && length < MAX_PATH) {
    if (char* slash = std::strrchr(module, '\\')) {
      slash[1] = '\0';
      SetCurrentDirectoryA(module);
    }
  }

  if (argc < 3) {
    std::printf("parameter too few\n");
    return 0;
  }
  if (!setBrandKey(argv[1])) {
    std::printf("brand key too long or empty\n");
    return -1;
  }
  // The names come from Tethra.inf even when TethraWin10.inf is installed later, so both files
  // must carry the same hardware id or the update finds no match.
  if (loadInfIds("Tethra.inf") != 0) return -1;

  const std::string command = argv[2];
  int exitCode = 0;
  if (command == "install") {
    cmdRemove(gMasterbusHardwareID);
    // The first step that fails ends the install and what was set up goes again: a device node and a
    // service key without their driver file would only leave a driver that cannot start.
    const bool installed = copyDriverSys(gMasterbusServiceName, "TethraUDSMBus") == 0 &&
                           createDriverService(gMasterbusServiceName) == 0 &&
                           cmdInstall(gWin10 ? "TethraWin10.inf" : "Tethra.inf", gMasterbusHardwareID) == 0;
    if (!installed) {
      std::printf("install driver failed, start remove driver\n");
      // The three calls fit whichever step failed: a part that was not set up only makes its own
      // deletion print a message.
      cmdRemove(gMasterbusHardwareID);
      deleteDriverSys(gMasterbusServiceName);
      deleteDriverService(gMasterbusServiceName);
      exitCode = 1;
    }
  } else if (command == "uninstall") {
    cmdAbortAll(gMasterbusHardwareID);
    cmdRemove(gMasterbusHardwareID);
    deleteDriverSys(gMasterbusServiceName);
    // An empty second name would name the drivers folder's ".sys" and the services key itself.
    if (gTcpbusServiceName[0] != '\0') deleteDriverSys(gTcpbusServiceName);
    deleteDriverService(gMasterbusServiceName);
    if (gTcpbusServiceName[0] != '\0') deleteDriverService(gTcpbusServiceName);
  } else if (command == "test") {
  } else {
    std::printf("parameter error\n");
  }
  std::fflush(stdout);
  return exitCode;
}

}  // namespace tedrvinst
