/*
 * Holds the host's address table and tells whether an address shares a subnet with one of its
 * entries. A report replaces the whole table and refreshes the bus locations, but the UI hears of
 * it only when the bytes differ.
 */
#include "kext/ip_table.h"

#include <cstring>

#include "kext/debug_log.h"
#include "kext/event_lists.h"
#include "kext/kext_globals.h"
#include "kext/tcp_bus.h"

IpTableEntry gAllSystemIpTable[kIpTableEntries];

void initIpTables() {
  IOLockLock(gAllSystemIpTableLock);
  std::memset(gAllSystemIpTable, 0, sizeof gAllSystemIpTable);
  IOLockUnlock(gAllSystemIpTableLock);
}

int isSameSubnet(uint32_t address) {
  IOLockLock(gAllSystemIpTableLock);
  int same = 0;
  for (const IpTableEntry& entry : gAllSystemIpTable) {
    if (entry.address == 0) break;
    if ((address & entry.netmask) == (entry.address & entry.netmask)) {
      same = 1;
      break;
    }
  }
  IOLockUnlock(gAllSystemIpTableLock);
  return same;
}

void ipmgr_report_ip(const uint8_t* table, size_t) {
  IpTableEntry reported[kIpTableEntries];
  std::memcpy(reported, table, kIpTableSize);
  IOLockLock(gAllSystemIpTableLock);
  const bool changed = std::memcmp(reported, gAllSystemIpTable, kIpTableSize) != 0;
  std::memcpy(gAllSystemIpTable, reported, kIpTableSize);
  IOLockUnlock(gAllSystemIpTableLock);
  // Runs after the unlock, since isSameSubnet() takes the same lock, and also for an unchanged
  // table.
  TcpBus::updateBusLocation();
  if (!changed) return;
  printd("ipmgr: notify ui ip changed\n");
  for (size_t i = 0; i < kIpTableEntries; ++i) {
    if (reported[i].address == 0) break;
    printd("    %02d: %08X/%08X\n", static_cast<int>(i), reported[i].address, reported[i].netmask);
  }
  addEventToUiEventList(OP_MBUS_UPDATE_IP, nullptr, 0);
}
