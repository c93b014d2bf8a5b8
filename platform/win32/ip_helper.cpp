#include "platform/win32/ip_helper.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "platform/sysroot/sysroot.h"
#include "platform/win32/win32_error.h"
#include "platform/win32/winsock.h"

namespace win32 {
namespace {

struct AdapterTable {
  std::mutex mutex;
  std::optional<std::vector<NetworkAdapter>> installed;
};

AdapterTable& adapterTable() {
  static AdapterTable& t = *new AdapterTable;
  return t;
}

UINT platformType(const std::string& name, unsigned short hardwareType) {
  switch (hardwareType) {
    case ARPHRD_LOOPBACK:
      return MIB_IF_TYPE_LOOPBACK;
    case ARPHRD_PPP:
      return MIB_IF_TYPE_PPP;
    case ARPHRD_IEEE80211:
      return IF_TYPE_IEEE80211;
    case ARPHRD_ETHER: {
      std::error_code ignored;
      return std::filesystem::exists("/sys/class/net/" + name + "/wireless", ignored) ? IF_TYPE_IEEE80211
                                                                                      : MIB_IF_TYPE_ETHERNET;
    }
    default:
      return MIB_IF_TYPE_OTHER;
  }
}

std::string addressText(const sockaddr* address) {
  char text[INET_ADDRSTRLEN] = "0.0.0.0";
  if (address != nullptr && address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof(text));
  }
  return text;
}

std::vector<NetworkAdapter> hostAdapters() {
  std::vector<NetworkAdapter> adapters;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return adapters;
  auto find = [&](const char* name) -> NetworkAdapter& {
    for (NetworkAdapter& a : adapters) {
      if (a.device == name) return a;
    }
    NetworkAdapter& a = adapters.emplace_back();
    a.name = a.description = a.device = name;
    a.index = if_nametoindex(name);
    a.type = MIB_IF_TYPE_OTHER;
    return a;
  };
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    if (entry->ifa_addr->sa_family == AF_PACKET) {
      NetworkAdapter& a = find(entry->ifa_name);
      const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
      a.type = platformType(a.device, link->sll_hatype);
      std::copy_n(link->sll_addr, std::min<size_t>(link->sll_halen, a.mac.size()), a.mac.begin());
    } else if (entry->ifa_addr->sa_family == AF_INET) {
      find(entry->ifa_name)
          .addresses.push_back({addressText(entry->ifa_addr), addressText(entry->ifa_netmask)});
    }
  }
  freeifaddrs(list);
  return adapters;
}

// "02:00:00:00:00:01" into six bytes; false for anything else.
bool parseMac(const std::string& text, std::array<BYTE, 6>& mac) {
  unsigned b[6];
  char end;
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5],
                  &end) != 6) {
    return false;
  }
  std::copy(b, b + 6, mac.begin());
  return true;
}

bool isIpv4(const std::string& text) {
  in_addr ignored{};
  return inet_pton(AF_INET, text.c_str(), &ignored) == 1;
}

// One line of the machine description: name, type, MAC, host device, then address/mask pairs.
std::optional<NetworkAdapter> parseAdapterLine(const std::string& line) {
  std::istringstream fields(line);
  NetworkAdapter a;
  std::string mac;
  if (!(fields >> a.name >> a.type >> mac >> a.device) || !parseMac(mac, a.mac)) return std::nullopt;
  for (std::string pair; fields >> pair;) {
    const size_t slash = pair.find('/');
    if (slash == std::string::npos) return std::nullopt;
    NetworkAdapter::Address address{pair.substr(0, slash), pair.substr(slash + 1)};
    if (!isIpv4(address.ip) || !isIpv4(address.mask)) return std::nullopt;
    a.addresses.push_back(std::move(address));
  }
  a.description = a.name;
  a.index = if_nametoindex(a.device.c_str());
  return a;
}

std::optional<std::vector<NetworkAdapter>> describedAdapters() {
  std::ifstream file(machineAdaptersFile());
  if (!file) return std::nullopt;
  std::vector<NetworkAdapter> adapters;
  for (std::string line; std::getline(file, line);) {
    const size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos || line[start] == '#') continue;
    if (auto adapter = parseAdapterLine(line)) adapters.push_back(std::move(*adapter));
  }
  return adapters;
}

void copyText(char* field, size_t width, const std::string& text) {
  const size_t n = std::min(text.size(), width - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

void fillAddress(IP_ADDR_STRING* entry, const NetworkAdapter::Address& address) {
  copyText(entry->IpAddress.String, sizeof(entry->IpAddress.String), address.ip);
  copyText(entry->IpMask.String, sizeof(entry->IpMask.String), address.mask);
}

}  // namespace

void setNetworkAdapters(std::vector<NetworkAdapter> adapters) {
  std::lock_guard lock(adapterTable().mutex);
  adapterTable().installed = std::move(adapters);
}

void useHostAdapters() {
  std::lock_guard lock(adapterTable().mutex);
  adapterTable().installed.reset();
}

std::filesystem::path machineAdaptersFile() {
  return tethra::sysroot::root() / "machine" / "network-adapters";
}

std::vector<NetworkAdapter> networkAdapters() {
  {
    std::lock_guard lock(adapterTable().mutex);
    if (adapterTable().installed) return *adapterTable().installed;
  }
  if (auto described = describedAdapters()) return std::move(*described);
  return hostAdapters();
}

}  // namespace win32

