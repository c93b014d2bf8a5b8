#include "driver/local_address_table.h"

#include <cstring>
#include <string>

#include "driver/debug_log.h"
#include "driver/local_address_seams.h"
#include "platform/kernel/kernel_registry.h"
#include "platform/kernel/object_manager.h"
#include "platform/kernel/unicode_string.h"

SystemIpEntry* gAllSystemIpTable[kSystemIpTableSlots];
KSPIN_LOCK gAllSystemIpTableLock;

namespace {

constexpr WCHAR kInterfacesPath[] =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";
constexpr ULONG kSearchBlockBytes = 1024;
constexpr ULONG kMaxInterfaceKeys = 255;
constexpr ULONG kMaxInterfaceValues = 255;
constexpr size_t kMaxListedAddresses = 16;

HANDLE gTdiBindingHandle = nullptr;

// The first kMaxListedAddresses texts of a list, in order; a text that is not an address keeps its
// place, so that the n-th address still pairs with the n-th mask.
struct DottedList {
  ULONG value[kMaxListedAddresses] = {};
  bool valid[kMaxListedAddresses] = {};
  size_t count = 0;
};

struct InterfaceAddresses {
  DottedList ipAddress;
  DottedList subnetMask;
  bool haveDhcpIpAddress = false;
  bool haveDhcpSubnetMask = false;
  ULONG dhcpIpAddress = 0;
  ULONG dhcpSubnetMask = 0;
};

bool equalsIgnoringCase(std::u16string_view name, std::u16string_view expected) {
  if (name.size() != expected.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    auto lower = [](char16_t c) {
      return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
    };
    if (lower(name[i]) != lower(expected[i])) return false;
  }
  return true;
}

// Value data read as UTF-16 units, bounded by the data itself.
std::u16string unitsOf(const UCHAR* data, ULONG length) {
  std::u16string units(length / sizeof(char16_t), u'\0');
  if (!units.empty()) std::memcpy(units.data(), data, units.size() * sizeof(char16_t));
  return units;
}

void readDottedList(std::u16string_view units, DottedList& list) {
  list = DottedList{};
  while (!units.empty() && list.count < kMaxListedAddresses) {
    const size_t end = units.find(u'\0');
    const std::u16string_view text = units.substr(0, end);
    if (text.empty()) break;  // the list's closing empty string
    list.valid[list.count] = parseDottedIpv4(text, &list.value[list.count]);
    ++list.count;
    if (end == std::u16string_view::npos) break;
    units.remove_prefix(end + 1);
  }
}

bool readDotted(std::u16string_view units, ULONG* address) {
  return parseDottedIpv4(units.substr(0, units.find(u'\0')), address);
}

// Reads the four values of one interface key from its value enumeration.
void readInterfaceValues(HANDLE key, UCHAR* block, InterfaceAddresses& found) {
  for (ULONG index = 0; index < kMaxInterfaceValues; ++index) {
    ULONG resultLength = 0;
    const NTSTATUS status =
        ZwEnumerateValueKey(key, index, KeyValueFullInformation, block, kSearchBlockBytes, &resultLength);
    if (status == STATUS_BUFFER_OVERFLOW) continue;  // a value too large to be one of ours
    if (!NT_SUCCESS(status)) break;                  // the end of the list, or the key went away
    KEY_VALUE_FULL_INFORMATION info;
    std::memcpy(&info, block, sizeof(info));
    const ULONG available = resultLength < kSearchBlockBytes ? resultLength : kSearchBlockBytes;
    const ULONG nameStart = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
    if (available < nameStart || info.NameLength % sizeof(WCHAR) != 0 ||
        info.NameLength > available - nameStart || info.DataOffset > available ||
        info.DataLength > available - info.DataOffset) {
      continue;
    }
    const std::u16string name = unitsOf(block + nameStart, info.NameLength);
    const std::u16string data = unitsOf(block + info.DataOffset, info.DataLength);
    if (equalsIgnoringCase(name, u"IPAddress")) {
      readDottedList(data, found.ipAddress);
    } else if (equalsIgnoringCase(name, u"SubnetMask")) {
      readDottedList(data, found.subnetMask);
    } else if (equalsIgnoringCase(name, u"DhcpIPAddress")) {
      found.haveDhcpIpAddress = readDotted(data, &found.dhcpIpAddress);
    } else if (equalsIgnoringCase(name, u"DhcpSubnetMask")) {
      found.haveDhcpSubnetMask = readDotted(data, &found.dhcpSubnetMask);
    }
  }
}

// The mask an interface gives `address`: its DHCP mask for its DHCP address, else the mask at the
// position of the address in its static list. A mask that is missing or unreadable gives none.
bool maskFromInterface(const InterfaceAddresses& found, ULONG address, ULONG* subnetMask) {
  if (found.haveDhcpIpAddress && found.haveDhcpSubnetMask && found.dhcpIpAddress == address) {
    *subnetMask = found.dhcpSubnetMask;
    return true;
  }
  for (size_t n = 0; n < found.ipAddress.count; ++n) {
    if (!found.ipAddress.valid[n] || found.ipAddress.value[n] != address) continue;
    if (n < found.subnetMask.count && found.subnetMask.valid[n]) {
      *subnetMask = found.subnetMask.value[n];
      return true;
    }
  }
  return false;
}

// Builds "<interfaces>\<name>" in the path block; false when it would not fit.
bool interfaceKeyPath(const UCHAR* keyBlock, ULONG resultLength, WCHAR* pathBlock, UNICODE_STRING& path) {
  KEY_BASIC_INFORMATION info;
  std::memcpy(&info, keyBlock, sizeof(info));
  const ULONG available = resultLength < kSearchBlockBytes ? resultLength : kSearchBlockBytes;
  const ULONG nameStart = offsetof(KEY_BASIC_INFORMATION, Name);
  if (available < nameStart || info.NameLength % sizeof(WCHAR) != 0 ||
      info.NameLength > available - nameStart) {
    return false;
  }
  const size_t baseUnits = std::char_traits<char16_t>::length(kInterfacesPath);
  const size_t nameUnits = info.NameLength / sizeof(WCHAR);
  const size_t totalUnits = baseUnits + 1 + nameUnits;
  if (totalUnits * sizeof(WCHAR) > kSearchBlockBytes) return false;
  std::memcpy(pathBlock, kInterfacesPath, baseUnits * sizeof(WCHAR));
  pathBlock[baseUnits] = u'\\';
  std::memcpy(pathBlock + baseUnits + 1, keyBlock + nameStart, info.NameLength);
  path.Buffer = pathBlock;
  path.Length = static_cast<USHORT>(totalUnits * sizeof(WCHAR));
  path.MaximumLength = static_cast<USHORT>(kSearchBlockBytes);
  return true;
}

void freeSearchBlock(void* block) {
  if (block != nullptr) ExFreePoolWithTag(block, kSubnetSearchTag);
}

ULONG addressOf(const TA_ADDRESS* record) {
  ULONG address = 0;
  std::memcpy(
      &address,
      reinterpret_cast<const UCHAR*>(record) + offsetof(TA_ADDRESS, Address) + kTdiAddressIpAddressOffset,
      sizeof(address));
  return address;
}

// Only IPv4 records whose length covers the port and the address are acted on.
bool usableIpv4(const TA_ADDRESS* record, const char* handler) {
  if (record == nullptr || record->AddressType != TDI_ADDRESS_TYPE_IP) return false;
  if (record->AddressLength < kTdiAddressIpMinimumLength) {
    printd("%s: IPv4 address of %d bytes ignored", handler, record->AddressLength);
    return false;
  }
  return true;
}

}  // namespace

