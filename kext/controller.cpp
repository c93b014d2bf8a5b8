/*
 * Runs a PCI bridge made in software: configuration accesses go to an emulated space, and the host
 * controller's registers are plain memory that a poller thread works on. init must succeed before
 * start. start fills the register block before it launches the poller, then adds the bridge to the
 * configurator and publishes nubs from the entries found there. A failing start returns false and
 * leaves the cleanup to free(), which copes with a half-built object because pointers are tested
 * before release and nulled after it. kext_init_fail tells free() whether there is anything to
 * undo.
 */
#include "kext/controller.h"

#include <cstdio>
#include <cstring>

#include "kext/debug_log.h"
#include "kext/ehci_registers.h"
#include "kext/event_lists.h"
#include "kext/ip_table.h"
#include "kext/kext_globals.h"
#include "kext/msi_controller.h"
#include "kext/pci_config_space.h"
#include "kext/pci_family.h"
#include "kext/socket_relay.h"
#include "kext/tcp_bus.h"
#include "kext/udp_receive.h"
#include "kext/user_client.h"
#include "kext/virtual_hub_jobs.h"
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
// Pins the table's length, so a row added or dropped by accident stops the build.
static_assert(std::size(kBrandRows) == 30);

// Takes the pointer by reference and nulls it, which makes a second call harmless. That is needed
// because a failing init cleans up on the spot and free() later runs the same cleanup on the same
// globals.
template <typename T>
void freeLock(T*& lock) {
  if (lock != nullptr) IOLockFree(lock);
  lock = nullptr;
}

void freeSemaphore(semaphore_t& semaphore) {
  if (semaphore != nullptr) semaphore_destroy(current_task(), semaphore);
  semaphore = nullptr;
}

// In free() this comes after the threads have been stopped, because a lock or semaphore must not
// go while a thread can still use it.
void freeDriverWideState() {
  freeSemaphore(gUiEventSemaphore);
  freeSemaphore(gVirtualHubJobSemaphore);
  freeLock(gVirtualHubJobLock);
  freeLock(gAllSystemIpTableLock);
  freeLock(gBusListLock);
  freeLock(gHostnameLock);
}

constexpr IOOptionBits kRegisterBufferOptions = 0x1913;
constexpr size_t kPrivateBlockSize = 256;
constexpr uint64_t kDeviceMemoryLength = 0x10000;

// The family's power states of a host bridge: off, doze, on, and the low-power on of deep idle.
IOPMPowerState hostPowerStates[] = {
    {1, 0, 0, 0, 0, 0, 0, {}},
    {1, kIOPMLowPower, kIOPMLowPower, kIOPMLowPower, 0, 0, 0, {}},
    {1, kIOPMPowerOn, kIOPMPowerOn, kIOPMPowerOn, 0, 0, 0, {}},
    {1, kIOPMPowerOn | kIOPMLowPower, kIOPMPowerOn, kIOPMPowerOn, 0, 0, 0, {}},
};
IOPMPowerState olderPowerStates[] = {
    {1, 0, 0, 0, 0, 0, 0, {}},
    {1, 0, kIOPMSleep, kIOPMSleep, 0, 0, 0, {}},
    {1, kIOPMPowerOn, kIOPMPowerOn, kIOPMPowerOn, 0, 0, 0, {}},
};

// Maps the power domain's flags to an index into the state tables above. The order of the tests
// decides when several bits are set: 0x1002 gives 2 because 0x2 is tested first, and 3 comes out
// when 0x1000 is set with neither 0x2 nor 0x400. Without any of the three bits the result is 0,
// the off state.
unsigned long powerStateFor(IOPMPowerFlags domainState) {
  if ((domainState & 0x2) != 0) return 2;
  if ((domainState & 0x400) != 0) return 1;
  if ((domainState & 0x1000) != 0) return 3;
  return 0;
}

}  // namespace

