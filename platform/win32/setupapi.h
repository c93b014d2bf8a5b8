#pragma once
/*
 * SetupAPI, for finding device interfaces: SetupDiGetClassDevsW, SetupDiEnumDeviceInterfaces,
 * SetupDiGetDeviceInterfaceDetailW, SetupDiDestroyDeviceInfoList.
 *
 * An interface of class {GUID} is present while its driver host serves the socket
 * <sysroot>/run/devices/{GUID}/<n>; the interface's device path is that socket's path, which CreateFileW
 * opens.
 *
 * Promises:
 * - SetupDiGetClassDevsW (DIGCF_DEVICEINTERFACE required) takes a snapshot: the sockets named by a
 *   decimal instance number in the class's folder, in number order; other entries are skipped. No folder
 *   means an empty set, not a failure. Later changes do not alter a set. Failure gives
 *   INVALID_HANDLE_VALUE.
 * - SetupDiEnumDeviceInterfaces gives member `index` of the set for that class, ERROR_NO_MORE_ITEMS past
 *   the end (or for another class); cbSize must be sizeof(SP_DEVICE_INTERFACE_DATA)
 *   (ERROR_INVALID_USER_BUFFER otherwise).
 * - SetupDiGetDeviceInterfaceDetailW follows the platform's two-call protocol: with no buffer (size 0)
 *   it fails with ERROR_INSUFFICIENT_BUFFER and stores the size needed; a buffer smaller than that fails
 *   the same way; a buffer whose cbSize is not sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W), or too small
 *   for even the empty path, gives ERROR_INVALID_USER_BUFFER. On success DevicePath holds the
 *   NUL-terminated UTF-16 path. It can be told to fail (failure_injection.h).
 * - A set is released by SetupDiDestroyDeviceInfoList only (CloseHandle refuses it).
 * Does not: enumerate device setup classes or device information elements (SP_DEVINFO_DATA arguments
 * must be null, the enumerator too), or tell registered-but-absent interfaces from present ones
 * (DIGCF_PRESENT changes nothing: an interface exists here only while its socket does).
 */
#include <cstddef>

#include "platform/win32/guid.h"
#include "platform/win32/win32_types.h"

using HDEVINFO = void*;

constexpr DWORD DIGCF_PRESENT = 0x00000002;
constexpr DWORD DIGCF_DEVICEINTERFACE = 0x00000010;

constexpr DWORD SPINT_ACTIVE = 0x00000001;

// Device information elements are not modelled; only null pointers of this type are accepted.
struct SP_DEVINFO_DATA;

struct SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;
  ULONG_PTR Reserved;
};
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32 && offsetof(SP_DEVICE_INTERFACE_DATA, Reserved) == 24);

// Allocated by the caller at the size the first detail call reports; the path runs past the one WCHAR.
struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
  DWORD cbSize;
  WCHAR DevicePath[1];
};
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8 &&
              offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) == 4);

HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, const WCHAR* enumerator, HWND parent, DWORD flags);

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO deviceInfoSet, SP_DEVINFO_DATA* deviceInfoData,
                                 const GUID* interfaceClassGuid, DWORD memberIndex,
                                 SP_DEVICE_INTERFACE_DATA* deviceInterfaceData);

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO deviceInfoSet, SP_DEVICE_INTERFACE_DATA* deviceInterfaceData,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_W* deviceInterfaceDetailData,
                                      DWORD deviceInterfaceDetailDataSize, DWORD* requiredSize,
                                      SP_DEVINFO_DATA* deviceInfoData);

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO deviceInfoSet);
