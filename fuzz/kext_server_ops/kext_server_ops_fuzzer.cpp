// Feeds arbitrary bytes to a bus as its box's message stream until an op ends the connection or the
// bytes run out. The first byte picks the handshake's facts (bit 0: records end with portnum, bit 1:
// device master agreed). After each op no device may sit in a slot other than its own number.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kext/event_lists.h"
#include "kext/ip_table.h"
#include "kext/kext_globals.h"
#include "kext/tcp_bus.h"
#include "platform/iokit/io_lock.h"

namespace {

struct Stream {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
};

bool readStream(void* context, uint8_t* to, size_t n) {
  auto* stream = static_cast<Stream*>(context);
  if (n > stream->size - stream->at) return false;
  if (n > 0) std::memcpy(to, stream->data + stream->at, n);
  stream->at += n;
  return true;
}

// Made on the first input, after every static of the extension exists.
bool ready() {
  static const bool made = [] {
    gBusListLock = IOLockAlloc();
    gAllSystemIpTableLock = IOLockAlloc();
    gHostnameLock = IOLockAlloc();
    initAll();
    // Every address is in this host's subnet: no monitor thread.
    gAllSystemIpTable[0] = {1, 0};
    return true;
  }();
  return made;
}

void drainUiEvents() {
  uint8_t out[2048];
  while (gUiEventQueueCnt > 0) {
    uint32_t size = sizeof out;
    if (tethraGetEvent(out, &size) != 0) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!ready() || size == 0) return 0;
  const uint8_t id[kBusIdSize] = {};
  TcpBus* bus = TcpBus::newBus(0x0100007F, 0x254E, "fuzz", id, 0, 0);
  if (bus == nullptr) return 0;
  bus->portnumPresent = (data[0] & 1) != 0;
  bus->deviceMaster = (data[0] & 2) != 0;
  Stream stream{data + 1, size - 1};
  bus->setReader(readStream, &stream);
  for (;;) {
    uint8_t op = 0;
    if (!readStream(&stream, &op, 1) || !bus->handleServerOp(op)) break;
    for (uint32_t devNO = 0; devNO < kBusDeviceSlots; ++devNO) {
      USBDevice* device = bus->getAndIncRefUsbDeviceByNo(devNO);
      if (device == nullptr) continue;
      if (device->devNO != devNO || device->configLength > device->receivedConfigLength) std::abort();
      if (device->owner.length > kDeviceTextSize || device->masterID.length > kDeviceTextSize) std::abort();
      // No controller gives addresses here: a shown device must not hold up the next claim answer.
      device->usbAddress = -1;
      device->decRef("fuzz", __LINE__);
    }
  }
  if (stream.at > stream.size) std::abort();
  TcpBus::deleteBus(bus);
  drainUiEvents();
  return 0;
}
