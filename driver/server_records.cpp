#include "driver/server_records.h"

#include <algorithm>
#include <cstring>

#include "driver/brand_profile.h"
#include "driver/bus_list.h"
#include "driver/client_table.h"
#include "driver/debug_log.h"
#include "driver/driver_events.h"
#include "driver/local_address_table.h"
#include "driver/master_bus.h"
#include "driver/tcp_bus.h"
#include "driver/tdi_tcp_session.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/kernel_time.h"
#include "platform/kernel/pool.h"

KSPIN_LOCK gServerRecordLock = 0;

namespace {

constexpr ULONG kRecordTag = kernel::poolTag("TIpR");
constexpr ULONG kProbeSessionTag = kernel::poolTag("TPrb");
constexpr ULONG kBusListTag = kernel::poolTag("TBLs");
// A boot-up drops a record older than this (100-ns units).
constexpr LONGLONG kBootupGrace = 50'000'000;

ipRecord* recordHead = nullptr;  // under gServerRecordLock
ipRecord* recordTail = nullptr;

class RecordLock {
 public:
  RecordLock() { KeAcquireSpinLock(&gServerRecordLock, &irql_); }
  ~RecordLock() { KeReleaseSpinLock(&gServerRecordLock, irql_); }
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;

 private:
  KIRQL irql_;
};

// Orders bus creation, so that the look for an existing bus and the creation are one step for every
// caller. A bus is created with threads and memory, which cannot happen under the bus-list spin lock.
KMUTEX& busCreationMutex() {
  static KMUTEX* mutex = [] {
    static KMUTEX storage;
    KeInitializeMutex(&storage, 0);
    return &storage;
  }();
  return *mutex;
}

ULONG le32(const UCHAR* at) {
  return static_cast<ULONG>(at[0]) | static_cast<ULONG>(at[1]) << 8 | static_cast<ULONG>(at[2]) << 16 |
         static_cast<ULONG>(at[3]) << 24;
}

void putLe32(UCHAR* at, ULONG value) {
  at[0] = static_cast<UCHAR>(value);
  at[1] = static_cast<UCHAR>(value >> 8);
  at[2] = static_cast<UCHAR>(value >> 16);
  at[3] = static_cast<UCHAR>(value >> 24);
}

// The four bytes of an address in network order, first byte lowest in memory.
int ipByte(ULONG ip, int index) {
  return static_cast<int>((ip >> (8 * index)) & 0xFF);
}

USHORT hostPort(USHORT networkPort) {
  return static_cast<USHORT>((networkPort >> 8) | ((networkPort & 0xFF) << 8));
}

LONGLONG systemTimeNow() {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  return now.QuadPart;
}

void disconnectBusOf(ULONG serverIp) {
  if (TcpBus* bus = getBusByIp(serverIp)) {
    bus->disconnectSession();
    bus->decRef(__func__, __LINE__);
  }
}

bool busExists(ULONG serverIp) {
  TcpBus* bus = getBusByIp(serverIp);
  if (bus == nullptr) return false;
  bus->decRef(__func__, __LINE__);
  return true;
}

// What a bus is made from, copied out of a record so that it can be used after the lock.
struct BusParameters {
  ULONG serverIp = 0;
  UCHAR mac[kServerMacLength] = {};
  char name[kServerNameCapacity] = {};
  ULONG nameLen = 0;
  ULONG announceValue = 0;

  void takeFrom(const ipRecord& record) {
    serverIp = record.serverIp;
    std::memcpy(mac, record.mac, sizeof mac);
    std::memcpy(name, record.name, sizeof name);
    nameLen = record.nameLen;
    announceValue = record.announceValue;
  }
  NTSTATUS create() const { return createBusIfAbsent(serverIp, mac, name, nameLen, announceValue); }
};

}  // namespace

// ---------------------------------------------------------------------------------------------------
// The table

