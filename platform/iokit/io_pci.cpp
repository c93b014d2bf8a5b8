/*
 * Connects a PCI device to its bridge and its interrupt controller, and gives the bridge its
 * default behaviour. Configuration accesses go to the parent bridge together with the device's own
 * address space, and interrupt calls go to the controller under the device's source number.
 * Without a parent or a controller the device still answers, with fixed values or an error. The
 * bridge defaults mostly accept, find nothing or report that an operation is unsupported.
 */
#include "platform/iokit/io_pci.h"

UInt32 IOPCIDevice::configRead32(UInt8 offset) {
  // All ones is what a PCI read gives when no device responds, so a device without a parent looks
  // absent.
  return parent_ != nullptr ? parent_->configRead32(space_, offset) : 0xFFFFFFFF;
}
UInt16 IOPCIDevice::configRead16(UInt8 offset) {
  return parent_ != nullptr ? parent_->configRead16(space_, offset) : 0xFFFF;
}
UInt8 IOPCIDevice::configRead8(UInt8 offset) {
  return parent_ != nullptr ? parent_->configRead8(space_, offset) : 0xFF;
}
void IOPCIDevice::configWrite32(UInt8 offset, UInt32 value) {
  // Without a parent the write is dropped, and the caller is not told.
  if (parent_ != nullptr) parent_->configWrite32(space_, offset, value);
}
void IOPCIDevice::configWrite16(UInt8 offset, UInt16 value) {
  if (parent_ != nullptr) parent_->configWrite16(space_, offset, value);
}
void IOPCIDevice::configWrite8(UInt8 offset, UInt8 value) {
  if (parent_ != nullptr) parent_->configWrite8(space_, offset, value);
}

// Maps one page at the first base address, whatever size the device decodes. Other indexes give
// null.
IOMemoryMap* IOPCIDevice::mapDeviceMemoryWithIndex(unsigned index, IOOptionBits options) {
  if (index != 0) return nullptr;
  const uint32_t bar = configRead32(kIOPCIConfigBaseAddress0);
  // Also catches a device without a parent: its read gives 0xFFFFFFFF, which has bit 0 set.
  if ((bar & 0x1) != 0) return nullptr;  // an I/O BAR
  // The low four bits of a memory BAR are flags: 0xFEB00008 gives base 0xFEB00000.
  const IOPhysicalAddress base = bar & 0xFFFFFFF0u;
  IOMemoryDescriptor* memory =
      IOMemoryDescriptor::withPhysicalAddress(base, iokit::kPageSize, kIODirectionInOut);
  if (memory == nullptr) return nullptr;
  IOMemoryMap* map = memory->prepare() == kIOReturnSuccess ? memory->map(options) : nullptr;
  // Drops this method's reference whether or not a map was made; the caller receives only the map.
  memory->release();
  return map;
}

// The device has a single interrupt, index 0. The controller gets interruptSource_ instead of the
// index, and this device as the nub.
IOReturn IOPCIDevice::registerInterrupt(int index, void* target, IOInterruptHandler handler, void* refCon) {
  if (index != 0 || interruptController_ == nullptr) return kIOReturnNoInterrupt;
  return interruptController_->registerInterrupt(this, interruptSource_, target, handler, refCon);
}

IOReturn IOPCIDevice::unregisterInterrupt(int index) {
  if (index != 0 || interruptController_ == nullptr) return kIOReturnNoInterrupt;
  return interruptController_->unregisterInterrupt(this, interruptSource_);
}

// With the base controller, a flagged interrupt runs its handler inside this call, so what the
// handler uses must be ready before.
IOReturn IOPCIDevice::enableInterrupt(int index) {
  if (index != 0 || interruptController_ == nullptr) return kIOReturnNoInterrupt;
  return interruptController_->enableInterrupt(this, interruptSource_);
}

IOReturn IOPCIDevice::disableInterrupt(int index) {
  if (index != 0 || interruptController_ == nullptr) return kIOReturnNoInterrupt;
  return interruptController_->disableInterrupt(this, interruptSource_);
}

bool IOPCIBridge::configure(IOService*) {
  return true;
}
bool IOPCIBridge::isDTNub(IOPCIDevice*) {
  return true;
}
UInt8 IOPCIBridge::firstBusNum() {
  return 0;
}
// Together with firstBusNum this spans all bus numbers that fit in 8 bits.
UInt8 IOPCIBridge::lastBusNum() {
  return 255;
}
// Creates no nubs; a bridge that has devices must supply its own scan.
void IOPCIBridge::probeBus(IOService*, UInt8) {}
// Ignores the properties; the new nub has no address until something sets it.
IOPCIDevice* IOPCIBridge::createNub(OSDictionary*) {
  return new IOPCIDevice;
}
bool IOPCIBridge::initializeNub(IOPCIDevice*, OSDictionary*) {
  return true;
}
bool IOPCIBridge::publishNub(IOPCIDevice* nub, UInt32) {
  if (nub == nullptr) return false;
  nub->registerService();
  return true;
}
// Fails by default, so a caller cannot take an unset address for a real one.
IOReturn IOPCIBridge::getNubAddressing(IOPCIDevice*) {
  return kIOReturnError;
}
OSDictionary* IOPCIBridge::constructProperties(IOPCIAddressSpace) {
  return nullptr;
}
// Zero means not found; the offset is cleared too, so the caller does not read an old value.
UInt32 IOPCIBridge::findPCICapability(IOPCIAddressSpace, UInt8, UInt8* offset) {
  if (offset != nullptr) *offset = 0;
  return 0;
}
// Reports success without touching the device, as do the save and restore calls below.
IOReturn IOPCIBridge::setDevicePowerState(IOPCIDevice*, unsigned long) {
  return kIOReturnSuccess;
}
IOReturn IOPCIBridge::saveDeviceState(IOPCIDevice*, IOOptionBits) {
  return kIOReturnSuccess;
}
IOReturn IOPCIBridge::restoreDeviceState(IOPCIDevice*, IOOptionBits) {
  return kIOReturnSuccess;
}
UInt32 IOPCIBridge::checkLink(UInt32) {
  return 0;
}
// The AGP calls refuse without writing the output addresses, so callers must check the result
// before using them.
IOReturn IOPCIBridge::createAGPSpace(IOPCIDevice*, IOOptionBits, IOPhysicalAddress*, IOPhysicalAddress*) {
  return kIOReturnUnsupported;
}
IOReturn IOPCIBridge::destroyAGPSpace(IOPCIDevice*) {
  return kIOReturnUnsupported;
}
IOReturn IOPCIBridge::commitAGPMemory(IOPCIDevice*, IOMemoryDescriptor*, IOPhysicalAddress, IOOptionBits) {
  return kIOReturnUnsupported;
}
IOReturn IOPCIBridge::releaseAGPMemory(IOPCIDevice*, IOMemoryDescriptor*, IOPhysicalAddress, IOOptionBits) {
  return kIOReturnUnsupported;
}
IOReturn IOPCIBridge::resetAGPDevice(IOPCIDevice*, IOOptionBits) {
  return kIOReturnUnsupported;
}
IOReturn IOPCIBridge::getAGPSpace(IOPCIDevice*, IOPhysicalAddress*, IOPhysicalAddress*) {
  return kIOReturnUnsupported;
}
// Null and the zero status below agree with the refused AGP calls: there is no range to allocate
// from.
void* IOPCIBridge::getAGPRangeAllocator(IOPCIDevice*) {
  return nullptr;
}
IOOptionBits IOPCIBridge::getAGPStatus(IOPCIDevice*, IOOptionBits) {
  return 0;
}
