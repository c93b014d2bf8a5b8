/*
 * Turns requests to the driver into byte buffers sent through DeviceIoControl on one shared
 * handle, and turns the replies back into texts and device objects. GetMasterBus searches the
 * device interfaces and must have stored masterBusHandle before a request can succeed. The two
 * list calls check the reply with validReply, ask once more with a larger buffer if the reported
 * total calls for it, and hand the received bytes to parseBusList or parseDeviceList. The calls
 * about a single device share deviceRequest for their leading bytes and simpleRequest for sending
 * and logging. Ejecting bypasses the handle and works through the registry and the Plug and Play
 * configuration manager.
 */
#include "hubdesk/core/driver_api.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hubdesk/core/debug_log.h"
#include "hubdesk/core/registry_values.h"
#include "platform/win32/cfgmgr.h"
#include "platform/win32/code_page.h"
#include "platform/win32/device_io.h"
#include "platform/win32/event.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/setupapi.h"
#include "platform/win32/win32_error.h"

std::atomic<HANDLE> masterBusHandle{INVALID_HANDLE_VALUE};
GUID MasterBusGUID{};

namespace {

// Interface indexes GetMasterBus tries before it gives up, so that repeated enumeration errors
// cannot keep it looping.
constexpr DWORD kNumDevices = 64;
constexpr DWORD kVersionBufferSize = 64;
// First-try sizes of the two lists; a reply whose total is larger leads to a second request of
// that size.
constexpr DWORD kBusListBufferSize = 1024;
constexpr DWORD kDeviceListBufferSize = 2048;
// A list never needs more; a total above it is not believed.
constexpr DWORD kListLimit = 1u << 20;
constexpr size_t kTextField = 64;          // texts are cut to 63 bytes, as their buffers hold
// Unsigned because it is compared with GetLastError's DWORD: 4294967296 - 32 = 0xFFFFFFE0.
constexpr DWORD kNotClaimed = 0xFFFFFFE0;  // the driver's -32
constexpr size_t kMaxSerialCharacters = 127;
// Counted in WCHARs, as the eject call expects, not in bytes.
constexpr ULONG kVetoNameLength = 260;

// Assembled byte by byte, so `at` needs no alignment and the host's byte order does not matter: 10
// 02 00 00 gives 0x210 = 528. The caller must have checked that four bytes follow `at`. Each byte
// is widened before its shift, since a top byte of 0x80 or more would not fit a signed int.
uint32_t le32(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
         static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// Copies the four bytes unchanged, so the value stays in network order as ipText expects; memcpy
// also allows the unaligned offsets of the list entries.
uint32_t ipAt(std::span<const uint8_t> bytes, size_t at) {
  uint32_t ip = 0;
  std::memcpy(&ip, bytes.data() + at, 4);
  return ip;
}

void putIp(uint8_t* to, uint32_t ip) {
  std::memcpy(to, &ip, 4);
}

// One request on the control handle with its own OVERLAPPED and event, waited for to its completion.
// The input is the buffer's first `inSize` bytes (all of it when 0).
BOOL control(DWORD code, void* buffer, DWORD size, DWORD* bytes, DWORD inSize = 0) {
  *bytes = 0;
  // Manual reset, initially clear. GetOverlappedResult waits on this event; without one it would
  // wait on the device handle, which another request finishing there could signal.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return FALSE;
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  // One buffer serves as input and output, so the reply overwrites the request and a repeated
  // request has to be filled in again.
  BOOL ok = DeviceIoControl(masterBusHandle, code, buffer, inSize != 0 ? inSize : size, buffer, size, bytes,
                            &overlapped);
  // Waiting with TRUE keeps this frame alive until the driver is done with `overlapped` and the
  // caller's buffer; there is no timeout.
  if (!ok && GetLastError() == ERROR_IO_PENDING)
    ok = GetOverlappedResult(masterBusHandle, &overlapped, bytes, TRUE);
  // CloseHandle may change the last error, which callers read after a failure, so it is saved and
  // put back.
  const DWORD error = GetLastError();
  CloseHandle(event);
  SetLastError(error);
  return ok;
}

// A data reply is valid when the call succeeded, its uint32 total length is at least the 4 bytes of
// the length itself, and no more bytes came back than the buffer holds.
bool validReply(BOOL ok, const std::vector<uint8_t>& buffer, DWORD bytes) {
  // The byte count is tested before the length is read. A total above `bytes` still passes: the
  // list calls compare the two themselves to learn that the list did not fit.
  return ok && bytes >= 4 && bytes <= buffer.size() && le32(buffer, 0) >= 4;
}

// Common start of the single-device requests: address in bytes 0-3, device number in byte 4, the
// rest zero for the caller to fill. `size` must be at least 5. Text that does not start with a
// number gives device 0.
std::vector<uint8_t> deviceRequest(const std::string& ip, const std::string& deviceNo, size_t size) {
  std::vector<uint8_t> request(size, 0);
  putIp(request.data(), ipValue(ip));
  request[4] = static_cast<uint8_t>(std::atol(deviceNo.c_str()));
  return request;
}

// Sends the request and logs the outcome. `logFormat` must take the handle as %08X, then the
// result and the byte count as %d, in that order.
bool simpleRequest(DWORD code, std::vector<uint8_t>& request, const char* logFormat, DWORD* bytes) {
  const BOOL ok = control(code, request.data(), static_cast<DWORD>(request.size()), bytes);
  // Kept across the logging because ReleaseDevice decides by this error.
  const DWORD error = GetLastError();
  DebugLog(logFormat, static_cast<unsigned>(reinterpret_cast<uintptr_t>(masterBusHandle.load())), ok,
           static_cast<int>(*bytes));
  SetLastError(error);
  return ok != FALSE;
}

// Patterns with two placeholders leave `c` unused, which printf allows. Output is cut to 31
// characters.
std::string format(const char* pattern, int a, int b, int c = 0) {
  char text[32];
  std::snprintf(text, sizeof text, pattern, a, b, c);
  return text;
}

std::string upper(std::string text) {
  // The cast matters: toupper is undefined for negative values, which bytes of non-ASCII UTF-8
  // have where char is signed.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The first call has no output buffer and just returns the length, the second converts. The
// explicit input size keeps a terminator out of the count, and an empty text gives an empty
// result.
std::u16string widen(const std::string& text) {
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::u16string wide(static_cast<size_t>(std::max(length, 0)), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

// The server reports these texts; they become a registry path and a device instance id, so only ids
// that name one node there are used: four hexadecimal digits each for vendor and product, and a serial
// without path separators or control characters that fits an instance id.
bool usableDeviceIds(const std::string& vid, const std::string& pid, const std::string& serial) {
  const auto hex4 = [](const std::string& id) {
    return id.size() == 4 && std::all_of(id.begin(), id.end(),
                                         [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  };
  if (!hex4(vid) || !hex4(pid)) return false;
  size_t characters = 0;
  for (const char c : serial) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '\\' || c == '/') return false;
    // Counts characters, not bytes: UTF-8 continuation bytes (10xxxxxx) are passed over, so C3 A9
    // counts as one.
    if ((byte & 0xC0) != 0x80) ++characters;
  }
  return characters <= kMaxSerialCharacters;
}

}  // namespace

// Goes through UTF-16, since Windows converts between two narrow code pages only by way of it.
// Each direction takes two calls, one for the length and one for the text.
std::string driverText(const uint8_t* bytes, size_t length) {
  length = std::min(length, kTextField - 1);
  length = static_cast<size_t>(std::find(bytes, bytes + length, 0) - bytes);
  // MultiByteToWideChar treats an input length of 0 as an error, so empty text returns early.
  if (length == 0) return {};
  const auto* narrow = reinterpret_cast<const char*>(bytes);
  const int wideLength = MultiByteToWideChar(CP_ACP, 0, narrow, static_cast<int>(length), nullptr, 0);
  std::u16string wide(static_cast<size_t>(std::max(wideLength, 0)), u'\0');
  MultiByteToWideChar(CP_ACP, 0, narrow, static_cast<int>(length), wide.data(), wideLength);
  const int utf8Length =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideLength, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<size_t>(std::max(utf8Length, 0)), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideLength, text.data(), utf8Length, nullptr, nullptr);
  return text;
}

std::string ipText(uint32_t networkOrder) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &networkOrder, text, sizeof text);
  return text;
}

uint32_t ipValue(const std::string& dotted) {
  return inet_addr(dotted.c_str());
}

// The reply holds the total length, the server count at offset 4 and the entries from offset 8. An
// entry has 22 fixed bytes (address at 0, location at 4, MAC at 8, announce value at 14, name
// length at 18) and then the name. A first entry with a 5-byte name takes 27 bytes, so the second
// starts at 35. A count of 0 returns 0 and appends nothing.
int parseBusList(std::span<const uint8_t> reply, BusListTexts& servers) {
  if (reply.size() < 8) return -1;
  const uint32_t count = le32(reply, 4);
  // Collected here and appended after the loop, so a reply that fails halfway leaves `servers`
  // unchanged and its five vectors in step.
  BusListTexts read;
  // Stays at or below reply.size(), which keeps the subtraction in the loop from wrapping.
  size_t at = 8;
  for (uint32_t i = 0; i < count; ++i) {
    // A list cut short is no list: the model is not rebuilt from part of it.
    if (reply.size() - at < 22) return -1;
    const auto entry = reply.subspan(at);
    const uint32_t nameLength = le32(entry, 18);
    // Written as a subtraction because 22 + nameLength could wrap in 32 bits for a huge length;
    // the check above guarantees the 22.
    if (nameLength > entry.size() - 22) return -1;
    const uint32_t ip = ipAt(entry, 0);
    const uint8_t* mac = entry.data() + 8;
    // Six pairs of digits, five colons and the NUL: 12 + 5 + 1 = 18.
    char macText[18];
    std::snprintf(macText, sizeof macText, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3],
                  mac[4], mac[5]);
    read.ips.push_back(ipText(ip));
    read.names.push_back(driverText(entry.data() + 22, nameLength));
    read.locations.push_back(std::to_string(le32(entry, 4)));
    read.macs.push_back(macText);
    read.announces.push_back(std::to_string(le32(entry, 14)));
    // The address lies in network order in memory, so reading it bytewise gives the octets in
    // their written order.
    const auto* a = reinterpret_cast<const uint8_t*>(&ip);
    DebugLog("[DriverAPI] Bus(%d) : %s - %d.%d.%d.%d - %s - %02X%02X%02X%02X%02X%02X\n", static_cast<int>(i),
             read.names.back().c_str(), a[0], a[1], a[2], a[3], "", mac[0], mac[1], mac[2], mac[3], mac[4],
             mac[5]);
    // Advances by the length on the wire, not by that of the text, which driverText may have cut.
    at += 22 + nameLength;
  }
  const auto append = [](std::vector<std::string>& to, std::vector<std::string>& from) {
    to.insert(to.end(), from.begin(), from.end());
  };
  append(servers.ips, read.ips);
  append(servers.names, read.names);
  append(servers.locations, read.locations);
  append(servers.macs, read.macs);
  append(servers.announces, read.announces);
  return static_cast<int>(count);
}