void initLocalAddressTable() {
  KeInitializeSpinLock(&gAllSystemIpTableLock);
}

void registerTdiPnPHandlers() {
  static UNICODE_STRING clientName;
  RtlInitUnicodeString(&clientName, u"MasterBus");
  TDI_CLIENT_INTERFACE_INFO info{};
  info.MajorTdiVersion = 2;
  info.MinorTdiVersion = 0;
  info.ClientName = &clientName;
  info.AddAddressHandlerV2 = PnPAddNetAddress;
  info.DelAddressHandlerV2 = PnPDelNetAddress;
  const NTSTATUS status = TdiRegisterPnPHandlers(&info, sizeof(info), &gTdiBindingHandle);
  if (!NT_SUCCESS(status)) {
    printd("TdiRegisterPnPHandlers failed %08X", static_cast<ULONG>(status));
    gTdiBindingHandle = nullptr;
  }
}

void deregisterTdiPnPHandlers() {
  if (gTdiBindingHandle != nullptr) {
    TdiDeregisterPnPHandlers(gTdiBindingHandle);
    gTdiBindingHandle = nullptr;
  }
  KIRQL irql;
  KeAcquireSpinLock(&gAllSystemIpTableLock, &irql);
  for (SystemIpEntry*& slot : gAllSystemIpTable) {
    if (slot == nullptr) continue;
    ExFreePoolWithTag(slot, kLocalAddressTag);
    slot = nullptr;
  }
  KeReleaseSpinLock(&gAllSystemIpTableLock, irql);
}

void PnPAddNetAddress(PTA_ADDRESS address) {
  if (!usableIpv4(address, "PnP Add NetAddress()")) return;
  const ULONG ip = addressOf(address);
  printd("PnP Add NetAddress(): IP %08X Detected len=%d", ip, address->AddressLength);
  _updateIPAddress(IpAddressChange::Add, ip);
  localAddressSeams().refreshServerLocation();
}

void PnPDelNetAddress(PTA_ADDRESS address) {
  if (!usableIpv4(address, "Del NetAddress()")) return;
  const ULONG ip = addressOf(address);
  printd("Del NetAddress(): IP %08X Detected ", ip);
  _updateIPAddress(IpAddressChange::Delete, ip);
  localAddressSeams().refreshServerLocation();
}

