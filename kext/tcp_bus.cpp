#include "kext/tcp_bus.h"

#include "kext/debug_log.h"
#include "kext/kext_globals.h"

TcpBus* TcpBus::findBus(uint32_t) { return nullptr; }

bool TcpBus::isBusExist(uint32_t) { return false; }

void TcpBus::terminateAllBus() { printd("%s %d\n", "terminateAllBus", __LINE__); }

void TcpBus::updateBusLocation() {}

uint32_t TcpBus::fillBusList(uint8_t*, uint32_t, uint32_t* used) {
  *used = 0;
  return 0;
}

void TcpBus::decRef(const char*, int) {}