// After the total length and the count, each entry has 27 fixed bytes: device number at 0, vendor
// at 1, product at 3, lock type at 5, lock counter at 6 and five text lengths from 7 to 26. The
// texts follow, then the interface block. A count of 0 gives an empty list, not null.
std::unique_ptr<CDeviceList> parseDeviceList(std::span<const uint8_t> reply) {
  if (reply.size() < 8) return nullptr;
  auto devices = std::make_unique<CDeviceList>();
  const uint32_t count = le32(reply, 4);
  size_t at = 8;
  for (uint32_t i = 0; i < count; ++i) {
    if (reply.size() - at < 27) return nullptr;
    const auto entry = reply.subspan(at);
    // Read position within the entry. Each check compares against what is left after `pos`, so
    // `pos` never passes the entry's end and the subtractions cannot wrap.
    size_t pos = 27;
    std::string texts[5];
    for (int t = 0; t < 5; ++t) {
      const uint32_t length = le32(entry, 7 + 4 * static_cast<size_t>(t));
      if (length > entry.size() - pos) return nullptr;
      texts[t] = driverText(entry.data() + pos, length);
      pos += length;
    }
    // The interface block is skipped: a count byte, then per interface two lengths and their bytes.
    if (entry.size() - pos < 1) return nullptr;
    const uint8_t interfaces = entry[pos++];
    for (uint8_t n = 0; n < interfaces; ++n) {
      if (entry.size() - pos < 8) return nullptr;
      // Added in 64 bits: in 32 bits, lengths of 0xFFFFFFFF and 2 would wrap to 1 and pass the
      // check below.
      const uint64_t skip = uint64_t{le32(entry, pos)} + le32(entry, pos + 4);
      pos += 8;
      if (skip > entry.size() - pos) return nullptr;
      pos += static_cast<size_t>(skip);
    }
    auto device = std::make_unique<CDevice>();
    // Names the texts in the order their lengths came; reordering these names would swap the
    // fields.
    const auto& [className, owner, manufacturer, product, serial] = texts;
    device->deviceNo = std::to_string(entry[0]);
    // Both ids are little-endian: bytes 34 12 make 0x1234 and the text "1234".
    const uint16_t vid = static_cast<uint16_t>(entry[1] | entry[2] << 8);
    const uint16_t pid = static_cast<uint16_t>(entry[3] | entry[4] << 8);
    device->vid = format("%02X%02X", vid >> 8, vid & 0xFF);
    device->pid = format("%02X%02X", pid >> 8, pid & 0xFF);
    device->className = upper(className);
    // An empty or all-blank manufacturer becomes a single space, and key1 below is built with that
    // space.
    device->manufacturer =
        manufacturer.find_first_not_of(' ') == std::string::npos ? std::string(" ") : manufacturer;
    device->product = product;
    device->owner = owner;
    device->serial = serial;
    // Taken as signed, so a byte of 0xFF becomes -1.
    device->deviceLockType = static_cast<int8_t>(entry[5]);
    device->deviceLockCounter = static_cast<int8_t>(entry[6]);
    // Vendor, product and serial, as in "1234-5678-SN1". Devices of one model that report the same
    // serial share this key.
    device->key2 = device->vid + "-" + device->pid + "-" + device->serial;
    // Class, manufacturer and product, as in "HID-Maker-Mouse"; for class UNKNOWN the key starts
    // at the manufacturer. The comparison works for any letter case because className is already
    // upper case.
    device->key1 = (device->className == "UNKNOWN" ? std::string() : device->className + "-") +
                   device->manufacturer + "-" + device->product;
    devices->push_back(std::move(device));
    // `pos` now equals the entry's full length, interface block included.
    at += pos;
  }
  return devices;
}

