#include "platform/win32/ip_helper.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "platform/win32/win32_error.h"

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

std::vector<NetworkAdapter> networkAdapters() {
  {
    std::lock_guard lock(adapterTable().mutex);
    if (adapterTable().installed) return *adapterTable().installed;
  }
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
    std::istringstream fields(line);
    std::string slot, local;
    if (!(fields >> slot >> local) || local.size() != 13 || local[8] != ':') continue;
    const auto address = static_cast<DWORD>(std::strtoul(local.substr(0, 8).c_str(), nullptr, 16));
    const auto port = static_cast<uint16_t>(std::strtoul(local.substr(9, 4).c_str(), nullptr, 16));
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
  std::memcpy(reinterpret_cast<char*>(table) + offsetof(MIB_UDPTABLE, table), rows.data(),
              rows.size() * sizeof(MIB_UDPROW));
  return ERROR_SUCCESS;
}
