/*
 * Defines the driver-wide state with the values it has before init; the locks and semaphores are
 * null until they are created.
 */
#include "kext/kext_globals.h"

int32_t MAJOR_VERSION = 0;
int32_t MINOR_VERSION = 0;
uint32_t kext_init_fail = 0;
uint32_t gBroadcastPort = 7411;
uint32_t gVendor_ID = 0;
uint32_t gDisable_aes_verify = 0;
uint32_t gUse_server_description_for_server_name = 0;
char gHostname[kHostnameSize] = "testpc";
// Counts the terminator: six characters of "testpc" plus one.
uint32_t gHostnameLen = 7;
IOLock* gHostnameLock = nullptr;

semaphore_t gUiEventSemaphore = nullptr;
semaphore_t gVirtualHubJobSemaphore = nullptr;
IOLock* gVirtualHubJobLock = nullptr;
IOLock* gAllSystemIpTableLock = nullptr;
IOLock* gBusListLock = nullptr;
