#include "kext/controller.h"

#include <cstdio>
#include <cstring>

#include "kext/debug_log.h"
#include "kext/event_lists.h"
#include "kext/ip_table.h"
#include "kext/kext_globals.h"
#include "kext/sleep_handler.h"
#include "kext/socket_relay.h"
#include "kext/tcp_bus.h"
#include "kext/udp_receive.h"
#include "kext/user_client.h"
#include "platform/iokit/io_log.h"
#include "platform/iokit/io_memory.h"

namespace {

// This build's row is the first; the others are the sibling brands' class names.
constexpr BrandRow kBrandRows[] = {
    {"ov_uds_tethra_controller", 7428, 21, false, false}, {"ab_uds_tethra_controller", 7410, 0, false, false},
    {"ac_uds_tethra_controller", 7411, 1, false, false},  {"ad_uds_tethra_controller", 7412, 2, false, false},
    {"ae_uds_tethra_controller", 7413, 3, true, false},   {"af_uds_tethra_controller", 7414, 4, false, false},
    {"ag_uds_tethra_controller", 7415, 5, false, false},  {"ah_uds_tethra_controller", 7416, 6, false, false},
    {"ak_uds_tethra_controller", 7417, 7, false, false},  {"al_uds_tethra_controller", 7418, 8, false, false},
    {"am_uds_tethra_controller", 7420, 10, false, false}, {"an_uds_tethra_controller", 7422, 12, false, false},
    {"ap_uds_tethra_controller", 7424, 14, false, false}, {"ar_uds_tethra_controller", 7426, 16, false, false},
    {"as_uds_tethra_controller", 7427, 18, false, false}, {"at_uds_tethra_controller", 7429, 20, false, true},
    {"bk_uds_tethra_controller", 7430, 22, false, false}, {"bl_uds_tethra_controller", 7431, 24, false, false},
    {"bn_uds_tethra_controller", 7432, 26, false, false}, {"br_uds_tethra_controller", 7434, 28, false, false},
    {"cd_uds_tethra_controller", 7436, 30, false, false}, {"cm_uds_tethra_controller", 7437, 31, false, false},
    {"dk_uds_tethra_controller", 7438, 32, false, false}, {"el_uds_tethra_controller", 7440, 34, false, false},
    {"fm_uds_tethra_controller", 7441, 35, false, false}, {"gr_uds_tethra_controller", 7442, 36, false, false},
    {"hk_uds_tethra_controller", 7444, 38, false, false}, {"jp_uds_tethra_controller", 7445, 39, false, false},
    {"kr_uds_tethra_controller", 7446, 40, false, false}, {"tw_uds_tethra_controller", 7448, 42, false, false},
};
static_assert(std::size(kBrandRows) == 30);

template <typename T>
void freeLock(T*& lock) {
  if (lock != nullptr) IOLockFree(lock);
  lock = nullptr;
}

void freeSemaphore(semaphore_t& semaphore) {
  if (semaphore != nullptr) semaphore_destroy(current_task(), semaphore);
  semaphore = nullptr;
}

void freeDriverWideState() {
  freeSemaphore(gUiEventSemaphore);
  freeSemaphore(gVirtualHubJobSemaphore);
  freeLock(gVirtualHubJobLock);
  freeLock(gAllSystemIpTableLock);
  freeLock(gBusListLock);
  freeLock(gHostnameLock);
}

}  // namespace

void ov_uds_tethra_controller::customize() {
  for (const BrandRow& row : kBrandRows) {
    if (std::strcmp(row.className, getName()) != 0) continue;
    gBroadcastPort = row.discoveryPort;
    gVendor_ID = row.vendorId;
    if (row.aesVerifyOff) gDisable_aes_verify = 1;
    if (row.nameFromDescription) gUse_server_description_for_server_name = 1;
    return;
  }
  printd("customize error!\n");
  IOLog("customize error!\n");
}

