// The first 4 bytes are the source address, the rest one datagram, handed to the receiver's handler
// twice (a new bus, then one it knows). At most one bus per address exists, and its texts end inside
// their fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kext/event_lists.h"
#include "kext/ip_table.h"
#include "kext/kext_globals.h"
#include "kext/tcp_bus.h"
#include "kext/udp_receive.h"
#include "platform/iokit/io_lock.h"

namespace {

// Made on the first input, after every static of the extension exists.
bool ready() {
  static const bool made = [] {
    gBusListLock = IOLockAlloc();
    gAllSystemIpTableLock = IOLockAlloc();
    gHostnameLock = IOLockAlloc();
    initAll();
    gAllSystemIpTable[0] = {1, 0};  // every address in this host's subnet: no monitor thread
    return true;
  }();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!ready() || size < 4) return 0;
  uint32_t address = 0;
  std::memcpy(&address, data, 4);
  gUse_server_description_for_server_name = address & 1;
  handleDiscoveryDatagram(data + 4, size - 4, address);
  handleDiscoveryDatagram(data + 4, size - 4, address);
  if (TcpBus::busCount() > 1) std::abort();
  if (TcpBus* bus = TcpBus::findBus(address)) {
    if (std::memchr(bus->name, 0, kBusNameSize) == nullptr || bus->modelName[kBusModelSize - 1] != 0 ||
        bus->fwVersion[kBusVersionSize - 1] != 0) {
      std::abort();
    }
    bus->decRef("fuzz", __LINE__);
  }
  TcpBus::shutdown();
  TcpBus::allowNewBuses();
  uint8_t out[2048];
  while (gUiEventQueueCnt > 0) {
    uint32_t outSize = sizeof out;
    if (tethraGetEvent(out, &outSize) != 0) break;
  }
  return 0;
}