void _updateIPAddress(IpAddressChange change, ULONG address) {
  KIRQL irql;
  if (change == IpAddressChange::Delete) {
    printd("_updateIPAddress:Del ip:%08X", address);
    KeAcquireSpinLock(&gAllSystemIpTableLock, &irql);
    for (SystemIpEntry*& slot : gAllSystemIpTable) {
      if (slot == nullptr || slot->address != address) continue;
      ExFreePoolWithTag(slot, kLocalAddressTag);
      slot = nullptr;
      break;
    }
    KeReleaseSpinLock(&gAllSystemIpTableLock, irql);
  } else {
    ULONG mask = kDefaultSubnetMask;
    searchSubnetFromRegistry(address, &mask);
    printd("_updateIPAddress:Add ip:%08X subnetMask:%08X", address, mask);
    bool allocationFailed = false;
    KeAcquireSpinLock(&gAllSystemIpTableLock, &irql);
    for (SystemIpEntry*& slot : gAllSystemIpTable) {
      if (slot != nullptr) continue;
      auto* entry = static_cast<SystemIpEntry*>(
          ExAllocatePoolWithTag(NonPagedPool, sizeof(SystemIpEntry), kLocalAddressTag));
      if (entry == nullptr) {
        allocationFailed = true;
      } else {
        entry->address = address;
        entry->mask = mask;
        slot = entry;
      }
      break;
    }
    KeReleaseSpinLock(&gAllSystemIpTableLock, irql);
    if (allocationFailed) printd("%s %d malloc failed", __func__, __LINE__);
  }
  localAddressSeams().postIpUpdate();
}

void searchSubnetFromRegistry(ULONG address, ULONG* subnetMask) {
  auto* keyBlock = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, kSearchBlockBytes, kSubnetSearchTag));
  auto* valueBlock =
      static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, kSearchBlockBytes, kSubnetSearchTag));
  auto* pathBlock =
      static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, kSearchBlockBytes, kSubnetSearchTag));
  if (keyBlock == nullptr || valueBlock == nullptr || pathBlock == nullptr) {
    printd("%s %d malloc failed", __func__, __LINE__);
    freeSearchBlock(keyBlock);
    freeSearchBlock(valueBlock);
    freeSearchBlock(pathBlock);
    return;
  }

  UNICODE_STRING basePath;
  RtlInitUnicodeString(&basePath, kInterfacesPath);
  HANDLE baseKey = nullptr;
  if (!NT_SUCCESS(ZwOpenKey(&baseKey, KEY_READ, &basePath))) {
    printd("open tcpip base key failed");
  } else {
    for (ULONG index = 0; index < kMaxInterfaceKeys; ++index) {
      ULONG resultLength = 0;
      const NTSTATUS status =
          ZwEnumerateKey(baseKey, index, KeyBasicInformation, keyBlock, kSearchBlockBytes, &resultLength);
      if (status == STATUS_BUFFER_OVERFLOW) continue;
      if (!NT_SUCCESS(status)) break;
      UNICODE_STRING interfacePath{};
      HANDLE interfaceKey = nullptr;
      const bool pathFits = interfaceKeyPath(keyBlock, resultLength, pathBlock, interfacePath);
      if (!pathFits || !NT_SUCCESS(ZwOpenKey(&interfaceKey, KEY_READ, &interfacePath))) {
        printd("open interface key failed");
        printd("\tkey=%s", pathFits ? unicodeStringToUtf8(interfacePath).c_str() : "(name too long)");
        continue;
      }
      InterfaceAddresses found;
      readInterfaceValues(interfaceKey, valueBlock, found);
      ZwClose(interfaceKey);
      if (maskFromInterface(found, address, subnetMask)) break;
    }
    ZwClose(baseKey);
  }
  freeSearchBlock(keyBlock);
  freeSearchBlock(valueBlock);
  freeSearchBlock(pathBlock);
}

bool parseDottedIpv4(std::u16string_view text, ULONG* address) {
  ULONG value = 0;
  size_t position = 0;
  for (int group = 0; group < 4; ++group) {
    if (group > 0) {
      if (position >= text.size() || text[position] != u'.') return false;
      ++position;
    }
    ULONG byte = 0;
    size_t digits = 0;
    while (position < text.size() && text[position] >= u'0' && text[position] <= u'9') {
      if (++digits > 3) return false;
      byte = byte * 10 + static_cast<ULONG>(text[position] - u'0');
      ++position;
    }
    if (digits == 0 || byte > 255) return false;
    value |= byte << (8 * group);
  }
  if (position != text.size()) return false;
  *address = value;
  return true;
}

bool isIpInLocalSubnetLocked(ULONG ip) {
  for (const SystemIpEntry* entry : gAllSystemIpTable) {
    if (entry != nullptr && (ip & entry->mask) == (entry->address & entry->mask)) return true;
  }
  return false;
}

bool isIpInLocalSubnet(ULONG ip) {
  KIRQL irql;
  KeAcquireSpinLock(&gAllSystemIpTableLock, &irql);
  const bool local = isIpInLocalSubnetLocked(ip);
  KeReleaseSpinLock(&gAllSystemIpTableLock, irql);
  return local;
}