// Picks the row whose class name equals this object's run-time name and copies it into the
// globals. For ae_uds_tethra_controller that means port 7413, vendor 3 and gDisable_aes_verify set
// to 1. The two flags are set but not cleared here, and an unknown name leaves all the globals as
// they were; init carries on in that case.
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
  // Yields 2 and 51. The minor number is parsed as an integer and printed with two digits, so
  // "2.5" would become 5 and be logged as 2.05.
  std::sscanf("2.51", "%d.%d", &MAJOR_VERSION, &MINOR_VERSION);
  IOLog("%s:version %d.%02d\n", getName(), MAJOR_VERSION, MINOR_VERSION);
  if (version_major >= 21) {
    IOLog("Tethra:Failed to load driver because OSX version_major:%d too high.\n", version_major);
    // Nothing has been created yet, so this flag makes free() skip its teardown and go straight to
    // the superclass.
    kext_init_fail = 1;
    return false;
  }
  kext_init_fail = 0;
  // The second semaphore is not attempted if the first fails. The cleanup handles both cases, as
  // it skips null handles.
  if (semaphore_create(current_task(), &gUiEventSemaphore, SYNC_POLICY_FIFO, 0) != KERN_SUCCESS ||
      semaphore_create(current_task(), &gVirtualHubJobSemaphore, SYNC_POLICY_FIFO, 0) != KERN_SUCCESS) {
    freeDriverWideState();
    return false;
  }
  gVirtualHubJobLock = IOLockAlloc();
  // Each allocation is tried only if the one before it succeeded, so testing gHostnameLock alone,
  // the last in the chain, covers all four locks.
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
  // The listener starts only when the boot argument is present and not zero. The port is
  // byte-swapped here because netDebugerServerInit hands it to the bind call unchanged.
  if (PE_parse_boot_argn(kDebugLogBootArg, &debugLog, sizeof debugLog) && debugLog != 0) {
    netDebugerServerInit(static_cast<uint16_t>(__builtin_bswap16(kDebugServerPort)));
  }
  customize();
  // The discovery receiver starts once the host has the controller up (udpReceiveStart); the job
  // thread is the virtual hub's.
  if (!startVirtualHubJobThread(this)) {
    IOLog("Tethra: cannot start virtualHubJobThread\n");
    // Nothing is undone here. kext_init_fail is 0 by now, so the full teardown in free() covers
    // failures from this point on.
    return false;
  }
  // Tells free() that there is a job thread to stop; it stays false if init gave up earlier.
  jobThreadStarted_ = true;
  initIpTables();
  TcpBus::allowNewBuses();
  if (!initialize()) return false;
  sleepNotifier_ = registerPrioritySleepWakeInterest(&ov_uds_tethra_controller::mySleepHandler, this, this);
  return IOService::init(dictionary);
}

// Ends all buses when the system is about to sleep. Other messages are just acknowledged.
IOReturn ov_uds_tethra_controller::mySleepHandler(void*, void* reference, UInt32 messageType, IOService*,
                                                  void*, size_t) {
  if (messageType == kIOMessageSystemWillSleep) {
    TcpBus::terminateAllBus();
    printd("SleepHandler: terminate all bus\n");
  }
  // Comes after the buses have been told to end, because the acknowledgement tells power
  // management that this driver is ready for the transition.
  acknowledgeSleepWakeNotification(reference);
  return kIOReturnSuccess;
}

