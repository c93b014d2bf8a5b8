#pragma once
// The priority sleep/wake handler: a system going to sleep drops every server connection (the buses end
// and are made again by the next announcements and user requests); every message is acknowledged.
#include <cstddef>

#include "platform/iokit/iokit_types.h"

class IOService;

IOReturn mySleepHandler(void* target, void* refCon, UInt32 messageType, IOService* provider,
                        void* messageArgument, size_t argSize);
// Registered by the controller's init, removed by its free.
void registerSleepHandler(void* controller);
void removeSleepHandler();
