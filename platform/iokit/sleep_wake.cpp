/*
 * Keeps a locked list of registered handlers and plays the system's messages to them, measuring
 * the replies as the growth of one shared acknowledgement counter.
 */
#include "platform/iokit/sleep_wake.h"

#include <atomic>
#include <mutex>
#include <vector>

struct IONotifier {
  IOServiceInterestHandler handler;
  void* target;
  void* ref;
};

namespace {

std::mutex& notifiersLock() {
  static std::mutex lock;
  return lock;
}

std::vector<IONotifier*>& notifiers() {
  static std::vector<IONotifier*> list;
  return list;
}

std::atomic<size_t> gAcknowledgements{0};

}  // namespace

IONotifier* registerPrioritySleepWakeInterest(IOServiceInterestHandler handler, void* target, void* ref) {
  auto* notifier = new IONotifier{handler, target, ref};
  std::lock_guard guard(notifiersLock());
  notifiers().push_back(notifier);
  return notifier;
}

void removeSleepWakeInterest(IONotifier* notifier) {
  if (notifier == nullptr) return;
  {
    std::lock_guard guard(notifiersLock());
    // Unlisted before the delete, so a send copying the list under the lock cannot read a freed
    // record.
    std::erase(notifiers(), notifier);
  }
  delete notifier;
}

IOReturn acknowledgeSleepWakeNotification(void*) {
  ++gAcknowledgements;
  return kIOReturnSuccess;
}

namespace iokit {

size_t sendSleepWakeMessage(UInt32 messageType) {
  std::vector<IONotifier> now;
  {
    std::lock_guard guard(notifiersLock());
    // Copies let the handlers run without the lock, so one may register or remove notifiers; the
    // change shows from the next send.
    for (const IONotifier* notifier : notifiers()) now.push_back(*notifier);
  }
  const size_t before = gAcknowledgements.load();
  for (const IONotifier& notifier : now) {
    notifier.handler(notifier.target, notifier.ref, messageType, nullptr, nullptr, 0);
  }
  // A counter going from 5 to 7 gives 2; acknowledgements made after this load are not included.
  return gAcknowledgements.load() - before;
}

}  // namespace iokit
