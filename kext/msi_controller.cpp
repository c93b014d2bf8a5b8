/*
 * Hands out message-signalled interrupt vectors to PCI functions, writes the message address and
 * data into their configuration space, and switches messages on with a device's first handler and
 * off with its last. Callers use source numbers, base vector plus index, which indexOf()
 * translates before the base class sees them. A device needs allocateDeviceInterrupts() before it
 * registers a handler, because enableMsi() finds the capability offset only in the map filled
 * there.
 */
#include "kext/msi_controller.h"

#include <string>

#include "kext/debug_log.h"
#include "kext/ehci_registers.h"

ov_IOPCIMessagedInterruptController* gIOPCIMessagedInterruptController = nullptr;

namespace {
constexpr uint32_t kMsiAddress = 0xFEE00000;
constexpr uint16_t kMsiEnable = 0x0001;
constexpr uint16_t kMsiXEnable = 0x8000;
}  // namespace

bool ov_IOPCIMessagedInterruptController::init(int vectorCount, IOService* platform) {
  if (!IOService::init() || vectorCount <= 0) return false;
  if (platform != nullptr) {
    const auto base = platform->getProperty("Base Vector Number");
    // A property of another type is ignored and baseVector_ keeps its value; std::get would throw
    // on it.
    if (base && std::holds_alternative<uint64_t>(*base))
      baseVector_ = static_cast<int>(std::get<uint64_t>(*base));
  }
  allocateVectors(static_cast<size_t>(vectorCount));
  used_.assign(static_cast<size_t>(vectorCount), false);
  setProperty("Vector Count", static_cast<uint64_t>(vectorCount));
  // For 8 vectors this reads "0x0-7".
  setProperty("MSIFree", "0x0-" + std::to_string(vectorCount - 1));
  return true;
}

IOReturn ov_IOPCIMessagedInterruptController::allocateDeviceInterrupts(IOPCIDevice* nub, int numVectors,
                                                                       uint8_t msiCapability) {
  if (nub == nullptr || msiCapability == 0) return kIOReturnBadArgument;
  // A request for zero vectors counts as a request for one.
  if (numVectors == 0) numVectors = 1;
  if (numVectors != 1) return kIOReturnUnsupported;  // the one function has a one-vector capability
  int index = -1;
  {
    // Search and marking share one hold of the lock, so two callers cannot get the same index.
    std::lock_guard lock(lock_);
    for (size_t i = 0; i < used_.size(); ++i) {
      if (!used_[i]) {
        used_[i] = true;
        index = static_cast<int>(i);
        break;
      }
    }
    if (index < 0) return kIOReturnNoResources;
    // Remembered for enableMsi(), which is given only the device.
    msiCaps_[nub] = msiCapability;
    size_t first = 0;
    while (first < used_.size() && used_[first]) ++first;
    // With 8 vectors and only index 0 taken this becomes "0x1-7"; it is empty once every vector is
    // used.
    setProperty("MSIFree", first < used_.size()
                               ? "0x" + std::to_string(first) + "-" + std::to_string(used_.size() - 1)
                               : std::string());
  }
  const int source = baseVector_ + index;
  uint32_t address = kMsiAddress;
  uint32_t data = static_cast<uint32_t>(source);
  IOPCIBridge* bridge = nub->getParentBridge();
  if (bridge != nullptr) {
    // Preset to the default address and the source number. The bridge may replace both, and its
    // answer counts only when the call succeeds.
    uint64_t answer[2] = {kMsiAddress, static_cast<uint64_t>(source)};
    if (bridge->callPlatformFunction("GetMessagedInterruptAddress", false, nub, &answer[0], &answer[1],
                                     nullptr) == kIOReturnSuccess) {
      address = static_cast<uint32_t>(answer[0]);
      data = static_cast<uint32_t>(answer[1]);
    }
  }
  // Offsets 4 and 8 are the message address and data of an MSI capability with 32-bit addressing.
  nub->configWrite32(static_cast<UInt8>(msiCapability + 4), address);
  nub->configWrite16(static_cast<UInt8>(msiCapability + 8), static_cast<UInt16>(data));
  nub->setInterruptController(this, source);
  nub->setProperty("IOInterruptControllers", std::string("ov_IOPCIMessagedInterruptController"));
  nub->setProperty("IOInterruptSpecifiers", static_cast<uint64_t>(source));
  return kIOReturnSuccess;
}

void ov_IOPCIMessagedInterruptController::deallocateInterrupt(int source) {
  std::lock_guard lock(lock_);
  const int index = indexOf(source);
  // A source outside the table is ignored.
  if (index >= 0 && static_cast<size_t>(index) < used_.size()) used_[static_cast<size_t>(index)] = false;
}