ipRecord* insertIP2Table(const IpPort& key) {
  auto* record = static_cast<ipRecord*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ipRecord), kRecordTag));
  if (record == nullptr) {
    printd("%s %d malloc failed", "insertIP2Table", __LINE__);
    return nullptr;
  }
  std::memset(record, 0, sizeof *record);
  record->serverIp = key.ip;
  record->tcpPort = key.port;
  record->previous = recordTail;
  if (recordTail != nullptr) {
    recordTail->next = record;
  } else {
    recordHead = record;
  }
  recordTail = record;
  return record;
}

ipRecord* findIpRecord(const IpPort& key) {
  for (ipRecord* record = recordHead; record != nullptr; record = record->next) {
    if (record->serverIp == key.ip && record->tcpPort == key.port) return record;
  }
  return nullptr;
}

void deleteIpRecord(ipRecord* record) {
  if (record->previous != nullptr) {
    record->previous->next = record->next;
  } else {
    recordHead = record->next;
  }
  if (record->next != nullptr) {
    record->next->previous = record->previous;
  } else {
    recordTail = record->previous;
  }
  ExFreePoolWithTag(record, kRecordTag);
}

void deleteAllIpRecordsLocked() {
  while (recordHead != nullptr) deleteIpRecord(recordHead);
}

bool deleteServerRecord(const IpPort& key) {
  const RecordLock lock;
  ipRecord* record = findIpRecord(key);
  if (record == nullptr) return false;
  deleteIpRecord(record);
  return true;
}

void deleteAllServerRecords() {
  const RecordLock lock;
  deleteAllIpRecordsLocked();
}

// ---------------------------------------------------------------------------------------------------
// Location and buses

ULONG getIpLocationLocked(ULONG serverIp) {
  if (isIpInLocalSubnetLocked(serverIp)) return kLocationLocal;
  return gBrandProfile.Smart_Detect_Location == 0 ? kLocationRemote : kLocationUnknown;
}

ULONG getIpLocation(ULONG serverIp) {
  KIRQL irql;
  KeAcquireSpinLock(&gAllSystemIpTableLock, &irql);
  const ULONG location = getIpLocationLocked(serverIp);
  KeReleaseSpinLock(&gAllSystemIpTableLock, irql);
  return location;
}

NTSTATUS createBusIfAbsent(ULONG serverIp, const UCHAR mac[kServerMacLength], const char* name, ULONG nameLen,
                           ULONG announceValue) {
  KMUTEX& mutex = busCreationMutex();
  KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE_B, nullptr);
  NTSTATUS status = STATUS_SUCCESS;
  if (!busExists(serverIp))
    status = TcpBus::create(serverRecordKey(serverIp), mac, name, nameLen, announceValue);
  KeReleaseMutex(&mutex, FALSE_B);
  if (!NT_SUCCESS(status)) {
    printd("Malloc new tcpbus error");
    // Without a bus the record would hide the server from its next announcement.
    if (deleteServerRecord(serverRecordKey(serverIp))) postBusListChanged();
  }
  return status;
}

void refreshServerLocation() {
  KIRQL irql;
  KeAcquireSpinLock(&gServerRecordLock, &irql);
  KeAcquireSpinLockAtDpcLevel(&gAllSystemIpTableLock);
  ipRecord* record = recordHead;
  while (record != nullptr) {
    const ULONG location = getIpLocationLocked(record->serverIp);
    const bool stale = !busExists(record->serverIp) && location == kLocationLocal &&
                       (record->location == kLocationUnknown || record->location == kLocationRemote);
    if (!stale) {
      record = record->next;
      continue;
    }
    printd("refreshServerLocation delete ip:%08X %d->%d", record->serverIp,
           static_cast<int>(record->location), static_cast<int>(location));
    deleteIpRecord(record);
    record = recordHead;
  }
  KeReleaseSpinLockFromDpcLevel(&gAllSystemIpTableLock);
  KeReleaseSpinLock(&gServerRecordLock, irql);
}

// ---------------------------------------------------------------------------------------------------
// Datagrams

