#pragma once
// The host's own IPv4 table, reported by user space (selector 22): 30 entries of {address, netmask},
// network order, an entry with address 0 ending it. Guarded by gAllSystemIpTableLock.
#include <cstddef>
#include <cstdint>

constexpr size_t kIpTableEntries = 30;
constexpr size_t kIpTableSize = kIpTableEntries * 8;

struct IpTableEntry {
  uint32_t address;
  uint32_t netmask;
};
static_assert(sizeof(IpTableEntry) == 8);

extern IpTableEntry gAllSystemIpTable[kIpTableEntries];

void initIpTables();
int isSameSubnet(uint32_t address);
// `table` holds kIpTableSize bytes (the caller checked).
void ipmgr_report_ip(const uint8_t* table, size_t size);
