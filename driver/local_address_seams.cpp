#include "driver/local_address_seams.h"

#include <atomic>

#include "driver/driver_events.h"
#include "driver/server_records.h"

namespace {

LocalAddressSeams defaultSeams;
std::atomic<LocalAddressSeams*> installedSeams{&defaultSeams};

}  // namespace

LocalAddressSeams& localAddressSeams() {
  return *installedSeams.load();
}

void setLocalAddressSeams(LocalAddressSeams* seams) {
  installedSeams.store(seams != nullptr ? seams : &defaultSeams);
}

void LocalAddressSeams::postIpUpdate() {
  postIpUpdateEvent();
}

void LocalAddressSeams::refreshServerLocation() {
  ::refreshServerLocation();
}
