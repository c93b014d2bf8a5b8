#pragma once
/*
 * Power management: the power-state table a driver registers, and the system's sleep/wake interest.
 *
 * Promises:
 * - registerPrioritySleepWakeInterest records a handler; iokit::sendSleepWakeMessage(type) calls every
 *   recorded handler in order on the caller's thread and answers whether each acknowledged the message
 *   with acknowledgeSleepWakeNotification(reference) before it returned.
 * - The removal of a notifier (IONotifier::remove) stops its handler being called.
 * Does not: change power states, run a power tree, or time out a handler that never acknowledges.
 */
#include <cstdint>

#include "platform/iokit/io_service.h"

constexpr uint32_t kIOMessageSystemWillSleep = 0xE0000280;
constexpr uint32_t kIOMessageSystemHasPoweredOn = 0xE0000300;
constexpr unsigned long kIOPMPowerStateVersion1 = 1;
constexpr unsigned long kIOPMPowerStateVersion2 = 2;
constexpr uint32_t kIOPMPowerOn = 0x00000002;
constexpr uint32_t kIOPMDeviceUsable = 0x00008000;
constexpr uint32_t kIOPMLowPower = 0x00010000;
constexpr uint32_t kIOPMPowerSource = 0x00000002;
constexpr uint32_t kIOPMSleep = 0x00000001;

using IOServiceInterestHandler = IOReturn (*)(void* target, void* refCon, UInt32 messageType,
                                              IOService* provider, void* messageArgument, size_t argSize);

struct IOPMPowerState {
  unsigned long version;
  unsigned long capabilityFlags;
  unsigned long outputPowerCharacter;
  unsigned long inputPowerRequirement;
  unsigned long staticPower;
  unsigned long stateOrder;
  unsigned long powerDomainBudget;
  unsigned long unused[5];
};

class IONotifier {
 public:
  void remove();

 private:
  friend IONotifier* registerPrioritySleepWakeInterest(IOServiceInterestHandler, void*, void*);
  IONotifier() = default;
};

IONotifier* registerPrioritySleepWakeInterest(IOServiceInterestHandler handler, void* self,
                                              void* ref = nullptr);
void acknowledgeSleepWakeNotification(void* ref);

namespace iokit {

bool sendSleepWakeMessage(uint32_t messageType);

}  // namespace iokit