bool ov_uds_tethra_controller::start(IOService* provider) {
  gAsyncListLock = IOLockAlloc();
  if (gAsyncListLock == nullptr) return false;
  // The mask keeps the buffer below 4 GB. Its physical address goes into a 32-bit base address
  // register further down, and an address such as 0x100002000 would be cut to 0x2000 there.
  registerBuffer_ = IOBufferMemoryDescriptor::inTaskWithPhysicalMask(current_task(), kRegisterBufferOptions,
                                                                     kRegisterBlockSize, 0xFFFFFFFFULL);
  if (registerBuffer_ == nullptr) {
    IOLog("start: no iobuf\n");
    return false;
  }
  registerMap_ = registerBuffer_->map();
  if (registerMap_ == nullptr) {
    IOLog("start:no pmap\n");
    return false;
  }
  fakeUsbMemory = reinterpret_cast<uint8_t*>(registerMap_->getVirtualAddress());
  fakeUsbMemoryPhy = registerMap_->getPhysicalAddress();
  IOLog("vaddr:%p phyAddr:%p\n", static_cast<void*>(fakeUsbMemory),
        reinterpret_cast<void*>(static_cast<uintptr_t>(fakeUsbMemoryPhy)));
  // Clears the block one 32-bit register at a time, so registers that writeInitialRegisters does
  // not set start at zero.
  for (uint32_t offset = 0; offset < kRegisterBlockSize; offset += 4) blockWrite(offset, 0);
  // Publishes the block's address in configuration space, where a driver that attaches to the
  // function looks for its registers. The cast loses nothing because of the mask used for the
  // buffer.
  fakeConfigWrite32(IOPCIAddressSpace::make(0, 1, 0), kIOPCIConfigBaseAddress0,
                    static_cast<uint32_t>(fakeUsbMemoryPhy));
  writeInitialRegisters();

  // Both resets come before the thread starts: a stop request left over from an earlier stopPoller
  // could otherwise end the new poller.
  resetRegisterEmulation();
  resetCheckMemoryStop();
  if (kernel_thread_start(checkMemorythread, nullptr, &checkMemoryThread_) != KERN_SUCCESS) {
    checkMemoryThread_ = nullptr;
    return false;
  }
  // A negative importance ranks the poller below the other threads of its task. If the policy is
  // refused this is only logged, since the poller also runs at its default priority.
  thread_precedence_policy precedence{-15};
  const kern_return_t policy = thread_policy_set(checkMemoryThread_, THREAD_PRECEDENCE_POLICY,
                                                 &precedence.importance, THREAD_PRECEDENCE_POLICY_COUNT);
  if (policy != KERN_SUCCESS) IOLog("thread_policy_set err:%d\n", policy);

  deviceMemory_ = IODeviceMemory::withRange(0, kDeviceMemoryLength);
  if (deviceMemory_ == nullptr) return false;
  if (!IOService::start(provider)) return false;

  // Hangs the bridge below the platform expert in the device tree plane. Failure to find it is
  // logged and start goes on. The matching dictionary and the service found are both references
  // held here, so both are released.
  OSDictionary* matching = IOService::serviceMatching("IOPlatformExpertDevice");
  if (matching == nullptr) {
    IOLog("find IOPCIDevice failed.\n");
  } else {
    IOService* platform = IOService::copyMatchingService(matching);
    matching->release();
    if (platform == nullptr) {
      IOLog("find iterator failed.\n");
    } else {
      attachToParent(platform, kIODeviceTreePlane);
      platform->release();
    }
  }

  privateBlock_ = IOMalloc(kPrivateBlockSize);
  if (privateBlock_ == nullptr) return false;

  // The bridge start path: configure, power, the configurator, the bus.
  if (!configure(provider)) return false;
  PMinit();
  // If the four-state table is refused, the three-state one is registered instead.
  if (registerPowerDriver(this, hostPowerStates, std::size(hostPowerStates)) != kIOReturnSuccess) {
    registerPowerDriver(this, olderPowerStates, std::size(olderPowerStates));
  }
  if (provider != nullptr) provider->joinPMtree(this);
  // A provider that is not a PCI device, a null one included, means that this bridge is a root, so
  // the configurator has to be told about it. This must happen before probeBus, which reads the
  // configurator's entries.
  if (dynamic_cast<IOPCIDevice*>(provider) == nullptr &&
      configOp(this, kConfigOpAddHostBridge, nullptr) != kIOReturnSuccess) {
    return false;
  }
  probeBus(provider, firstBusNum());
  registerService();
  return true;
}

// Called from both stop and free(); the null test turns the second call into a no-op. The join has
// to finish before the register block is unmapped, as the poller works on that memory, and the
// thread reference is dropped after the join.
void ov_uds_tethra_controller::stopPoller() {
  if (checkMemoryThread_ == nullptr) return;
  requestCheckMemoryStop();
  iokit::threadJoin(checkMemoryThread_);
  thread_deallocate(checkMemoryThread_);
  checkMemoryThread_ = nullptr;
}

void ov_uds_tethra_controller::stop(IOService* provider) {
  PMstop();
  // The nubs leave with the bus; their driver was stopped before the bridge.
  for (IOPCIDevice* nub : nubs_) {
    // Detaching takes the nub out of the service plane; the release gives back the reference held
    // since createNub.
    nub->detach(this);
    nub->release();
  }
  nubs_.clear();
  // Cleared together with nubs_, because the two vectors are matched by index.
  savedState_.clear();
  stopPoller();
  IOService::stop(provider);
}