bool ov_uds_tethra_controller::init(OSDictionary* dictionary) {
  std::sscanf("2.51", "%d.%d", &MAJOR_VERSION, &MINOR_VERSION);
  IOLog("%s:version %d.%02d\n", getName(), MAJOR_VERSION, MINOR_VERSION);
  if (version_major >= 21) {
    IOLog("Tethra:Failed to load driver because OSX version_major:%d too high.\n", version_major);
    kext_init_fail = 1;
    return false;
  }
  kext_init_fail = 0;
  if (semaphore_create(current_task(), &gUiEventSemaphore, SYNC_POLICY_FIFO, 0) != KERN_SUCCESS ||
      semaphore_create(current_task(), &gVirtualHubJobSemaphore, SYNC_POLICY_FIFO, 0) != KERN_SUCCESS) {
    freeDriverWideState();
    return false;
  }
  gVirtualHubJobLock = IOLockAlloc();
  gAllSystemIpTableLock = gVirtualHubJobLock != nullptr ? IOLockAlloc() : nullptr;
  gBusListLock = gAllSystemIpTableLock != nullptr ? IOLockAlloc() : nullptr;
  gHostnameLock = gBusListLock != nullptr ? IOLockAlloc() : nullptr;
  if (gHostnameLock == nullptr || !qv_relay_init() || !initAll()) {
    freeDriverWideState();
    qv_relay_free();
    freeAll();
    return false;
  }
  qv_relay_start();
  int32_t debugLog = 0;
  if (PE_parse_boot_argn(kDebugLogBootArg, &debugLog, sizeof debugLog) && debugLog != 0) {
    netDebugerServerInit(static_cast<uint16_t>(__builtin_bswap16(kDebugServerPort)));
  }
  customize();
  initIpTables();
  TcpBus::allowNewBuses();
  registerSleepHandler(this);
  return IOService::init(dictionary);
}

IOReturn ov_uds_tethra_controller::newUserClient(task_t owningTask, void* securityID, UInt32 type,
                                                 IOUserClient** handler) {
  printd("UserClient::newUserClient type:%d\n", static_cast<int>(type));
  // Root only: the user client reads and forges every server's traffic and can end every bus.
  if (IOUserClient::clientHasPrivilege(securityID, kIOClientPrivilegeAdministrator) != kIOReturnSuccess) {
    return kIOReturnNotPrivileged;
  }
  if (!initAll()) return kIOReturnNoMemory;
  auto* client = new ov_uds_tethra_UserClient;
  if (!client->initWithTask(owningTask, securityID, type)) {
    printd("tethraUserClient::newUserClient init failed\n");
    client->release();
    return kIOReturnNoResources;
  }
  client->type = type;
  if (!client->attach(this) || !client->start(this)) {
    printd("tethraUserClient::newUserClient start failed\n");
    client->detach(this);
    client->release();
    return kIOReturnError;
  }
  if (type == USER_CLIENT_TYPE_SOCKET_HELPER) {
    // One helper at a time: a second one would take answers meant for the first.
    if (!client->becomeHelper()) {
      client->detach(this);
      client->release();
      return kIOReturnExclusiveAccess;
    }
  } else {
    gAbortIo = 0;
    gAbortAudioDataIo = 0;
  }
  *handler = client;
  return kIOReturnSuccess;
}

void ov_uds_tethra_controller::free() {
  IOLog("Tethra:free\n");
  if (kext_init_fail == 0) {
    removeSleepHandler();
    // The buses end first (their threads joined) while the helper can still close their sockets.
    TcpBus::shutdown();
    // Every wait on the helper ends first, so the threads below can be joined.
    qv_relay_stop();
    udpReceiveStop();
    netDebugerServerStop();
    abortEventReaders();
    freeAll();
    if (qv_relay_live_handles() == 0) qv_relay_free();
    freeDriverWideState();
  }
  IOService::free();
}
