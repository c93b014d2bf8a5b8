#pragma once
/*
 * The functions the installation tools look up by name at run time (library.h), and the driver store
 * behind two of them: UpdateDriverForPlugAndPlayDevicesA ("newdev.dll"), SetupUninstallOEMInfA
 * ("setupapi.dll") and IsWow64Process ("kernel32").
 *
 * Promises:
 * - registerSetupLibraries() makes the three libraries loadable with those exports; a test that wants
 *   one absent registers the library without it (or not at all).
 * - UpdateDriverForPlugAndPlayDevicesA takes a full INF path (INF_STYLE_WIN4, inf_file.h): a missing
 *   file gives ERROR_FILE_NOT_FOUND. It finds the install section for the hardware id (without case)
 *   through [Manufacturer] and its models section (decorated ".NTamd64" or ".NTx86" sections first), and
 *   the service of "<section>.Services" (AddService). Every node of the tree (setupapi.h) that lists
 *   the hardware id gets the driver: its values Service, DeviceDesc (the model's description), InfPath
 *   and InfSection are written, and the INF is copied to C:\Windows\INF\oem<N>.inf, the lowest N free.
 *   No such node gives ERROR_NO_SUCH_DEVINST, an INF without a driver for the id ERROR_NO_DRIVER_SELECTED;
 *   both change nothing. The reboot flag is always FALSE.
 * - SetupUninstallOEMInfA takes a file name only ("oem3.inf"; a path gives ERROR_INVALID_PARAMETER),
 *   deletes it from C:\Windows\INF (ERROR_FILE_NOT_FOUND when missing); a node still using it
 *   (InfPath) makes it fail with ERROR_INF_IN_USE_BY_DEVICES unless SUOI_FORCEDELETE is given.
 * - IsWow64Process answers for a 32-bit program: TRUE when the machine is 64-bit Windows, that is when
 *   HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment's PROCESSOR_ARCHITECTURE is
 *   "AMD64" (or "ARM64"); FALSE otherwise (also with no value: 32-bit Windows). Process handles are not
 *   looked at: the current process's answer is given.
 * Does not: run INF sections (copy files, add services or registry lines), sign or rank drivers,
 *   reuse an identical INF already in the store, or start devices.
 */
#include "platform/win32/win32_types.h"

constexpr DWORD INSTALLFLAG_FORCE = 0x00000001;
constexpr DWORD SUOI_FORCEDELETE = 0x00000001;
constexpr DWORD ERROR_NO_DRIVER_SELECTED = 0xE0000203;
constexpr DWORD ERROR_INF_IN_USE_BY_DEVICES = 0xE000023D;

using UpdateDriverForPlugAndPlayDevicesAFunction = BOOL (*)(HWND, const char*, const char*, DWORD, BOOL*);
using SetupUninstallOEMInfAFunction = BOOL (*)(const char*, DWORD, void*);
using IsWow64ProcessFunction = BOOL (*)(HANDLE, BOOL*);

BOOL UpdateDriverForPlugAndPlayDevicesA(HWND parent, const char* hardwareId, const char* fullInfPath,
                                        DWORD installFlags, BOOL* rebootRequired);
BOOL SetupUninstallOEMInfA(const char* infFileName, DWORD flags, void* reserved);
BOOL IsWow64Process(HANDLE process, BOOL* wow64Process);

namespace win32 {

void registerSetupLibraries();

}  // namespace win32
