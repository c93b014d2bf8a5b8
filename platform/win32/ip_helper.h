#pragma once
/*
 * IP Helper: the machine's network adapters (GetAdaptersInfo) and its UDP endpoints (GetUdpTable).
 *
 * Promises:
 * - GetAdaptersInfo lists the adapters of the interface table: what setNetworkAdapters installed
 *   (tests), else the machine description in the sysroot when there is one (machineAdaptersFile), else
 *   the host's interfaces. The description gives this machine adapters a test or demo without root can
 *   have, such as an Ethernet adapter on the loopback network: one adapter per line,
 *     <name> <type> <MAC aa:bb:cc:dd:ee:ff> <host device> [<IPv4>/<mask> ...]
 *   blank lines and lines starting with '#' skipped, malformed lines left out. Host interfaces get the
 * platform's adapter types: loopback 24, Ethernet 6, wireless 71, PPP 23, anything else 1 (other). Each
 * entry's first address is its first IPv4 address, "0.0.0.0" when it has none; names, descriptions and
 * addresses are cut to their fields' widths with a terminator. The list is written into the caller's buffer,
 * Next chained within it; a buffer smaller than needed gives ERROR_BUFFER_OVERFLOW and the size needed, an
 * empty table ERROR_NO_DATA, a null size ERROR_INVALID_PARAMETER. The result is returned, not stored as the
 *   last error.
 * - GetUdpTable lists the host's bound IPv4 UDP endpoints (addresses and ports in network order, the
 *   port in the low 16 bits), sorted by address then port when asked; a small buffer gives
 *   ERROR_INSUFFICIENT_BUFFER and the size needed. A Winsock socket bound to an adapter's address is
 *   listed under that address (winsock.h), as on the platform.
 * - NetworkAdapter::device names the host interface an adapter stands for, so a socket can be tied to
 *   it; installed tables say it themselves (e.g. "lo" for an adapter on the loopback network).
 * Does not: list IPv6 addresses, gateways' state, DHCP or WINS details, or the owning processes.
 */
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32/win32_types.h"

constexpr UINT MAX_ADAPTER_NAME_LENGTH = 256;
constexpr UINT MAX_ADAPTER_DESCRIPTION_LENGTH = 128;
constexpr UINT MAX_ADAPTER_ADDRESS_LENGTH = 8;

constexpr UINT MIB_IF_TYPE_OTHER = 1;
constexpr UINT MIB_IF_TYPE_ETHERNET = 6;
constexpr UINT MIB_IF_TYPE_TOKENRING = 9;
constexpr UINT MIB_IF_TYPE_FDDI = 15;
constexpr UINT MIB_IF_TYPE_PPP = 23;
constexpr UINT MIB_IF_TYPE_LOOPBACK = 24;
constexpr UINT MIB_IF_TYPE_SLIP = 28;
constexpr UINT IF_TYPE_IEEE80211 = 71;

struct IP_ADDRESS_STRING {
  char String[16];
};
using IP_MASK_STRING = IP_ADDRESS_STRING;

struct IP_ADDR_STRING {
  IP_ADDR_STRING* Next;
  IP_ADDRESS_STRING IpAddress;
  IP_MASK_STRING IpMask;
  DWORD Context;
};

struct IP_ADAPTER_INFO {
  IP_ADAPTER_INFO* Next;
  DWORD ComboIndex;
  char AdapterName[MAX_ADAPTER_NAME_LENGTH + 4];
  char Description[MAX_ADAPTER_DESCRIPTION_LENGTH + 4];
  UINT AddressLength;
  BYTE Address[MAX_ADAPTER_ADDRESS_LENGTH];
  DWORD Index;
  UINT Type;
  UINT DhcpEnabled;
  IP_ADDR_STRING* CurrentIpAddress;
  IP_ADDR_STRING IpAddressList;
  IP_ADDR_STRING GatewayList;
};

struct MIB_UDPROW {
  DWORD dwLocalAddr;
  DWORD dwLocalPort;
};

struct MIB_UDPTABLE {
  DWORD dwNumEntries;
  MIB_UDPROW table[1];
};

ULONG GetAdaptersInfo(IP_ADAPTER_INFO* adapterInfo, ULONG* size);
DWORD GetUdpTable(MIB_UDPTABLE* table, ULONG* size, BOOL order);

namespace win32 {

struct NetworkAdapter {
  struct Address {
    std::string ip;
    std::string mask;
  };
  std::string name;
  std::string description;
  std::array<BYTE, 6> mac{};
  UINT type = MIB_IF_TYPE_ETHERNET;
  DWORD index = 0;
  std::vector<Address> addresses;  // IPv4, first is the adapter's own
  std::string device;              // the host interface behind it
};

// Replaces the host's interfaces with this table until useHostAdapters.
void setNetworkAdapters(std::vector<NetworkAdapter> adapters);
void useHostAdapters();
// <sysroot>/machine/network-adapters.
std::filesystem::path machineAdaptersFile();
// The table GetAdaptersInfo reports now.
std::vector<NetworkAdapter> networkAdapters();

}  // namespace win32
