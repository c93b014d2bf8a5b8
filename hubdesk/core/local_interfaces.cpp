/*
 * Prepares the program's networking: it starts Winsock, collects the usable adapters into a table
 * and supplies the computer's name. GetWindowsVersion drives the first two, building a new table
 * aside and then publishing it under a mutex. LocalInterfaces hands out copies made under the same
 * mutex, so no reader holds a reference to the shared table. The two atomic flags lie outside the
 * mutex and tell whether Winsock started and whether the last table had an entry.
 */
#include "hubdesk/core/local_interfaces.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "hubdesk/core/debug_log.h"
#include "platform/sysroot/utf16.h"
#include "platform/win32/ip_helper.h"
#include "platform/win32/system_info.h"
#include "platform/win32/win32_error.h"
#include "platform/win32/winsock.h"

std::atomic<bool> g_networkReady{false};
std::atomic<bool> g_socketStarted{false};

namespace {

std::mutex& tableLock() {
  static std::mutex lock;
  return lock;
}

LocalInterfaceTable& table() {
  static LocalInterfaceTable interfaces;
  return interfaces;
}

bool skippedType(UINT type) {
  switch (type) {
    case MIB_IF_TYPE_OTHER:
    case MIB_IF_TYPE_TOKENRING:
    case MIB_IF_TYPE_FDDI:
    case MIB_IF_TYPE_PPP:
    case MIB_IF_TYPE_LOOPBACK:
    case MIB_IF_TYPE_SLIP:
      return true;
    default:
      return false;
  }
}

void copyAddressText(char (&to)[16], const char* from) {
  const size_t length = strnlen(from, sizeof(to) - 1);
  std::memcpy(to, from, length);
  to[length] = '\0';
}

// Fills the entries from index 0 and returns their number; storing it in the table is left to the
// caller.
int GetMacAddressFor98(LocalInterfaceTable& built) {
  ULONG size = sizeof(IP_ADAPTER_INFO);
  std::vector<IP_ADAPTER_INFO> list(1);
  ULONG result = GetAdaptersInfo(list.data(), &size);
  // One adapter fits the first buffer and is read at once; only a real failure leaves the table empty.
  if (result == ERROR_BUFFER_OVERFLOW) {
    // Rounds up to whole elements: if one had 640 bytes, a need of 1300 would give (1300 + 639) /
    // 640 = 3.
    list.resize((size + sizeof(IP_ADAPTER_INFO) - 1) / sizeof(IP_ADAPTER_INFO));
    size = static_cast<ULONG>(list.size() * sizeof(IP_ADAPTER_INFO));
    result = GetAdaptersInfo(list.data(), &size);
    if (result != ERROR_SUCCESS) {
      DebugLog("[GetMacAddressFor98]: .GetAdaptersInfo Fail after allocating memory success : Error %d\n",
               static_cast<int>(result));
      return 0;
    }
  } else if (result != ERROR_SUCCESS) {
    DebugLog("[GetMacAddressFor98] GetAdaptersInfo Fail ! Error: %d\n", static_cast<int>(result));
    return 0;
  }
  int count = 0;
  // The Next pointers lead into the list's own buffer, so it must not be resized during the walk.
  for (const IP_ADAPTER_INFO* adapter = list.data(); adapter != nullptr; adapter = adapter->Next) {
    DebugLog("[GetMacAddressFor98] pAdapter->Type : %u (MIB_IF_TYPE_ETHERNET is %u)\n", adapter->Type,
             MIB_IF_TYPE_ETHERNET);
    const char* ip = adapter->IpAddressList.IpAddress.String;
    const bool zeroMac = std::all_of(adapter->Address, adapter->Address + 6, [](BYTE b) { return b == 0; });
    // An adapter without an IPv4 address reports 0.0.0.0. Only the first address of an adapter is
    // looked at.
    if (skippedType(adapter->Type) || std::strcmp(ip, "0.0.0.0") == 0 || zeroMac) continue;
    if (count == MAX_LOCAL_INTERFACES) break;  // the table is full: further adapters get no socket
    LocalInterface& slot = built.entries[count++];
    std::memcpy(slot.mac, adapter->Address, sizeof(slot.mac));
    copyAddressText(slot.ip, ip);
    copyAddressText(slot.mask, adapter->IpAddressList.IpMask.String);
    DebugLog("[GetMacAddressFor98] Adapter description: %s\n", adapter->Description);
    DebugLog("[GetMacAddressFor98] IP Address: %s\n", slot.ip);
  }
  DebugLog("[GetMacAddressFor98] mac Num: %d\n", count);
  return count;
}

}  // namespace

LocalInterfaceTable LocalInterfaces() {
  std::lock_guard lock(tableLock());
  return table();
}

void StartSocket() {
  // Winsock counts its startups, so the earlier one is given back before a new one is made.
  if (g_socketStarted) winsock::WSACleanup();
  g_socketStarted = false;
  winsock::WSADATA data;
  if (winsock::WSAStartup(winsock::MAKEWORD(2, 2), &data) != 0) {
    DebugLog("[StartSocket]: WSAStartup error !\n");
    return;
  }
  g_socketStarted = true;
}

void GetWindowsVersion() {
  if (!g_socketStarted) StartSocket();
  // Lowered before the rebuild and raised only after publishing, so it does not announce a table
  // that is still being built.
  g_networkReady = false;
  OSVERSIONINFOEXW extended{};
  extended.dwOSVersionInfoSize = sizeof(extended);
  OSVERSIONINFOW& info = extended;
  if (!GetVersionExW(&info)) {
    // The size field tells Windows which structure it gets; if the extended one is refused, the
    // basic one is tried.
    info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
    GetVersionExW(&info);
  }
  // Major version in the low byte, minor in the next, build in the upper half: 10.0 build 19045
  // gives 4A65000A.
  const DWORD version = info.dwMajorVersion | (info.dwMinorVersion << 8) | (info.dwBuildNumber << 16);
  DebugLog("GetWindowsVersion(): Major: %d, Minor: %d, Version: %08X\n",
           static_cast<int>(info.dwMajorVersion), static_cast<int>(info.dwMinorVersion), version);
  LocalInterfaceTable built;
  const int count = GetMacAddressFor98(built);
  DebugLog("GetMacAddress(): g_macNum (total # of mac): %d\n", count);
  built.count = count;
  {
    std::lock_guard lock(tableLock());
    table() = built;
  }
  g_networkReady = count > 0;
}

std::string GetComputerName() {
  WCHAR name[257];
  DWORD size = 257;
  if (!GetComputerNameW(name, &size)) {
    DebugLog("GetComputerName() Fail!\n");
    return {};
  }
  // On success the size is the length without the terminator, so the view covers just the name.
  std::string text = tethra::sysroot::utf16ToUtf8(std::u16string_view(name, size));
  DebugLog("GetComputerName() : %s\n", text.c_str());
  return text;
}
