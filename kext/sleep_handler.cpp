/*
 * Keeps one priority sleep/wake registration in a file-level pointer and, on the will-sleep
 * message, ends the buses before it acknowledges, because the system may go on to sleep once that
 * answer is in.
 */
#include "kext/sleep_handler.h"

#include "kext/debug_log.h"
#include "kext/tcp_bus.h"
#include "platform/iokit/sleep_wake.h"

namespace {

IONotifier* gSleepNotifier = nullptr;

}  // namespace

IOReturn mySleepHandler(void*, void* refCon, UInt32 messageType, IOService*, void*, size_t) {
  if (messageType == kIOMessageSystemWillSleep) {
    TcpBus::terminateAllBus();
    printd("SleepHandler: terminate all bus\n");
  }
  acknowledgeSleepWakeNotification(refCon);
  return kIOReturnSuccess;
}

void registerSleepHandler(void* controller) {
  // A second call keeps the first registration.
  if (gSleepNotifier == nullptr)
    gSleepNotifier = registerPrioritySleepWakeInterest(mySleepHandler, nullptr, controller);
}

void removeSleepHandler() {
  removeSleepWakeInterest(gSleepNotifier);
  gSleepNotifier = nullptr;
}
