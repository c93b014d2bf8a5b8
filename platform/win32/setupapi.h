#pragma once
/*
 * SetupAPI: device information sets over the device tree, and device interfaces.
 *
 * The device tree is the registry's HKLM\SYSTEM\CurrentControlSet\Enum\<enumerator>\<device>\<instance>:
 * one key per device node, present or not, with its properties as values (HardwareID REG_MULTI_SZ,
 * Class, ClassGUID, Service, DeviceDesc, Driver, InfPath). An interface of class {GUID} is present while
 * its driver host serves the socket <sysroot>/run/devices/{GUID}/<n>; the interface's device path is
 * that socket's path, which CreateFileW opens. The host names the node an interface belongs to in the
 * value "DeviceInstance" of HKLM\SYSTEM\CurrentControlSet\Control\DeviceClasses\{GUID}\<n>.
 *
 * Promises:
 * - SetupDiGetClassDevs takes a snapshot. With DIGCF_DEVICEINTERFACE (and a class GUID): the present
 *   interfaces of that class in instance order (sockets named by a decimal number; other entries are
 *   skipped; no folder means an empty set), and as its elements the device nodes those interfaces name,
 *   each once, in the order of their first interface. With DIGCF_ALLCLASSES: every node of the tree, in
 *   the registry's key order, DIGCF_PRESENT or not (nodes are not told apart by presence). Other uses
 *   give ERROR_NOT_SUPPORTED; failure gives INVALID_HANDLE_VALUE.
 * - SetupDiEnumDeviceInfo gives element `index` (ERROR_NO_MORE_ITEMS past the end); SP_DEVINFO_DATA's
 *   cbSize must be sizeof(SP_DEVINFO_DATA) (ERROR_INVALID_USER_BUFFER otherwise).
 * - SetupDiEnumDeviceInterfaces gives member `index` of the interfaces of the set (no element given) or
 *   of that element, ERROR_NO_MORE_ITEMS past the end (or for another class).
 * - SetupDiGetDeviceInterfaceDetail (W: UTF-16, A: 8-bit) follows the platform's two-call protocol: with
 *   no buffer (size 0) it fails with ERROR_INSUFFICIENT_BUFFER and stores the size needed; a smaller
 *   buffer fails the same way; a buffer whose cbSize is not the structure's size, or too small for even
 *   the empty path, gives ERROR_INVALID_USER_BUFFER. The W form can be told to fail
 *   (failure_injection.h).
 * - SetupDiGet/SetDeviceRegistryPropertyA read and write the node's values (8-bit text; a multi-string
 *   is its strings, each with its NUL, and one more NUL). A property the node lacks gives
 *   ERROR_INVALID_DATA; a buffer too small ERROR_INSUFFICIENT_BUFFER with the size needed.
 * - SetupDiCreateDeviceInfoList gives an empty set of a setup class. SetupDiCreateDeviceInfoA with
 *   DICD_GENERATE_ID adds an element "ROOT\<class name in upper case>\<NNNN>", the lowest four-digit
 *   number that no node and no element of the set has; it is kept in the set only (its properties
 *   too) until SetupDiCallClassInstaller(DIF_REGISTERDEVICE) writes the node into the tree
 *   (ERROR_DEVINST_ALREADY_EXISTS when another process wrote it meanwhile). An element never registered
 *   goes with its set. Other installer functions give ERROR_DI_DO_DEFAULT and do nothing.
 * - SetupDiRemoveDevice first stops the node's driver, as removing a device does on the platform: every
 *   driver host serving one of the interfaces the node's DeviceClasses entries name (the process that
 *   listens on the socket) gets SIGTERM and is waited for (up to 30 s), so no driver runs on that its
 *   device's interfaces no longer reach (ERROR_ACCESS_DENIED, nothing removed, when a host cannot be
 *   signalled; a host in the calling process is left alone). It then deletes the node with its values
 *   and sub-keys, and those interface entries.
 * - A set is released by SetupDiDestroyDeviceInfoList only (CloseHandle refuses it).
 * - For error-path runs of whole programs, <sysroot>/machine/failing-calls may list, one per line,
 *   the calls that fail as a full disk makes them fail: "SetupDiCallClassInstaller"
 *   (ERROR_NOT_ENOUGH_MEMORY, nothing written).
 * Does not: enumerate by setup class, keep device states, problem codes, parents or children, or
 * start any driver.
 */
