// Feeds arbitrary bytes as the input of a forwarded datagram (uint32 source address, uint32 length, the
// datagram) to the driver, in an input buffer exactly as long as the bytes, so that any read beyond it
// is caught. This computer has the address 192.168.1.1/24, so an announcement from that subnet makes a
// local record and a bus, whose session is refused at once (no network is touched); others make remote
// records. The size's lowest bit chooses whether the name comes from the description. Buses, records
// and clients are dropped after each input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "driver/brand_profile.h"
#include "driver/bus_list.h"
#include "driver/bus_seams.h"
#include "driver/client_table.h"
#include "driver/local_address_table.h"
#include "driver/server_records.h"
#include "driver/tdi_tcp_session.h"
#include "platform/kernel/debug_print.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/pool.h"

namespace {

class RefusedSession final : public TdiTCPSession {
 public:
  NTSTATUS connect(const IpPort&, ULONG) override { return STATUS_CONNECTION_REFUSED; }
  LONG send(const void*, ULONG, ULONG) override { return -2; }
  LONG sendPieces(const void* const*, const ULONG*, ULONG, ULONG) override { return -2; }
  LONG receive(void*, ULONG, ULONG) override { return -2; }
  NTSTATUS disconnect() override { return STATUS_SUCCESS; }
  void cancel() override {}
};

class RefusingSeams final : public BusSeams {
 public:
  TdiTCPSession* createSession() override {
    return new (NonPagedPool, kernel::poolTag("TSes")) RefusedSession();
  }
};

void addLocalAddress(ULONG address, ULONG mask) {
  KIRQL irql;
  KeAcquireSpinLock(&gAllSystemIpTableLock, &irql);
  auto* entry = static_cast<SystemIpEntry*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(SystemIpEntry), kLocalAddressTag));
  if (entry != nullptr) {
    entry->address = address;
    entry->mask = mask;
    gAllSystemIpTable[0] = entry;
  }
  KeReleaseSpinLock(&gAllSystemIpTableLock, irql);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    kernel::setDebugPrintToStderr(false);
    static RefusingSeams seams;
    setBusSeams(&seams);
    initLocalAddressTable();
    addLocalAddress(kernel::ipv4(192, 168, 1, 1), kernel::ipv4(255, 255, 255, 0));
    return true;
  }();
  (void)quiet;

  gBrandProfile.nameOffset = static_cast<ULONG>(size & 1);
  InterlockedExchange(&uiActive, 1);
  addHdIdProcess(1);  // a reader, so that the events are queued as well

  auto input = std::make_unique<UCHAR[]>(size == 0 ? 1 : size);
  if (size > 0) std::memcpy(input.get(), data, size);
  const NTSTATUS status = handleUdpPacket(input.get(), size);
  if (status != STATUS_SUCCESS && status != STATUS_INVALID_BUFFER_SIZE) __builtin_trap();
  if (status == STATUS_SUCCESS) {
    for (size_t i = 0; i < size; ++i) {
      if (input[i] != 0) __builtin_trap();  // a handled input is zeroed
    }
  }

  disconnectAllTcpBus();
  deleteAllServerRecords();
  clearHdIdTable();
  return 0;
}
