#include "driver/local_id.h"

#include <algorithm>
#include <cstring>

#include "platform/kernel/spin_lock.h"

namespace {

constexpr char kDefaultLocalID[] = "DefaultUser";  // sent with its terminating zero

LocalID makeDefault() {
  LocalID id{};
  std::memcpy(id.bytes, kDefaultLocalID, sizeof kDefaultLocalID);
  id.length = sizeof kDefaultLocalID;
  return id;
}

KSPIN_LOCK localIDLock = 0;
LocalID localID = makeDefault();

}  // namespace

LocalID readLocalID() {
  KIRQL irql;
  KeAcquireSpinLock(&localIDLock, &irql);
  const LocalID copy = localID;
  KeReleaseSpinLock(&localIDLock, irql);
  return copy;
}

void setLocalID(const UCHAR* text, ULONG length) {
  LocalID fresh{};
  fresh.length = std::min(length, kLocalIDCapacity);
  if (fresh.length != 0) std::memcpy(fresh.bytes, text, fresh.length);
  KIRQL irql;
  KeAcquireSpinLock(&localIDLock, &irql);
  localID = fresh;
  KeReleaseSpinLock(&localIDLock, irql);
}