ULONG GetAdaptersInfo(IP_ADAPTER_INFO* adapterInfo, ULONG* size) {
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  const std::vector<win32::NetworkAdapter> adapters = win32::networkAdapters();
  if (adapters.empty()) return ERROR_NO_DATA;
  // The entries first, then every address beyond an entry's first.
  size_t extra = 0;
  for (const auto& a : adapters) extra += a.addresses.size() > 1 ? a.addresses.size() - 1 : 0;
  const size_t needed = adapters.size() * sizeof(IP_ADAPTER_INFO) + extra * sizeof(IP_ADDR_STRING);
  if (adapterInfo == nullptr || *size < needed) {
    *size = static_cast<ULONG>(needed);
    return ERROR_BUFFER_OVERFLOW;
  }
  std::memset(adapterInfo, 0, needed);
  auto* more = reinterpret_cast<IP_ADDR_STRING*>(adapterInfo + adapters.size());
  for (size_t i = 0; i < adapters.size(); ++i) {
    const win32::NetworkAdapter& a = adapters[i];
    IP_ADAPTER_INFO& entry = adapterInfo[i];
    entry.Next = i + 1 < adapters.size() ? &adapterInfo[i + 1] : nullptr;
    entry.ComboIndex = a.index;
    entry.Index = a.index;
    entry.Type = a.type;
    win32::copyText(entry.AdapterName, sizeof(entry.AdapterName), a.name);
    win32::copyText(entry.Description, sizeof(entry.Description), a.description);
    entry.AddressLength = static_cast<UINT>(a.mac.size());
    std::copy(a.mac.begin(), a.mac.end(), entry.Address);
    win32::fillAddress(&entry.IpAddressList, a.addresses.empty()
                                                 ? win32::NetworkAdapter::Address{"0.0.0.0", "0.0.0.0"}
                                                 : a.addresses.front());
    IP_ADDR_STRING* last = &entry.IpAddressList;
    for (size_t k = 1; k < a.addresses.size(); ++k) {
      win32::fillAddress(more, a.addresses[k]);
      last->Next = more;
      last = more++;
    }
    win32::fillAddress(&entry.GatewayList, {"0.0.0.0", "0.0.0.0"});
  }
  return ERROR_SUCCESS;
}

DWORD GetUdpTable(MIB_UDPTABLE* table, ULONG* size, BOOL order) {
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<MIB_UDPROW> rows;
  std::ifstream file("/proc/net/udp");
  std::string line;
  std::getline(file, line);  // the heading
  while (std::getline(file, line)) {
    // "  sl  local_address rem_address ...": the address is the raw network-order word in hex.
    // "  sl  local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...".
    std::istringstream fields(line);
    std::string slot, local, skipped;
    unsigned long inode = 0;
    if (!(fields >> slot >> local) || local.size() != 13 || local[8] != ':') continue;
    for (int field = 0; field < 7; ++field) fields >> skipped;
    fields >> inode;
    auto address = static_cast<DWORD>(std::strtoul(local.substr(0, 8).c_str(), nullptr, 16));
    const auto port = static_cast<uint16_t>(std::strtoul(local.substr(9, 4).c_str(), nullptr, 16));
    // A socket bound to an adapter's address is listed under that address, as the platform lists it.
    if (in_addr bound{}; fields && winsock::detail::interfaceBoundAddress(inode, bound))
      address = bound.s_addr;
    rows.push_back({address, htons(port)});
  }
  if (order) {
    std::sort(rows.begin(), rows.end(), [](const MIB_UDPROW& a, const MIB_UDPROW& b) {
      const auto key = [](const MIB_UDPROW& r) {
        return (uint64_t{ntohl(r.dwLocalAddr)} << 16) | ntohs(r.dwLocalPort);
      };
      return key(a) < key(b);
    });
  }
  const size_t needed = offsetof(MIB_UDPTABLE, table) + std::max<size_t>(rows.size(), 1) * sizeof(MIB_UDPROW);
  if (table == nullptr || *size < needed) {
    *size = static_cast<ULONG>(needed);
    return ERROR_INSUFFICIENT_BUFFER;
  }
  table->dwNumEntries = static_cast<DWORD>(rows.size());
  if (!rows.empty()) {  // an empty vector's data() may be null
    std::memcpy(reinterpret_cast<char*>(table) + offsetof(MIB_UDPTABLE, table), rows.data(),
                rows.size() * sizeof(MIB_UDPROW));
  }
  return ERROR_SUCCESS;
}
