#pragma once
// Server records (ipRecord): one per server box the driver has heard of, kept from the boxes' UDP
// announcements (forwarded by the management program), from wide-area servers added by address, and
// removed by boot-ups, by the station-status thread, by address changes and by the end of a server's bus.
//
// A record is keyed by the server's address and TCP port 20005 (the port the driver connects to), so that
// the end of a bus finds the record of its server. The table is a doubly linked list in creation order,
// guarded by gServerRecordLock (a spin lock, taken before the local-address lock when both are needed).
// Probes, bus creation and socket disconnects happen with no spin lock held.
//
// Location: 0 not yet known (probed by the station-status thread), 1 in a local subnet (has or gets a
// bus), 2 in another subnet (listed as remote), 3 a wide-area server added by address.
#include <cstddef>

#include "driver/ip_port.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/spin_lock.h"

enum ServerLocation : ULONG {
  kLocationUnknown = 0,
  kLocationLocal = 1,
  kLocationRemote = 2,
  kLocationWideArea = 3,
};

constexpr ULONG kServerNameCapacity = 64;  // at most 63 bytes and a zero
constexpr size_t kServerMacLength = 6;

struct ipRecord {
  ipRecord* previous;
  ipRecord* next;
  ULONG serverIp;  // network order
  USHORT tcpPort;  // network order
  ULONG location;
  ULONG announceValue;
  UCHAR mac[kServerMacLength];
  LONGLONG firstSeenTime;  // system time, 100-ns units
  UCHAR missedPasses;      // station-status passes since the last announcement
  char name[kServerNameCapacity];
  ULONG nameLen;  // the terminating zero included; 0 when there is no name
};

extern KSPIN_LOCK gServerRecordLock;

// The record key of a server: its address and port 20005.
constexpr IpPort serverRecordKey(ULONG serverIp) {
  return IpPort{serverIp, serverPortNetworkOrder()};
}

// Table operations; the caller holds gServerRecordLock. insertIP2Table appends a zeroed record with the
// key (null when no memory can be had); deleteIpRecord unlinks and frees.
ipRecord* insertIP2Table(const IpPort& key);
ipRecord* findIpRecord(const IpPort& key);
void deleteIpRecord(ipRecord* record);
void deleteAllIpRecordsLocked();

// Takes the lock. deleteServerRecord: false when there is no record with the key.
bool deleteServerRecord(const IpPort& key);
void deleteAllServerRecords();

// ---------------------------------------------------------------------------------------------------
// Datagrams

// `UdpPacketRecord`, as the control interface receives it: uint32 sourceIp (network order), uint32
// length, then `length` bytes of payload.
struct UdpPacketRecord {
  ULONG sourceIp;
  ULONG length;
  const UCHAR* payload;  // `length` bytes
};
constexpr size_t kUdpPacketHeaderSize = 8;

// The datagrams of the server boxes.
constexpr size_t kAnnounceRecordSize = 173;
// An announcement must reach to the end of announceValue; the fields after it are not read.
constexpr size_t kAnnounceMinimumSize = 125;
constexpr size_t kBootupRecordSize = 7;

// Offsets and sizes of the AnnounceRecord fields the driver reads.
namespace announce {
constexpr size_t kMagic = 0, kMagicSize = 6;
constexpr size_t kTcpPort = 6;
constexpr size_t kMac = 13;
constexpr size_t kServerName = 19, kServerNameSize = 16;
constexpr size_t kModelName = 35, kModelNameSize = 20;
constexpr size_t kDescription = 55, kDescriptionSize = 32;
constexpr size_t kFwVersion = 87, kFwVersionSize = 8;
constexpr size_t kExtraInfo = 95, kExtraInfoSize = 10;
constexpr size_t kAnnounceValue2 = 105;
constexpr size_t kAnnounceValue = 121;
}  // namespace announce

// Reads the header of a UdpPacketRecord: false when `inLength` is under 8 or does not hold the whole
// payload. The record's payload points into `in`.
bool decodeUdpPacketRecord(const UCHAR* in, size_t inLength, UdpPacketRecord* record);
// True for a boot-up datagram: "QBOOTUP", alone or followed by a zero byte.
bool isBootupPayload(const UdpPacketRecord& record);

// The whole of `USBUS_UDP_PACKET_CODE` for the control interface: decodes the input, hands it to
// _handleUDPBootup or _handleUDPActivity, then zeroes the input. STATUS_INVALID_BUFFER_SIZE (nothing
// handled, nothing zeroed) when the input is shorter than 8 bytes or than 8 + length. PASSIVE_LEVEL.
NTSTATUS handleUdpPacket(UCHAR* in, size_t inLength);

// An announcement (ignored while no client reads events) and a boot-up datagram. PASSIVE_LEVEL.
void _handleUDPActivity(const UdpPacketRecord& packet);
void _handleUDPBootup(const UdpPacketRecord& packet);

// ---------------------------------------------------------------------------------------------------
// Location

// 1 when serverIp lies in a local subnet; else 2, or 0 when the brand profile asks for probing.
// getIpLocationLocked expects the caller to hold the local-address lock.
ULONG getIpLocation(ULONG serverIp);
ULONG getIpLocationLocked(ULONG serverIp);

// After every change of the local address table: a record without a bus that has become local is
// dropped, so that the server's next announcement makes a bus for it. PASSIVE_LEVEL.
void refreshServerLocation();

// Creates a bus for the server unless one exists. Every bus the driver makes goes through here, so
// that two callers cannot both make one for the same server. A bus that cannot be created leaves no
// record behind. PASSIVE_LEVEL, no spin lock held.
NTSTATUS createBusIfAbsent(ULONG serverIp, const UCHAR mac[kServerMacLength], const char* name, ULONG nameLen,
                           ULONG announceValue);

// ---------------------------------------------------------------------------------------------------
// Station status

// Period of the station-status thread (100-ns units) and of its reachability probe (ms).
constexpr LONGLONG kStationStatusPeriod = 50'000'000;
constexpr ULONG kProbeTimeoutMs = 3000;
constexpr USHORT kProbePort = 80;
// A remote record goes after this many passes without an announcement is exceeded.
constexpr UCHAR kMaxMissedPasses = 5;

// One pass over the table (what threadStationStatus does every 5 s). PASSIVE_LEVEL.
void stationStatusPass();

// ---------------------------------------------------------------------------------------------------
// Bus list

// The entry layout of the bus list: uint32 serverIp, uint32 location, 6 bytes mac, uint32 announceValue,
// uint32 nameLen, nameLen bytes name.
constexpr size_t kBusListEntryFixedSize = 22;
constexpr size_t kBusListHeaderSize = 8;
// The working block the entries are gathered in; servers that would not fit are left out.
constexpr size_t kBusListWorkingBlock = 64000;
// At most this many entries are listed; totalLength still counts every server.
constexpr ULONG kBusListMaxEntries = 1024;

// The whole of `USBUS_GET_BUS_LIST_CODE` for the control interface: writes the `BusListReply` into `out`
// (uint32 totalLength, uint32 count, the entries), as much of it as `outLength` holds, and returns the
// byte count written. The caller has checked that outLength is at least 4. PASSIVE_LEVEL.
ULONG _handleGetBusListRequest(UCHAR* out, size_t outLength);

// ---------------------------------------------------------------------------------------------------
// Abort

namespace MasterBus {
// Stops everything: announcements are ignored until a client reads events again, every record goes and
// every bus is ended (returns once they are destroyed). The argument (0 sweep, 1 request) changes
// nothing. PASSIVE_LEVEL.
void _handleAbort(int caller);
}  // namespace MasterBus