IOReturn ov_uds_tethra_controller::callPlatformFunction(const char* functionName, bool waitForFunction,
                                                        void* param1, void* param2, void* param3,
                                                        void* param4) {
  // The superclass is asked first, and the messaged interrupt controller is supplied if it does
  // not support the request. The result stays kIOReturnUnsupported even then, so a caller has to
  // look at the pointer behind param2, as resolveMSIInterrupts does.
  const IOReturn result =
      IOPCIBridge::callPlatformFunction(functionName, waitForFunction, param1, param2, param3, param4);
  if (result == kIOReturnUnsupported && functionName != nullptr &&
      std::strcmp(functionName, gIOPlatformGetMessagedInterruptControllerKey) == 0 && param2 != nullptr) {
    printd("pci: %s:%d gIOPlatformGetMessagedInterruptControllerKey\n", "callPlatformFunction", __LINE__);
    *static_cast<IOInterruptController**>(param2) = gIOPCIMessagedInterruptController;
  }
  return result;
}

unsigned long ov_uds_tethra_controller::maxCapabilityForDomainState(IOPMPowerFlags domainState) {
  return powerStateFor(domainState);
}
unsigned long ov_uds_tethra_controller::initialPowerStateForDomainState(IOPMPowerFlags domainState) {
  return powerStateFor(domainState);
}
unsigned long ov_uds_tethra_controller::powerStateForDomainState(IOPMPowerFlags domainState) {
  return powerStateFor(domainState);
}

bool ov_uds_tethra_controller::configure(IOService*) {
  return true;
}

IODeviceMemory* ov_uds_tethra_controller::ioDeviceMemory() {
  return deviceMemory_;
}

// This accessor and the five after it forward to the emulated configuration space; no hardware is
// touched.
UInt32 ov_uds_tethra_controller::configRead32(IOPCIAddressSpace space, UInt8 offset) {
  return fakeConfigRead32(space, offset);
}
void ov_uds_tethra_controller::configWrite32(IOPCIAddressSpace space, UInt8 offset, UInt32 data) {
  fakeConfigWrite32(space, offset, data);
}
UInt16 ov_uds_tethra_controller::configRead16(IOPCIAddressSpace space, UInt8 offset) {
  return fakeConfigRead16(space, offset);
}
void ov_uds_tethra_controller::configWrite16(IOPCIAddressSpace space, UInt8 offset, UInt16 data) {
  fakeConfigWrite16(space, offset, data);
}
UInt8 ov_uds_tethra_controller::configRead8(IOPCIAddressSpace space, UInt8 offset) {
  return fakeConfigRead8(space, offset);
}
void ov_uds_tethra_controller::configWrite8(IOPCIAddressSpace space, UInt8 offset, UInt8 data) {
  fakeConfigWrite8(space, offset, data);
}

IOPCIAddressSpace ov_uds_tethra_controller::getBridgeSpace() {
  printd("tethra_bridge %s:%d\n", "getBridgeSpace", 5295);
  return {kFakeBridgeSpace};
}