void ov_IOPCIMessagedInterruptController::enableMsi(IOPCIDevice* nub, bool on) {
  uint8_t capability = 0;
  {
    std::lock_guard lock(lock_);
    auto it = msiCaps_.find(nub);
    if (it != msiCaps_.end()) capability = it->second;
  }
  // A device that never got a vector here has no recorded capability, and its configuration space
  // stays untouched.
  if (capability == 0) return;
  // 0x11 is the PCI capability ID of MSI-X. Its enable bit is bit 15 of the control word, while
  // plain MSI uses bit 0.
  const bool msix = nub->configRead8(capability) == 0x11;
  const UInt8 control = static_cast<UInt8>(capability + 2);
  if (on) {
    nub->configWrite16(control,
                       static_cast<UInt16>(nub->configRead16(control) | (msix ? kMsiXEnable : kMsiEnable)));
    // A message is a memory write by the function itself, so it needs bus mastering; the
    // interrupt-disable bit keeps the pin interrupt quiet meanwhile.
    nub->configWrite16(kIOPCIConfigCommand,
                       static_cast<UInt16>(nub->configRead16(kIOPCIConfigCommand) | kIOPCICommandBusMaster |
                                           kIOPCICommandInterruptDisable));
    nub->setProperty("IOPCIMSIMode", static_cast<uint64_t>(1));
  } else {
    // The mask clears bits 0 and 15, the enable bits of both kinds, so the kind need not be
    // tested.
    nub->configWrite16(control, static_cast<UInt16>(nub->configRead16(control) & 0x7FFE));
    // Lets the pin interrupt work again. Bus mastering stays on, since the function may need it
    // for other transfers.
    nub->configWrite16(kIOPCIConfigCommand, static_cast<UInt16>(nub->configRead16(kIOPCIConfigCommand) &
                                                                ~kIOPCICommandInterruptDisable));
    nub->removeProperty("IOPCIMSIMode");
  }
}

IOReturn ov_IOPCIMessagedInterruptController::registerInterrupt(IOService* nub, int source, void* target,
                                                                IOInterruptHandler handler, void* refCon) {
  const IOReturn result =
      IOInterruptController::registerInterrupt(nub, indexOf(source), target, handler, refCon);
  if (result != kIOReturnSuccess) return result;
  // The null test allows a registration before this lock exists.
  if (gAsyncListLock != nullptr) IOLockLock(gAsyncListLock);
  gIntSource = source;
  if (gAsyncListLock != nullptr) IOLockUnlock(gAsyncListLock);
  auto* device = dynamic_cast<IOPCIDevice*>(nub);
  if (device == nullptr) return result;
  bool first = false;
  {
    std::lock_guard lock(lock_);
    // Counts handlers per device; only the step from 0 to 1 turns messages on.
    first = registered_[device]++ == 0;
  }
  // Called outside the block above because enableMsi() takes lock_ itself.
  if (first) enableMsi(device, true);
  return result;
}

IOReturn ov_IOPCIMessagedInterruptController::unregisterInterrupt(IOService* nub, int source) {
  const IOReturn result = IOInterruptController::unregisterInterrupt(nub, indexOf(source));
  auto* device = dynamic_cast<IOPCIDevice*>(nub);
  if (device == nullptr) return result;
  bool last = false;
  {
    std::lock_guard lock(lock_);
    auto it = registered_.find(device);
    // Erasing the entry at zero makes a later registration count as the first again. A device
    // without an entry is left alone.
    if (it != registered_.end() && --it->second == 0) {
      registered_.erase(it);
      last = true;
    }
  }
  if (last) enableMsi(device, false);
  return result;
}

IOReturn ov_IOPCIMessagedInterruptController::enableInterrupt(IOService* nub, int source) {
  return IOInterruptController::enableInterrupt(nub, indexOf(source));
}

IOReturn ov_IOPCIMessagedInterruptController::disableInterrupt(IOService* nub, int source) {
  return IOInterruptController::disableInterrupt(nub, indexOf(source));
}

IOReturn ov_IOPCIMessagedInterruptController::handleInterrupt(void* refCon, IOService* nub, int source) {
  return IOInterruptController::handleInterrupt(refCon, nub, indexOf(source));
}

// Refuses sharing, in keeping with the allocation, where each index has one owner at a time.
bool ov_IOPCIMessagedInterruptController::vectorCanBeShared(IOInterruptVectorNumber, IOInterruptVector*) {
  printd("msi: %s:%d \n", "vectorCanBeShared", __LINE__);
  return false;
}

// Only logs; the message registers were already written when the vector was allocated.
void ov_IOPCIMessagedInterruptController::initVector(IOInterruptVectorNumber, IOInterruptVector*) {
  printd("msi: %s:%d \n", "initVector", __LINE__);
}

int ov_IOPCIMessagedInterruptController::getVectorType(IOInterruptVectorNumber, IOInterruptVector*) {
  printd("msi: %s:%d \n", "getVectorType", __LINE__);
  return kIOInterruptTypePCIMessaged;
}

// Only logs. Messages are switched off at the device, in enableMsi(), when its last handler goes.
void ov_IOPCIMessagedInterruptController::disableVectorHard(IOInterruptVectorNumber, IOInterruptVector*) {
  printd("msi: %s:%d \n", "disableVectorHard", __LINE__);
}

void ov_IOPCIMessagedInterruptController::enableVector(IOInterruptVectorNumber, IOInterruptVector* vector) {
  printd("msi: %s:%d \n", "enableVector", __LINE__);
  // Enabling a vector changes no device register; the vector is just passed on for anything still
  // pending.
  deliverPending(vector);
}
