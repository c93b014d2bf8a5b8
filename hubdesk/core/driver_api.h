#pragma once
/*
 * Hub Desk's only door to the driver: finds and opens the driver's control device and offers one
 * function per IO control request. Each request returns only after the driver has answered it.
 *
 * The control handle is opened for overlapped I/O (the listener keeps its event read pending on it);
 * every request here carries its own OVERLAPPED and event and waits for exactly its own completion, so
 * requests from several threads and the pending read share the handle safely.
 */
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "hubdesk/core/server_model.h"
#include "platform/win32/guid.h"
#include "platform/win32/win32_types.h"

// The opened control device; INVALID_HANDLE_VALUE until DriverAPI::GetMasterBus opened it. Atomic: the
// driver listener reads it while the execute thread opens it, and must see the open.
extern std::atomic<HANDLE> masterBusHandle;
// The interface class of the control device (setting `masterBus`).
extern GUID MasterBusGUID;

constexpr DWORD USBUS_GET_BUS_LIST_CODE = 0x222000;
constexpr DWORD USBUS_CLIENT_EXIT_CODE = 0x222018;
constexpr DWORD USBUS_UDP_PACKET_CODE = 0x22201C;
constexpr DWORD USBUS_GET_VERSION_CODE = 0x222020;
constexpr DWORD USBUS_GET_DEVICE_LIST_CODE = 0x222044;
constexpr DWORD USBUS_CLAIM_DEVICE_CODE = 0x222048;
constexpr DWORD USBUS_RELEASE_DEVICE_CODE = 0x22204C;
constexpr DWORD USBUS_IOCTL_LOCK_DEVICE = 0x222060;
constexpr DWORD USBUS_UNLOCK_DEVICE = 0x222064;
constexpr DWORD USBUS_REQUEST_TO_USE_DEVICE_CODE = 0x222068;

// The five texts per server of a bus list, in reply order.
struct BusListTexts {
  std::vector<std::string> ips, names, locations, macs, announces;
};

namespace DriverAPI {

bool GetMasterBus();
// On an invalid reply the texts stay as they were; false then.
bool GetMasterBusVersion(std::string& busVersion, std::string& driverVersion);
// The number of servers (their texts appended), or -1 when the list could not be read.
int GetBusList(BusListTexts& servers);
// The server's devices (address in network byte order), or null when the list could not be read.
std::unique_ptr<CDeviceList> GetDeviceList(uint32_t serverIp);
bool ClaimDevice(const std::string& ip, const std::string& deviceNo);
// Also true when the driver answers that the device is not claimed.
bool ReleaseDevice(const std::string& ip, const std::string& deviceNo);
bool LockDevice(const std::string& ip, const std::string& deviceNo, uint32_t time, uint8_t type);
bool UnlockDevice(const std::string& ip, const std::string& deviceNo, uint8_t type);
// kind: 1 request, 2 reject, 3 cancel; remoteIp dotted or empty.
bool RequestDevice(const std::string& ip, const std::string& deviceNo, const std::string& remoteIp,
                   uint8_t kind);
void Abort();
// Hands one accepted datagram (sender in network byte order) to the driver; logged and dropped while
// the control device is not open. A big-endian port 20005 at payload offset 6 is swapped first.
void ParseUdpPacket(uint32_t sourceIp, std::span<const uint8_t> payload);
// Ejects the device node of a USB device: 0 accepted, -1 no registry key of the device (or ids that
// cannot name one node: vendor and product not four hexadecimal digits, a serial with '\', '/' or
// control characters or over 127 characters), -2 no device node, -3 vetoed or the request failed.
int ejectDevice(const std::string& vid, const std::string& pid, const std::string& serial);

}  // namespace DriverAPI

// The readers of the two list replies, on the bytes the driver returned (never beyond them).
// A bus list: the number of servers, their texts appended; -1 (nothing appended) when an entry runs
// past the reply or fewer entries came than counted.
int parseBusList(std::span<const uint8_t> reply, BusListTexts& servers);
// A device list: null when an entry runs past the reply or the reply is shorter than its header.
std::unique_ptr<CDeviceList> parseDeviceList(std::span<const uint8_t> reply);

// A narrow text from the driver: at most `length` bytes, cut at its first NUL and to 63 bytes (its
// field), taken in the ANSI code page (ill-formed bytes become U+FFFD) and kept as UTF-8.
std::string driverText(const uint8_t* bytes, size_t length);

// Dotted text of an address in network byte order.
std::string ipText(uint32_t networkOrder);
// The address of dotted text in network byte order (inet_addr's rules).
uint32_t ipValue(const std::string& dotted);