#include <cstddef>

#include "platform/win32/guid.h"
#include "platform/win32/win32_types.h"

using HDEVINFO = void*;

constexpr DWORD DIGCF_PRESENT = 0x00000002;
constexpr DWORD DIGCF_ALLCLASSES = 0x00000004;
constexpr DWORD DIGCF_DEVICEINTERFACE = 0x00000010;

constexpr DWORD SPINT_ACTIVE = 0x00000001;

constexpr DWORD DICD_GENERATE_ID = 0x00000001;
constexpr DWORD DIF_REGISTERDEVICE = 0x00000019;

constexpr DWORD SPDRP_DEVICEDESC = 0x00000000;
constexpr DWORD SPDRP_HARDWAREID = 0x00000001;
constexpr DWORD SPDRP_SERVICE = 0x00000004;
constexpr DWORD SPDRP_CLASS = 0x00000007;
constexpr DWORD SPDRP_CLASSGUID = 0x00000008;
constexpr DWORD SPDRP_DRIVER = 0x00000009;

constexpr DWORD ERROR_DEVINST_ALREADY_EXISTS = 0xE0000207;
constexpr DWORD ERROR_INVALID_REG_PROPERTY = 0xE0000209;
constexpr DWORD ERROR_NO_SUCH_DEVINST = 0xE000020B;
constexpr DWORD ERROR_DI_DO_DEFAULT = 0xE000020E;

struct SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
};
static_assert(sizeof(SP_DEVINFO_DATA) == 32 && offsetof(SP_DEVINFO_DATA, Reserved) == 24);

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

struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
  DWORD cbSize;
  char DevicePath[1];
};
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 8 &&
              offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) == 4);

HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, const WCHAR* enumerator, HWND parent, DWORD flags);
HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, const char* enumerator, HWND parent, DWORD flags);
HDEVINFO SetupDiCreateDeviceInfoList(const GUID* classGuid, HWND parent);

BOOL SetupDiEnumDeviceInfo(HDEVINFO deviceInfoSet, DWORD memberIndex, SP_DEVINFO_DATA* deviceInfoData);

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO deviceInfoSet, SP_DEVINFO_DATA* deviceInfoData,
                                 const GUID* interfaceClassGuid, DWORD memberIndex,
                                 SP_DEVICE_INTERFACE_DATA* deviceInterfaceData);

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO deviceInfoSet, SP_DEVICE_INTERFACE_DATA* deviceInterfaceData,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_W* deviceInterfaceDetailData,
                                      DWORD deviceInterfaceDetailDataSize, DWORD* requiredSize,
                                      SP_DEVINFO_DATA* deviceInfoData);
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO deviceInfoSet, SP_DEVICE_INTERFACE_DATA* deviceInterfaceData,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_A* deviceInterfaceDetailData,
                                      DWORD deviceInterfaceDetailDataSize, DWORD* requiredSize,
                                      SP_DEVINFO_DATA* deviceInfoData);

BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO deviceInfoSet, SP_DEVINFO_DATA* deviceInfoData, DWORD property,
                                       DWORD* propertyRegDataType, BYTE* propertyBuffer,
                                       DWORD propertyBufferSize, DWORD* requiredSize);
BOOL SetupDiSetDeviceRegistryPropertyA(HDEVINFO deviceInfoSet, SP_DEVINFO_DATA* deviceInfoData, DWORD property,
                                       const BYTE* propertyBuffer, DWORD propertyBufferSize);

BOOL SetupDiCreateDeviceInfoA(HDEVINFO deviceInfoSet, const char* deviceName, const GUID* classGuid,
                              const char* deviceDescription, HWND parent, DWORD creationFlags,
                              SP_DEVINFO_DATA* deviceInfoData);
BOOL SetupDiCallClassInstaller(DWORD installFunction, HDEVINFO deviceInfoSet, SP_DEVINFO_DATA* deviceInfoData);
BOOL SetupDiRemoveDevice(HDEVINFO deviceInfoSet, SP_DEVINFO_DATA* deviceInfoData);

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO deviceInfoSet);

namespace win32 {

// True when <sysroot>/machine/failing-calls lists `call` (see above).
bool machineFailsCall(const char* call);

}  // namespace win32