bool decodeUdpPacketRecord(const UCHAR* in, size_t inLength, UdpPacketRecord* record) {
  if (in == nullptr || inLength < kUdpPacketHeaderSize) return false;
  const ULONG length = le32(in + 4);
  if (inLength - kUdpPacketHeaderSize < length) return false;
  std::memcpy(&record->sourceIp, in, sizeof record->sourceIp);  // kept in network order
  record->length = length;
  record->payload = in + kUdpPacketHeaderSize;
  return true;
}

bool isBootupPayload(const UdpPacketRecord& record) {
  if (record.length < kBootupRecordSize || std::memcmp(record.payload, "QBOOTUP", kBootupRecordSize) != 0)
    return false;
  return record.length == kBootupRecordSize || record.payload[kBootupRecordSize] == 0;
}

NTSTATUS handleUdpPacket(UCHAR* in, size_t inLength) {
  UdpPacketRecord packet;
  if (!decodeUdpPacketRecord(in, inLength, &packet)) {
    printd("USBUS_UDP_PACKET_CODE: input of %zu bytes does not hold its datagram", inLength);
    return STATUS_INVALID_BUFFER_SIZE;
  }
  if (isBootupPayload(packet)) {
    _handleUDPBootup(packet);
  } else {
    _handleUDPActivity(packet);
  }
  std::memset(in, 0, inLength);
  return STATUS_SUCCESS;
}

void _handleUDPActivity(const UdpPacketRecord& packet) {
  const IpPort key = serverRecordKey(packet.sourceIp);
  const UCHAR* payload = packet.payload;
  if (packet.length < announce::kMagicSize || std::memcmp(payload, "QANNOU", announce::kMagicSize) != 0) {
    printd("invalid announcement! ip=%08X", packet.sourceIp);
    return;
  }
  if (packet.length < kAnnounceMinimumSize) {
    printd("invalid announcement! ip=%08X length=%u", packet.sourceIp, packet.length);
    return;
  }
  if (InterlockedCompareExchange(&uiActive, 0, 0) == 0) {
    printd("ignore new packet when ui doing down ip=%08X", packet.sourceIp);
    return;
  }

  // The name is read within its field only: a field without a zero gives its whole width.
  const bool fromDescription = gBrandProfile.nameOffset != 0;
  const char* field = reinterpret_cast<const char*>(
      payload + (fromDescription ? announce::kDescription : announce::kServerName));
  const size_t fieldSize = fromDescription ? announce::kDescriptionSize : announce::kServerNameSize;
  const size_t nameLength =
      std::min<size_t>(std::find(field, field + fieldSize, '\0') - field, kServerNameCapacity - 1);

  BusParameters bus;
  ULONG location;
  {
    const RecordLock lock;
    if (ipRecord* known = findIpRecord(key)) {
      known->missedPasses = 0;
      return;
    }
    char name[kServerNameCapacity] = {};
    std::memcpy(name, field, nameLength);
    const ULONG nameLen = static_cast<ULONG>(nameLength + 1);
    printd("Status changes(Here comes %d.%d.%d.%d:%d(%s(%d)))!", ipByte(key.ip, 0), ipByte(key.ip, 1),
           ipByte(key.ip, 2), ipByte(key.ip, 3), hostPort(key.port), name, static_cast<int>(nameLen));
    ipRecord* record = insertIP2Table(key);
    if (record == nullptr) {
      printd("%s %d error", "_handleUDPActivity", __LINE__);
      return;
    }
    // The record is complete before the lock goes, so the station-status thread never sees it half made.
    record->firstSeenTime = systemTimeNow();
    std::memcpy(record->name, name, sizeof name);
    record->nameLen = nameLen;
    record->location = getIpLocation(key.ip);
    std::memcpy(record->mac, payload + announce::kMac, kServerMacLength);
    record->announceValue = le32(payload + announce::kAnnounceValue);
    location = record->location;
    bus.takeFrom(*record);
  }
  printd("MBus: location:%d", static_cast<int>(location));
  if (location != kLocationLocal) {
    postBusListChanged();
    return;
  }
  // The bus posts the bus-list event itself once its tunnel is up.
  bus.create();
}

