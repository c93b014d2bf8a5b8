#include "driver/bus_list.h"

#include "driver/bus_reaper.h"
#include "driver/debug_log.h"
#include "driver/tcp_bus.h"

TcpBus* gBusList = nullptr;
KSPIN_LOCK gBusListLock = 0;

namespace {

class ListLock {
 public:
  ListLock() { KeAcquireSpinLock(&gBusListLock, &irql_); }
  ~ListLock() { KeReleaseSpinLock(&gBusListLock, irql_); }
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;

 private:
  KIRQL irql_;
};

// The first bus that no one has asked to stop yet, with a reference. The scan starts from the head each
// time: a bus met before may have left the list meanwhile, so no link is kept across lock releases.
TcpBus* referenceNextBusToStop() {
  const ListLock lock;
  for (TcpBus* bus = gBusList; bus != nullptr; bus = bus->nextInList()) {
    if (!bus->stopRequested()) {
      bus->incRef("disconnectAllTcpBus", __LINE__);
      return bus;
    }
  }
  return nullptr;
}

// Disconnects every bus not yet stopping; true when there was one.
bool disconnectBuses() {
  bool any = false;
  while (TcpBus* bus = referenceNextBusToStop()) {
    any = true;
    printd("disconnect bus:%p", static_cast<void*>(bus));
    // Closing the session ends its receive loop (or its handshake), and its main thread then ends and
    // unlinks it.
    bus->_cleanupDevices();
    bus->disconnectSession();
    bus->decRef("disconnectAllTcpBus", __LINE__);
  }
  return any;
}

TcpBus* listHead() {
  const ListLock lock;
  return gBusList;
}

}  // namespace

void linkBus(TcpBus* bus) {
  const ListLock lock;
  bus->next_ = gBusList;
  gBusList = bus;
}

bool unlinkBus(TcpBus* bus) {
  const ListLock lock;
  for (TcpBus** link = &gBusList; *link != nullptr; link = &(*link)->next_) {
    if (*link == bus) {
      *link = bus->next_;
      bus->next_ = nullptr;
      return true;
    }
  }
  return false;
}

TcpBus* getBusByIp(ULONG serverIp) {
  const ListLock lock;
  for (TcpBus* bus = gBusList; bus != nullptr; bus = bus->nextInList()) {
    if (bus->serverIp() == serverIp) {
      bus->incRef("getBusByIp", __LINE__);
      return bus;
    }
  }
  return nullptr;
}

void disconnectAllTcpBus() {
  if (!disconnectBuses() && BusReaper::liveBuses() == 0) {
    BusReaper::stop();
    return;
  }
  printd("disconnect bus:wait all bus terminate");
  LARGE_INTEGER oneSecond;
  oneSecond.QuadPart = -10'000'000;
  while (!BusReaper::waitAllDestroyed(&oneSecond)) {
    printd("    wait bus:%p", static_cast<void*>(listHead()));
    // A bus created meanwhile (a probe answered) is ended too, or this wait would never end.
    disconnectBuses();
  }
  printd("disconnect bus:wait all bus terminate OK");
  BusReaper::stop();
}
