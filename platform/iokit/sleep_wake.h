#pragma once
/*
 * The system's sleep and wake notifications to a kernel extension.
 *
 * Promises:
 * - registerPrioritySleepWakeInterest keeps the handler until its notifier is removed; a message the
 *   system sends (iokit::sendSleepWakeMessage, as the host or a test plays the system) goes to every
 *   registered handler in registration order, with its target and reference.
 * - acknowledgeSleepWakeNotification records the acknowledgement of that reference; the sender counts
 *   the acknowledgements its message got.
 * Does not: put anything to sleep, or time an unacknowledged message out.
 */
#include <cstddef>

#include "platform/iokit/iokit_types.h"

class IOService;

constexpr UInt32 kIOMessageSystemWillSleep = 0xE0000280;
constexpr UInt32 kIOMessageSystemHasPoweredOn = 0xE0000300;

using IOServiceInterestHandler = IOReturn (*)(void* target, void* refCon, UInt32 messageType,
                                              IOService* provider, void* messageArgument, size_t argSize);

struct IONotifier;

IONotifier* registerPrioritySleepWakeInterest(IOServiceInterestHandler handler, void* target, void* ref);
void removeSleepWakeInterest(IONotifier* notifier);
IOReturn acknowledgeSleepWakeNotification(void* ref);

namespace iokit {

// Sends the message to every handler; the number of acknowledgements it got.
size_t sendSleepWakeMessage(UInt32 messageType);

}  // namespace iokit