void _handleUDPBootup(const UdpPacketRecord& packet) {
  const LONGLONG now = systemTimeNow();
  {
    const RecordLock lock;
    ipRecord* record = recordHead;
    while (record != nullptr && record->serverIp != packet.sourceIp) record = record->next;
    if (record == nullptr) return;
    if (now - record->firstSeenTime <= kBootupGrace) {
      printd("bootup receive in 5sec");
      return;
    }
    deleteIpRecord(record);
  }
  disconnectBusOf(packet.sourceIp);
  postBusListChanged();
}

// ---------------------------------------------------------------------------------------------------
// Station status

namespace {

// The reachability probe: a connect to port 80. A refused connect means the host is there.
ULONG probeLocation(const IpPort& key, bool* busListChanged) {
  printd("Try to connect(%d.%d.%d.%d)port(%d)", ipByte(key.ip, 0), ipByte(key.ip, 1), ipByte(key.ip, 2),
         ipByte(key.ip, 3), hostPort(key.port));
  TdiTCPSession* session = new (NonPagedPool, kProbeSessionTag) TdiTCPSession;
  // Without a socket nothing was learnt: the next pass tries again.
  if (session == nullptr) return kLocationUnknown;
  const IpPort target{key.ip, hostPort(kProbePort)};
  const NTSTATUS status = session->connect(target, kProbeTimeoutMs);
  ULONG location;
  if (status == STATUS_SUCCESS || status == STATUS_CONNECTION_REFUSED) {
    location = kLocationLocal;
    const NTSTATUS disconnected = session->disconnect();
    if (!NT_SUCCESS(disconnected)) {
      printd("DisConnect(%d.%d.%d.%d) failed ret=%08X!", ipByte(key.ip, 0), ipByte(key.ip, 1),
             ipByte(key.ip, 2), ipByte(key.ip, 3), static_cast<unsigned>(disconnected));
      *busListChanged = true;
    }
  } else {
    printd("    connect failed, location change to 2");
    location = kLocationRemote;
  }
  delete session;
  return location;
}

}  // namespace

void stationStatusPass() {
  // Records are visited by key: while the lock is released for a probe or a bus, any record (the next
  // one included) may go, so no pointer is kept across a release.
  KIRQL irql;
  KeAcquireSpinLock(&gServerRecordLock, &irql);
  ipRecord* record = recordHead;
  while (record != nullptr) {
    const IpPort key{record->serverIp, record->tcpPort};
    const ULONG location = record->location;
    if (location == kLocationLocal) {
      record = record->next;
      continue;
    }
    KeReleaseSpinLock(&gServerRecordLock, irql);

    bool busListChanged = false;
    ULONG newLocation = kLocationUnknown;
    if (location == kLocationUnknown) newLocation = probeLocation(key, &busListChanged);

    KeAcquireSpinLock(&gServerRecordLock, &irql);
    record = findIpRecord(key);
    if (record == nullptr) {
      KeReleaseSpinLock(&gServerRecordLock, irql);
      printd("threadStationStatus:device already removed");
      if (busListChanged) postBusListChanged();
      return;
    }
    const bool hasNext = record->next != nullptr;
    const IpPort nextKey = hasNext ? IpPort{record->next->serverIp, record->next->tcpPort} : IpPort{};
    bool makeBus = false;
    BusParameters bus;
    if (location == kLocationRemote) {
      ++record->missedPasses;
      if (record->missedPasses > kMaxMissedPasses) {
        deleteIpRecord(record);
        busListChanged = true;
      }
    } else if (newLocation != kLocationUnknown) {
      record->location = newLocation;
      busListChanged = true;
      if (newLocation == kLocationLocal) {
        makeBus = true;
        bus.takeFrom(*record);
      }
    }
    KeReleaseSpinLock(&gServerRecordLock, irql);

    if (makeBus) bus.create();
    if (busListChanged) postBusListChanged();

    if (!hasNext) return;
    KeAcquireSpinLock(&gServerRecordLock, &irql);
    record = findIpRecord(nextKey);
    if (record == nullptr) printd("threadStationStatus:device already removed");
  }
  KeReleaseSpinLock(&gServerRecordLock, irql);
}