namespace DriverAPI {

// Opens the first interface of class MasterBusGUID whose path can be read; if that open fails, no
// further interface is tried. A handle that is already open is kept. The interface set is
// destroyed on each way out once it has been obtained.
bool GetMasterBus() {
  if (masterBusHandle != INVALID_HANDLE_VALUE) {
    DebugLog("[DriverAPI] Master Bus already exist : %p\n", masterBusHandle.load());
    return true;
  }
  HDEVINFO set =
      SetupDiGetClassDevsW(&MasterBusGUID, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) {
    DebugLog("[DriverAPI] GetMasterBus() : Fail to get hardwareDeviceInfo err = %08X\n",
             static_cast<unsigned>(GetLastError()));
    return false;
  }
  std::u16string path;
  DWORD index = 0;
  for (; index < kNumDevices; ++index) {
    SP_DEVICE_INTERFACE_DATA data{};
    // The call rejects the structure unless its size is filled in first.
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &MasterBusGUID, index, &data)) {
      // The end of the list stops the search; any other enumeration error moves on to the next
      // index.
      if (GetLastError() == ERROR_NO_MORE_ITEMS) {
        DebugLog("[DriverAPI] GetMasterBus() : SetupDiEnumDeviceInterfaces failed : No More Items !\n");
        SetupDiDestroyDeviceInfoList(set);
        return false;
      }
      DebugLog(
          "[DriverAPI] GetMasterBus() : SetupDiEnumDeviceInterfaces failed : Failed but might have more "
          "items ? \n");
      continue;
    }
    // The size query fails by design; any other failure is a detail that cannot be read.
    DWORD required = 0;
    if (!SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr) &&
        GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
      // Sized for at least the whole structure plus one WCHAR. The vector starts zeroed, so the
      // path is terminated even if the call fills all `required` bytes.
      std::vector<uint8_t> storage(std::max<DWORD>(required, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) +
                                   sizeof(WCHAR));
      auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
      // The size of the fixed structure, not of the buffer; the call checks this value.
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
      if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr)) {
        // Copied out because `storage` ends with this block.
        path = detail->DevicePath;
        break;
      }
    }
    DebugLog("[DriverAPI] GetMasterBus() : SetupDiGetDeviceInterfaceDetail failed err = %08X\n",
             static_cast<unsigned>(GetLastError()));
  }
  SetupDiDestroyDeviceInfoList(set);
  // Reached only when no index broke out of the loop, so `path` is still empty here.
  if (index == kNumDevices) {
    DebugLog("[DriverAPI] GetMasterBus() : index == NUM_DEVICES");
    return false;
  }
  // A UTF-16 unit needs at most three bytes in UTF-8, so this always fits. The narrow copy is for
  // the log; the open uses the wide path.
  std::string narrowPath(path.size() * 3 + 1, '\0');
  narrowPath.resize(static_cast<size_t>(std::max(
      0, WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), narrowPath.data(),
                             static_cast<int>(narrowPath.size()), nullptr, nullptr))));
  DebugLog("[DriverAPI] GetMasterBus() : funcClassDeviceData->DevicePath : %s\n", narrowPath.c_str());
  // Without FILE_FLAG_OVERLAPPED Windows would run operations on this handle one after another,
  // and the listener's pending read would hold up the requests. A failed open stores
  // INVALID_HANDLE_VALUE, so a later call can try again.
  masterBusHandle =
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (masterBusHandle == INVALID_HANDLE_VALUE) {
    DebugLog("[DriverAPI] GetMasterBus() : Fail to CreateFile : %d\n", static_cast<int>(GetLastError()));
    DebugLog("[DriverAPI] GetMasterBus() :INVALID_HANDLE_VALUE");
    return false;
  }
  return true;
}

