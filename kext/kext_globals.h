#pragma once
// Driver-wide state of the kernel extension: one copy per loaded extension, created by the controller's
// init (controller.h) and freed by its free.
#include <cstdint>

#include "platform/iokit/io_lock.h"
#include "platform/iokit/mach_semaphore.h"

extern int32_t MAJOR_VERSION;
extern int32_t MINOR_VERSION;
extern uint32_t kext_init_fail;
extern uint32_t gBroadcastPort;
extern uint32_t gVendor_ID;
extern uint32_t gDisable_aes_verify;
extern uint32_t gUse_server_description_for_server_name;

constexpr size_t kHostnameSize = 64;
// Written by selector 9 and read by the handshakes: guarded by gHostnameLock.
extern char gHostname[kHostnameSize];
extern uint32_t gHostnameLen;
extern IOLock* gHostnameLock;

extern semaphore_t gUiEventSemaphore;
extern semaphore_t gVirtualHubJobSemaphore;
extern IOLock* gVirtualHubJobLock;
extern IOLock* gAllSystemIpTableLock;
extern IOLock* gBusListLock;
