// Feeds arbitrary bytes as the input of a forwarded datagram (uint32 source address, uint32 length, the
// datagram) to the driver, in an input buffer exactly as long as the bytes, so that any read beyond it
// is caught. No local address is known, so an announcement makes a remote record and never a bus; the
// size's lowest bit chooses whether the name comes from the description. Records and clients are
// dropped after each input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "driver/brand_profile.h"
#include "driver/client_table.h"
#include "driver/server_records.h"
#include "platform/kernel/debug_print.h"
#include "platform/kernel/interlocked.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    kernel::setDebugPrintToStderr(false);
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

  deleteAllServerRecords();
  clearHdIdTable();
  return 0;
}