// Three version bytes follow the length, hence the minimum of 7. Bytes 2, 0, 7 give bus version
// "2.0.7" and driver version "2.7", which leaves out the middle one.
bool GetMasterBusVersion(std::string& busVersion, std::string& driverVersion) {
  std::vector<uint8_t> buffer(kVersionBufferSize, 0);
  DWORD bytes = 0;
  const BOOL ok = control(USBUS_GET_VERSION_CODE, buffer.data(), kVersionBufferSize, &bytes);
  if (!validReply(ok, buffer, bytes) || bytes < 7) {
    DebugLog("[DriverAPI] GetMasterBusVersion Error : %d\n", static_cast<int>(GetLastError()));
    return false;
  }
  busVersion = format("%d.%d.%d", buffer[4], buffer[5], buffer[6]);
  driverVersion = format("%d.%d", buffer[4], buffer[6]);
  return true;
}

int GetBusList(BusListTexts& servers) {
  // Asked again with the size the first answer gave when the list did not fit.
  DWORD size = kBusListBufferSize;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::vector<uint8_t> buffer(size, 0);
    DWORD bytes = 0;
    const BOOL ok = control(USBUS_GET_BUS_LIST_CODE, buffer.data(), size, &bytes);
    DebugLog("[DriverAPI] GetBusList() : _mBusHandle = %08X result(%d) nBytes(%d)\n",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(masterBusHandle.load())), ok,
             static_cast<int>(bytes));
    if (!validReply(ok, buffer, bytes)) break;
    const uint32_t total = le32(buffer, 0);
    // A total of 1500 against 1024 bytes received leads to a second request with 1500. Past
    // kListLimit or on the second attempt, the bytes at hand are parsed instead.
    if (total > bytes && attempt == 0 && total <= kListLimit) {
      size = total;
      continue;
    }
    // Bytes beyond the total are ignored. If the total is still larger than what came,
    // parseBusList returns -1 unless all counted entries are complete.
    const int count = parseBusList(std::span(buffer).first(std::min<size_t>(bytes, total)), servers);
    if (count >= 0) return count;
    break;
  }
  DebugLog("[DriverAPI] Get Bus List Fail !\n");
  return -1;
}