// Every nub comes from the device tree the configurator built; there is no link, no AGP.
bool ov_uds_tethra_controller::isDTNub(IOPCIDevice*) { return true; }
UInt8 ov_uds_tethra_controller::firstBusNum() { return 0; }
UInt8 ov_uds_tethra_controller::lastBusNum() { return 255; }
IOReturn ov_uds_tethra_controller::getNubAddressing(IOPCIDevice*) { return kIOReturnError; }
OSDictionary* ov_uds_tethra_controller::constructProperties(IOPCIAddressSpace) { return nullptr; }
// The caller owns the new nub. probeBus releases it if initializeNub fails and otherwise keeps it
// in nubs_ until stop or free().
IOPCIDevice* ov_uds_tethra_controller::createNub(OSDictionary*) { return new IOPCIDevice; }
UInt32 ov_uds_tethra_controller::checkLink(UInt32) { return 0; }
IOReturn ov_uds_tethra_controller::createAGPSpace(IOPCIDevice*, IOOptionBits, IOPhysicalAddress*,
                                                  IOPhysicalAddress*) {
  return kIOReturnUnsupported;
}
IOReturn ov_uds_tethra_controller::destroyAGPSpace(IOPCIDevice*) { return kIOReturnUnsupported; }
IOReturn ov_uds_tethra_controller::commitAGPMemory(IOPCIDevice*, IOMemoryDescriptor*, IOPhysicalAddress,
                                                   IOOptionBits) {
  return kIOReturnUnsupported;
}
IOReturn ov_uds_tethra_controller::releaseAGPMemory(IOPCIDevice*, IOMemoryDescriptor*, IOPhysicalAddress,
                                                    IOOptionBits) {
  return kIOReturnUnsupported;
}
IOReturn ov_uds_tethra_controller::resetAGPDevice(IOPCIDevice*, IOOptionBits) { return kIOReturnUnsupported; }
IOReturn ov_uds_tethra_controller::getAGPSpace(IOPCIDevice*, IOPhysicalAddress*, IOPhysicalAddress*) {
  return kIOReturnUnsupported;
}
void* ov_uds_tethra_controller::getAGPRangeAllocator(IOPCIDevice*) { return nullptr; }
IOOptionBits ov_uds_tethra_controller::getAGPStatus(IOPCIDevice*, IOOptionBits) { return 0; }

// Turns configurator entries into nubs. Entries without a vendor-id are passed over, and the
// published flag keeps a repeated probe from creating a second nub for the same entry. The
// interrupts are resolved and the nub is recorded before publishNub, because registering it lets
// drivers match and start using it.
void ov_uds_tethra_controller::probeBus(IOService*, UInt8) {
  if (gIOPCIConfigurator == nullptr) return;
  UInt32 index = 0;
  for (PCIDeviceTreeEntry& entry : gIOPCIConfigurator->entries()) {
    if (entry.published || entry.properties->getObject("vendor-id") == nullptr) continue;
    IOPCIDevice* nub = createNub(entry.properties);
    if (nub == nullptr) continue;
    nub->setParentBridge(this, entry.space);
    if (!initializeNub(nub, entry.properties)) {
      nub->release();
      continue;
    }
    const char* name = nub->getName();
    // Compares the first 9 characters, so a longer name with this prefix matches too. The offset
    // has to be set before resolveMSIInterrupts, which ignores a nub whose offset is 0.
    if (std::strncmp(name, "pcif1c5,4", 9) == 0) nub->msiCapabilityOffset = kFakeEhciMsiCapability;
    resolveMSIInterrupts(nub);
    entry.published = true;
    nubs_.push_back(nub);
    // Keeps savedState_[i] paired with nubs_[i]. An empty element means that nothing has been
    // saved for that nub.
    savedState_.emplace_back();
    publishNub(nub, index++);
  }
}

// The name is taken from the properties if it is present and a string. probeBus relies on it right
// afterwards to recognise the function that gets an MSI capability.
bool ov_uds_tethra_controller::initializeNub(IOPCIDevice* nub, OSDictionary* from) {
  if (!nub->init(from)) return false;
  const OSDictionary::Value* name = from->getObject("name");
  if (name != nullptr && std::holds_alternative<std::string>(*name))
    nub->setName(std::get<std::string>(*name).c_str());
  return true;
}

// The nub is attached first, so that it has its place below this bridge when registerService
// starts the matching.
bool ov_uds_tethra_controller::publishNub(IOPCIDevice* nub, UInt32) {
  if (nub == nullptr || !nub->attach(this)) return false;
  nub->registerService();
  return true;
}

void ov_uds_tethra_controller::resolveMSIInterrupts(IOPCIDevice* nub) {
  if ((qv_gIOPCIFlags & kIOPCIFlagMsi) == 0 || nub->msiCapabilityOffset == 0) return;
  IOInterruptController* controller = nullptr;
  callPlatformFunction(gIOPlatformGetMessagedInterruptControllerKey, false, nullptr, &controller, nullptr,
                       nullptr);
  // The cast gives null both when no controller was supplied and when it is of another class; the
  // nub then gets no messaged interrupts.
  auto* msi = dynamic_cast<ov_IOPCIMessagedInterruptController*>(controller);
  if (msi != nullptr) msi->allocateDeviceInterrupts(nub, 0, nub->msiCapabilityOffset);
}

