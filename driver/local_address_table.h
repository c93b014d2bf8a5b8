#pragma once
// This computer's IPv4 addresses with their subnet masks, kept from the platform's address
// notifications, and the test whether a server stands in one of those subnets.
//
// Addresses and masks are in network order (first address byte lowest in memory). The table lock is
// a spin lock held only while the table is walked or changed; the registry search, the driver event
// and the location refresh run outside it. When both are needed the server-record lock is taken first
// and this lock second.
#include <string_view>

#include "platform/kernel/pool.h"
#include "platform/kernel/spin_lock.h"
#include "platform/kernel/tdi_notifications.h"

constexpr size_t kSystemIpTableSlots = 16;
// Used when no interface key of the registry knows the address.
constexpr ULONG kDefaultSubnetMask = kernel::ipv4(255, 255, 0, 0);

constexpr ULONG kLocalAddressTag = kernel::poolTag("TIpA");  // table entries, non-paged
constexpr ULONG kSubnetSearchTag = kernel::poolTag("TIpS");  // the registry search's blocks, paged

struct SystemIpEntry {
  ULONG address;
  ULONG mask;
};

// An empty slot is null. The same address occupies two slots when it was reported twice.
extern SystemIpEntry* gAllSystemIpTable[kSystemIpTableSlots];
extern KSPIN_LOCK gAllSystemIpTableLock;

// Prepares the table lock; called as the driver starts, before registering.
void initLocalAddressTable();

// Registers for the address notifications (version 2.0, client "MasterBus"); the addresses present now
// are in the table when it returns. A failed registration is logged and leaves the table empty.
void registerTdiPnPHandlers();
// Deregisters (when registered; no handler runs after it) and frees every entry of the table.
void deregisterTdiPnPHandlers();

// The notification handlers: IPv4 records only, whose AddressLength covers the port and the address.
void PnPAddNetAddress(PTA_ADDRESS address);
void PnPDelNetAddress(PTA_ADDRESS address);

enum class IpAddressChange { Add, Delete };
// Adds (with its mask from the registry) or deletes one address, then posts the driver event.
void _updateIPAddress(IpAddressChange change, ULONG address);

// Overwrites *subnetMask when an interface key of the TCP/IP settings knows `address`.
void searchSubnetFromRegistry(ULONG address, ULONG* subnetMask);

// Dotted text "a.b.c.d": exactly four groups of one to three decimal digits, each at most 255, single
// dots between them and nothing else. False (and *address untouched) for any other text.
bool parseDottedIpv4(std::u16string_view text, ULONG* address);

// True when (ip AND mask) equals (entry AND mask) for an entry of the table. The first form takes the
// table lock; the second expects the caller to hold it.
bool isIpInLocalSubnet(ULONG ip);
bool isIpInLocalSubnetLocked(ULONG ip);