std::unique_ptr<CDeviceList> GetDeviceList(uint32_t serverIp) {
  if (masterBusHandle == INVALID_HANDLE_VALUE) {
    DebugLog("[DriverAPI] Get Device List Fail,  Invalid tcpBusHandle\n");
    return nullptr;
  }
  // Asked again with the size needed when only the total came back.
  DWORD size = kDeviceListBufferSize;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::vector<uint8_t> buffer(size, 0);
    // The reply overwrites the address with the total length, so it is written anew into each
    // attempt's buffer.
    putIp(buffer.data(), serverIp);
    DWORD bytes = 0;
    const BOOL ok = control(USBUS_GET_DEVICE_LIST_CODE, buffer.data(), size, &bytes);
    if (!validReply(ok, buffer, bytes) || bytes > size) {
      if (bytes > size) {
        DebugLog("[DriverAPI] Get Device List Fail,  bufSize(%d) < nBytes(%d)\n", static_cast<int>(size),
                 static_cast<int>(bytes));
      } else {
        DebugLog("[DriverAPI] Get Device List Fail, result = %d\n", ok);
      }
      return nullptr;
    }
    const uint32_t total = le32(buffer, 0);
    // Unlike GetBusList, a list that is still incomplete is not parsed at all.
    if (total > bytes) {
      if (attempt == 0 && total <= kListLimit) {
        size = total;
        continue;
      }
      DebugLog("[DriverAPI] Get Device List Fail,  bufSize(%d) < nBytes(%d)\n", static_cast<int>(size),
               static_cast<int>(total));
      return nullptr;
    }
    // The total is at most `bytes`, and validReply held that to the buffer's size, so the span
    // stays inside.
    auto devices = parseDeviceList(std::span(buffer).first(total));
    if (devices == nullptr) DebugLog("[DriverAPI] Get Device List Fail, result = %d\n", ok);
    return devices;
  }
  return nullptr;
}