IOReturn ov_uds_tethra_controller::saveDeviceState(IOPCIDevice* device, IOOptionBits) {
  for (size_t i = 0; i < nubs_.size(); ++i) {
    if (nubs_[i] != device) continue;
    printd("save device %s\n", device->getName());
    // Emptied first, so that a second save replaces the old values instead of adding to them.
    savedState_[i].clear();
    // Saves 16 registers, offsets 0x00 to 0x3C, so the value for an offset is at index offset / 4;
    // offset 0x10 is element 4.
    for (UInt8 offset = 0; offset < 0x40; offset += 4) savedState_[i].push_back(device->configRead32(offset));
    return kIOReturnSuccess;
  }
  return kIOReturnBadArgument;
}

IOReturn ov_uds_tethra_controller::restoreDeviceState(IOPCIDevice* device, IOOptionBits) {
  for (size_t i = 0; i < nubs_.size(); ++i) {
    // A nub with nothing saved is treated like an unknown device and ends in kIOReturnBadArgument.
    if (nubs_[i] != device || savedState_[i].empty()) continue;
    printd("before restore %s\n", device->getName());
    // The identity registers are read-only; the command register goes last so decoding starts with the BARs.
    for (UInt8 offset = 0x08; offset < 0x40; offset += 4)
      device->configWrite32(offset, savedState_[i][offset / 4]);
    device->configWrite32(kIOPCIConfigCommand, savedState_[i][kIOPCIConfigCommand / 4]);
    printd("after restore %s\n", device->getName());
    return kIOReturnSuccess;
  }
  return kIOReturnBadArgument;
}

// Checks privilege, then creates, attaches and starts the client. The handler is written on
// success alone; every failure after the creation releases the client before returning.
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
  // Set before attach and start, so that the client's own start code can already see it.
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
    // Reached by clients other than the socket helper, and only after their start succeeded, so a
    // refused client leaves the abort flags as they were.
    gAbortIo = 0;
    gAbortAudioDataIo = 0;
  }
  *handler = client;
  return kIOReturnSuccess;
}

// Undoes init and start in an order set by who still uses what: threads end before the memory and
// locks they work with. It also runs after a partial init or start, hence the null tests.
void ov_uds_tethra_controller::free() {
  IOLog("Tethra:free\n");
  if (kext_init_fail == 0) {
    // Releases nubs that are left when stop did not run. stop empties the list, so none is
    // released twice.
    for (IOPCIDevice* nub : nubs_) nub->release();
    nubs_.clear();
    stopPoller();
    // Removed before the buses shut down, so that a sleep message cannot call into TcpBus during
    // the teardown.
    if (sleepNotifier_ != nullptr) sleepNotifier_->remove();
    sleepNotifier_ = nullptr;
    // The buses end first (their threads joined) while the helper can still close their sockets.
    TcpBus::shutdown();
    if (jobThreadStarted_) stopVirtualHubJobThread();
    jobThreadStarted_ = false;
    familyFree();
    if (privateBlock_ != nullptr) IOFree(privateBlock_, kPrivateBlockSize);
    privateBlock_ = nullptr;
    if (deviceMemory_ != nullptr) deviceMemory_->release();
    deviceMemory_ = nullptr;
    // The mapping goes before the buffer it maps.
    if (registerMap_ != nullptr) registerMap_->release();
    registerMap_ = nullptr;
    if (registerBuffer_ != nullptr) registerBuffer_->release();
    registerBuffer_ = nullptr;
    fakeUsbMemory = nullptr;
    fakeUsbMemoryPhy = 0;
    // Allocated by start, unlike the locks in freeDriverWideState.
    freeLock(gAsyncListLock);
    // Every wait on the helper ends first, so the threads below can be joined.
    qv_relay_stop();
    udpReceiveStop();
    netDebugerServerStop();
    abortEventReaders();
    freeAll();
    // The relay's state is kept if socket handles are still live, since their holders may yet use
    // it.
    if (qv_relay_live_handles() == 0) qv_relay_free();
    freeDriverWideState();
  }
  IOService::free();
}