void threadStationStatus(PVOID) {
  for (;;) {
    stationStatusPass();
    LARGE_INTEGER timeout;
    timeout.QuadPart = -kStationStatusPeriod;
    const NTSTATUS status =
        KeWaitForSingleObject(&gMasterBusStopEvent, Executive, KernelMode, FALSE_B, &timeout);
    if (status != STATUS_TIMEOUT) {
      printd("threadStationStatus terminate!");
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// Bus list

namespace {

class BusListBuilder {
 public:
  BusListBuilder(UCHAR* block, size_t capacity) : block_(block), capacity_(capacity) {}

  void add(ULONG serverIp, ULONG location, const UCHAR* mac, ULONG announceValue, const char* name,
           ULONG nameLen) {
    nameLen = std::min(nameLen, kServerNameCapacity);
    const size_t size = kBusListEntryFixedSize + nameLen;
    // Every server counts in the total, listed or not, so a caller learns the true size.
    total_ += size;
    if (block_ == nullptr || count_ >= kBusListMaxEntries || capacity_ - used_ < size) return;
    UCHAR* at = block_ + used_;
    std::memcpy(at, &serverIp, 4);
    putLe32(at + 4, location);
    std::memcpy(at + 8, mac, kServerMacLength);
    putLe32(at + 14, announceValue);
    putLe32(at + 18, nameLen);
    std::memcpy(at + 22, name, nameLen);
    used_ += size;
    ++count_;
  }
  size_t used() const { return used_; }
  size_t total() const { return total_; }
  ULONG count() const { return count_; }

 private:
  UCHAR* block_;
  size_t capacity_;
  size_t used_ = 0;
  size_t total_ = 0;
  ULONG count_ = 0;
};

}  // namespace

ULONG _handleGetBusListRequest(UCHAR* out, size_t outLength) {
  auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, kBusListWorkingBlock, kBusListTag));
  if (block == nullptr) printd("_handleGetBusListRequest malloc failed");
  BusListBuilder list(block, kBusListWorkingBlock);
  if (block != nullptr) {
    {
      KIRQL irql;
      KeAcquireSpinLock(&gBusListLock, &irql);
      for (TcpBus* bus = gBusList; bus != nullptr; bus = bus->nextInList()) {
        if (!bus->tunnelIsUp()) continue;
        list.add(bus->serverIp(), kLocationLocal, bus->mac(), bus->announceValue(), bus->name(),
                 bus->nameLength());
      }
      KeReleaseSpinLock(&gBusListLock, irql);
    }
    const RecordLock lock;
    for (const ipRecord* record = recordHead; record != nullptr; record = record->next) {
      if (record->location != kLocationRemote) continue;
      list.add(record->serverIp, record->location, record->mac, record->announceValue, record->name,
               record->nameLen);
    }
  }
  const size_t total = kBusListHeaderSize + list.total();
  ULONG bytes = 0;
  if (outLength >= 4) {
    putLe32(out, static_cast<ULONG>(total));
    bytes = 4;
  }
  if (outLength >= kBusListHeaderSize) {
    putLe32(out + 4, list.count());
    const size_t copied = std::min(outLength - kBusListHeaderSize, list.used());
    if (copied > 0) std::memcpy(out + kBusListHeaderSize, block, copied);
    bytes = static_cast<ULONG>(kBusListHeaderSize + copied);
  }
  if (block != nullptr) ExFreePoolWithTag(block, kBusListTag);
  return bytes;
}

// ---------------------------------------------------------------------------------------------------
// Abort

void MasterBus::_handleAbort(int) {
  printd("MasterBus::_handleAbort() called! Stop every operation");
  InterlockedExchange(&uiActive, 0);
  deleteAllServerRecords();
  disconnectAllTcpBus();
  postBusListChanged();
}