bool ClaimDevice(const std::string& ip, const std::string& deviceNo) {
  auto request = deviceRequest(ip, deviceNo, 5);
  DWORD bytes = 0;
  return simpleRequest(USBUS_CLAIM_DEVICE_CODE, request,
                       "[DriverAPI] ClaimDevice() : masterBusHandle = %08X, result(%d), nBytes(%d)\n",
                       &bytes);
}

bool ReleaseDevice(const std::string& ip, const std::string& deviceNo) {
  auto request = deviceRequest(ip, deviceNo, 5);
  DWORD bytes = 0;
  if (simpleRequest(USBUS_RELEASE_DEVICE_CODE, request,
                    "[DriverAPI] ReleaseDevice() : masterBusHandle = %08X, result(%d), nBytes(%d)\n",
                    &bytes)) {
    return true;
  }
  // Releasing a device that is not claimed leaves it in the wanted state, so it counts as success.
  return GetLastError() == kNotClaimed;
}

// Ten bytes: the common five, the time in bytes 5-8 and the type in byte 9. The time goes low byte
// first: 300 = 0x12C is sent as 2C 01 00 00.
bool LockDevice(const std::string& ip, const std::string& deviceNo, uint32_t time, uint8_t type) {
  auto request = deviceRequest(ip, deviceNo, 10);
  for (int i = 0; i < 4; ++i) request[5 + static_cast<size_t>(i)] = static_cast<uint8_t>(time >> (8 * i));
  request[9] = type;
  DWORD bytes = 0;
  return simpleRequest(USBUS_IOCTL_LOCK_DEVICE, request,
                       "[DriverAPI] LockDevice() : masterBusHandle = %08X, result(%d), nBytes(%d)\n", &bytes);
}

// Uses LockDevice's layout with the time left at zero.
bool UnlockDevice(const std::string& ip, const std::string& deviceNo, uint8_t type) {
  auto request = deviceRequest(ip, deviceNo, 10);
  request[9] = type;
  DWORD bytes = 0;
  return simpleRequest(USBUS_UNLOCK_DEVICE, request,
                       "[DriverAPI] UnlockDevice() : masterBusHandle = %08X, result(%d), nBytes(%d)\n",
                       &bytes);
}

// The kind goes into byte 5 and the other host's address into bytes 6-9; an empty remoteIp is sent
// as four zero bytes.
bool RequestDevice(const std::string& ip, const std::string& deviceNo, const std::string& remoteIp,
                   uint8_t kind) {
  auto request = deviceRequest(ip, deviceNo, 10);
  request[5] = kind;
  putIp(request.data() + 6, remoteIp.empty() ? 0 : ipValue(remoteIp));
  DWORD bytes = 0;
  return simpleRequest(USBUS_REQUEST_TO_USE_DEVICE_CODE, request,
                       "[DriverAPI] RequestDevice() : masterBusHandle = %08X result(%d) nBytes(%d)\n",
                       &bytes);
}

// The outcome is just logged, so callers learn nothing of a failure. The handle stays open; the
// listener context's destructor closes it.
void Abort() {
  std::vector<uint8_t> buffer(kVersionBufferSize, 0);
  DWORD bytes = 0;
  const BOOL ok = control(USBUS_CLIENT_EXIT_CODE, buffer.data(), kVersionBufferSize, &bytes);
  DebugLog("[DriverAPI] Abort() : result(%d), nBytes(%d), Error(%d)\n", ok, static_cast<int>(bytes),
           static_cast<int>(GetLastError()));
}

void ParseUdpPacket(uint32_t sourceIp, std::span<const uint8_t> payload) {
  if (masterBusHandle == INVALID_HANDLE_VALUE) {
    DebugLog("[DriverAPI] [ParseUdpPacket] Invalid Master Bus\n");
    return;
  }
  constexpr size_t kRecordArea = 2048;
  // The area past the payload stays zero: the driver tells a boot-up by its magic and the zero after it.
  std::vector<uint8_t> record(kRecordArea, 0);
  // Eight bytes go to the sender's address and the length, so a payload is cut to 2040 bytes, and
  // the length field carries the cut value.
  const size_t length = std::min(payload.size(), kRecordArea - 8);
  putIp(record.data(), sourceIp);
  const auto length32 = static_cast<uint32_t>(length);
  std::memcpy(record.data() + 4, &length32, 4);
  std::copy_n(payload.begin(), length, record.begin() + 8);
  // A port written in network order is put back into the little-endian order the driver reads.
  if (length >= 8 && record[8 + 6] == 0x4E && record[8 + 7] == 0x25) std::swap(record[8 + 6], record[8 + 7]);
  DWORD bytes = 0;
  // Header and payload count as input, 28 bytes for a payload of 20, while the whole record is
  // offered for output.
  control(USBUS_UDP_PACKET_CODE, record.data(), kRecordArea, &bytes, static_cast<DWORD>(length + 8));
}

// Works in three steps with a failure code each: find the device's registry key, locate its node,
// request the eject. The ids are checked first because they are pasted into both paths.
int ejectDevice(const std::string& vid, const std::string& pid, const std::string& serial) {
  if (!usableDeviceIds(vid, pid, serial)) {
    DebugLog("DriverAPI::ejectDevice : ids that name no device node refused.\n");
    return -1;
  }
  const std::string prefix = "SYSTEM\\CurrentControlSet\\Enum\\USB\\";
  std::string key = prefix + "Vid_" + vid + "&Pid_" + pid + "\\" + serial + "\\";
  std::string id;
  // The value serves as proof that the key exists; apart from the log, it is just tested for being
  // empty.
  ReadString(key, "HardwareID", id);
  DebugLog("[%d] regKey:%s  hardwareID:%s\n", __LINE__, key.c_str(), id.c_str());
  if (id.empty()) {
    DebugLog("DriverAPI::ejectDevice : Open regKey or read fail.\n");
    key = prefix + "Vid_" + vid + "&Pid_" + pid + "\\MSFT30" + serial + "\\";
    ReadString(key, "HardwareID", id);
    if (id.empty()) return -1;
  }
  DEVINST node = 0;
  // Flag 0 finds nodes of devices that are present. The registry keeps keys of devices unplugged
  // earlier, so a key can exist and this still return -2.
  if (CM_Locate_DevNodeW(&node, widen("USB\\Vid_" + vid + "&Pid_" + pid + "\\" + serial).c_str(), 0) !=
      CR_SUCCESS) {
    DebugLog("DriverAPI::ejectDevice : CM_Locate_DevNode Failed. (not error)\n");
    return -2;
  }
  // Passing a place for the veto type keeps Windows from showing its own message about a refused
  // eject.
  PNP_VETO_TYPE vetoType = PNP_VetoTypeUnknown;
  WCHAR vetoName[kVetoNameLength] = {};
  // A failed request is a failed eject even when no veto type came back.
  if (CM_Request_Device_EjectW(node, &vetoType, vetoName, kVetoNameLength, 0) != CR_SUCCESS ||
      vetoType != PNP_VetoTypeUnknown) {
    DebugLog("ejectDevice : CM_Request_Device_Eject Faile\n");
    return -3;
  }
  DebugLog("ejectDevice : CM_Request_Device_Eject OK\n");
  return 0;
}

}  // namespace DriverAPI
