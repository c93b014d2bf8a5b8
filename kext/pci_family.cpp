/*
 * Brings up an emulated PCI bus: finds the functions that answer, places their memory BARs in one
 * fixed range and records a property dictionary for each. Control enters through initialize, which
 * makes the work loop, and then configOp, which hands its operation to configAction on that loop.
 * The first operation also creates the configurator and tries to create the MSI controller, so
 * both exist only after configOp has run. Adding a host bridge resets the root range and scans the
 * bridge's first bus. familyFree undoes all of it, after which initialize can start again.
 */
#include "kext/pci_family.h"

#include <cstdio>

#include "kext/debug_log.h"
#include "kext/ehci_registers.h"
#include "kext/msi_controller.h"
#include "platform/iokit/io_log.h"
#include "platform/iokit/io_memory.h"

uint32_t qv_gIOPCIFlags = kIOPCIFlagsInitial;
IOWorkLoop* gIOPCIConfigWorkLoop = nullptr;
ov_IOPCIConfigurator* gIOPCIConfigurator = nullptr;

namespace {

constexpr uint32_t kHeaderMultiFunction = 0x80;
constexpr uint32_t kDevicesPerBus = 32;

// The text is cut at 31 characters. A format with a single conversion ignores b, which is how the
// pciclass string passes 0.
std::string hexName(const char* format, uint32_t a, uint32_t b) {
  char text[32];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

// The family's generic names by class; others are named by their ids.
std::string nameFor(uint32_t classCode, uint32_t vendor, uint32_t device) {
  // A class code packs base class, subclass and interface, one byte each. The EHCI function's
  // 0x0C0320 gives base 0x0C and baseSub 0x0C03, matches no generic name and becomes "pcif1c5,4".
  const uint32_t base = classCode >> 16;
  const uint32_t baseSub = classCode >> 8;
  if (base == 0x03) return "display";
  if (baseSub == 0x0100) return "scsi";
  if (baseSub == 0x0200) return "ethernet";
  if (baseSub == 0x0604) return "pci-bridge";
  return hexName("pci%x,%x", vendor, device);
}

// Creating the configurator on first use needs no lock of its own, because the work loop runs one
// action at a time.
IOReturn configAction(OSObject* target, void* op, void* argument, void*, void*) {
  auto* device = static_cast<IOService*>(target);
  if (gIOPCIConfigurator == nullptr) {
    auto* configurator = new ov_IOPCIConfigurator;
    if (!configurator->init()) {
      configurator->release();
      IOLog("pci: configurator creation failed\n");
      return kIOReturnNoMemory;
    }
    // Published before the MSI attempt, so a failed MSI controller is not tried again by later
    // operations, while a failed configurator init leaves this null and the next operation
    // retries.
    gIOPCIConfigurator = configurator;
    // Without an MSI controller the family works without MSI.
    auto* msi = new ov_IOPCIMessagedInterruptController;
    OSDictionary* matching = IOService::serviceMatching("IOPlatformExpertDevice");
    IOService* platform = IOService::copyMatchingService(matching);
    matching->release();
    if (msi->init(kMsiVectorCount, platform)) {
      gIOPCIMessagedInterruptController = msi;
    } else {
      msi->release();
    }
    if (platform != nullptr) platform->release();
  }
  switch (reinterpret_cast<uintptr_t>(op)) {
    case kConfigOpAddHostBridge: {
      auto* bridge = dynamic_cast<IOPCIBridge*>(device);
      // A null device fails the cast as well and ends as a bad argument.
      return bridge == nullptr ? kIOReturnBadArgument : gIOPCIConfigurator->addHostBridge(bridge);
    }
    default:
      (void)argument;
      return kIOReturnUnsupported;
  }
}

}  // namespace

// First fit over an unsorted list: after a clash the candidate moves to the aligned end of that
// piece and every piece is checked again. With 0x1000 bytes taken at the start of a 0x4000 range
// at 0x10000000, a request for 0x2000 aligned to 0x2000 moves from 0x10000000 to 0x10002000 and
// just fits.
uint64_t qvIOPCIRange::allocate(uint64_t pieceSize, uint64_t alignment) {
  // The rounding masks below work only for powers of two, and an empty piece would never clash
  // with anything.
  if (pieceSize == 0 || alignment == 0 || (alignment & (alignment - 1)) != 0) return 0;
  uint64_t candidate = (start + alignment - 1) & ~(alignment - 1);
  for (;;) {
    if (candidate < start || candidate + pieceSize > start + size) return 0;
    bool clash = false;
    for (const Piece& piece : allocated) {
      if (candidate < piece.start + piece.size && piece.start < candidate + pieceSize) {
        candidate = (piece.start + piece.size + alignment - 1) & ~(alignment - 1);
        clash = true;
        break;
      }
    }
    if (!clash) {
      allocated.push_back({candidate, pieceSize});
      return candidate;
    }
  }
}

// Only the exact start of a piece matches; an address inside one frees nothing.
bool qvIOPCIRange::deallocate(uint64_t pieceStart) {
  for (auto it = allocated.begin(); it != allocated.end(); ++it) {
    if (it->start == pieceStart) {
      allocated.erase(it);
      return true;
    }
  }
  return false;
}

void ov_IOPCIConfigurator::createRoot() {
  root_.start = fakeUsbMemoryPhy;
  root_.size = kRootRangeLength;
  root_.allocated.clear();
  printd("pci (build %s %s), flags 0x%x, pfm64 (%d cpu) 0x%llx, 0x%llx\n", __DATE__, __TIME__, qv_gIOPCIFlags,
         1, 0ULL, 0ULL);
  printd("fRoot:%08X\n", static_cast<uint32_t>(fakeUsbMemoryPhy));
}

uint32_t ov_IOPCIConfigurator::configRead32(IOPCIBridge* bridge, IOPCIAddressSpace space,
                                            uint32_t registerNum) {
  // Bits 8 to 11 of an extended register number travel in bits 24 to 27 of the address space.
  space.bits = (space.bits & 0x00FFFF00u) | ((registerNum & 0xF00u) << 16);
  // The cast keeps the low eight bits: register 0x150 goes out as offset 0x50 with 0x01000000 set
  // in the address space.
  return bridge->configRead32(space, static_cast<UInt8>(registerNum));
}

void ov_IOPCIConfigurator::configWrite32(IOPCIBridge* bridge, IOPCIAddressSpace space, uint32_t registerNum,
                                         uint32_t value) {
  space.bits = (space.bits & 0x00FFFF00u) | ((registerNum & 0xF00u) << 16);
  bridge->configWrite32(space, static_cast<UInt8>(registerNum), value);
}

// The caller has already checked that the function answers. It gets an entry even when none of its
// BARs could be placed.
void ov_IOPCIConfigurator::scanFunction(IOPCIBridge* bridge, IOPCIAddressSpace space) {
  const uint32_t ids = configRead32(bridge, space, kIOPCIConfigVendorID);
  const uint32_t vendor = ids & 0xFFFF;
  const uint32_t device = ids >> 16;
  // One read covers both values: the EHCI function's 0x0C032001 is class code 0x0C0320 with
  // revision 0x01.
  const uint32_t classRevision = configRead32(bridge, space, kIOPCIConfigRevisionID);
  const uint32_t classCode = classRevision >> 8;
  const uint32_t subsystem = configRead32(bridge, space, kIOPCIConfigSubSystemVendorID);

  // BAR sizing: all ones written, the decoded size read back, a piece of the root range assigned.
  bool memoryUsed = false;
  uint32_t assigned = 0;
  for (uint32_t bar = kIOPCIConfigBaseAddress0; bar <= kIOPCIConfigBaseAddress5; bar += 4) {
    const uint32_t saved = configRead32(bridge, space, bar);
    configWrite32(bridge, space, bar, 0xFFFFFFFF);
    const uint32_t decoded = configRead32(bridge, space, bar);
    // Zero means no BAR, all ones no usable answer, and bit 0 marks I/O space, which is not
    // placed. The old value goes back because the sizing write may have changed it.
    if (decoded == 0 || decoded == 0xFFFFFFFF || (decoded & 1) != 0) {
      configWrite32(bridge, space, bar, saved);
      continue;
    }
    // The low four bits are flags, not address. The EHCI function answers 0xFFFFF000, whose
    // inverse 0xFFF plus one is 0x1000 bytes. Widening before the addition keeps a full 4 GB from
    // wrapping to 0.
    const uint64_t barSize = static_cast<uint64_t>(~(decoded & 0xFFFFFFF0u)) + 1;
    // The size doubles as the alignment, since a BAR can only hold addresses that are multiples of
    // its size.
    const uint64_t address = root_.allocate(barSize, barSize);
    if (address == 0) {
      printd("pci: no room for BAR 0x%x of %u:%u:%u\n", bar, space.busNum(), space.deviceNum(),
             space.functionNum());
      configWrite32(bridge, space, bar, saved);
      continue;
    }
    configWrite32(bridge, space, bar, static_cast<uint32_t>(address));
    if (bar == kIOPCIConfigBaseAddress0) assigned = static_cast<uint32_t>(address);
    memoryUsed = true;
  }
  if (memoryUsed) {
    const uint32_t command = configRead32(bridge, space, kIOPCIConfigCommand);
    // Turns on memory decoding, only now that the BARs hold their final addresses.
    configWrite32(bridge, space, kIOPCIConfigCommand, command | 0x0002);
  }

  OSDictionary* properties = OSDictionary::withCapacity(12);
  properties->setObject("vendor-id", static_cast<uint64_t>(vendor));
  properties->setObject("device-id", static_cast<uint64_t>(device));
  properties->setObject("revision-id", static_cast<uint64_t>(classRevision & 0xFF));
  properties->setObject("class-code", static_cast<uint64_t>(classCode));
  properties->setObject("subsystem-vendor-id", static_cast<uint64_t>(subsystem & 0xFFFF));
  properties->setObject("subsystem-id", static_cast<uint64_t>(subsystem >> 16));
  properties->setObject("compatible",
                        hexName("pci%x,%x", vendor, device) + " " + hexName("pciclass,%06x", classCode, 0));
  properties->setObject("name", nameFor(classCode, vendor, device));
  properties->setObject("reg", static_cast<uint64_t>(space.bits));
  if (assigned != 0) properties->setObject("assigned-addresses", static_cast<uint64_t>(assigned));
  // The entry takes over the dictionary's reference, which free gives back.
  entries_.push_back({space, properties, false});
}

IOReturn ov_IOPCIConfigurator::addHostBridge(IOPCIBridge* bridge) {
  // Must come before the scan: until then the root range has size 0 and no BAR finds room.
  createRoot();
  const uint32_t bus = bridge->firstBusNum();
  for (uint32_t device = 0; device < kDevicesPerBus; ++device) {
    const IOPCIAddressSpace first = IOPCIAddressSpace::make(bus, device, 0);
    if ((configRead32(bridge, first, kIOPCIConfigVendorID) & 0xFFFF) == 0xFFFF) continue;
    scanFunction(bridge, first);
    const uint32_t header = (configRead32(bridge, first, 0x0C) >> 16) & 0xFF;
    // The emulated EHCI table answers for device 1 whatever the function number, so without this
    // test the same controller would be recorded eight times.
    if ((header & kHeaderMultiFunction) == 0) continue;
    for (uint32_t function = 1; function < 8; ++function) {
      const IOPCIAddressSpace space = IOPCIAddressSpace::make(bus, device, function);
      if ((configRead32(bridge, space, kIOPCIConfigVendorID) & 0xFFFF) != 0xFFFF) scanFunction(bridge, space);
    }
  }
  return kIOReturnSuccess;
}

void ov_IOPCIConfigurator::free() {
  // Entries hold plain pointers, so clearing the vector alone would leak the dictionaries.
  for (PCIDeviceTreeEntry& entry : entries_) entry.properties->release();
  entries_.clear();
  IOService::free();
}

bool initialize() {
  if (gIOPCIConfigWorkLoop != nullptr) return true;
  qv_gIOPCIFlags = kIOPCIFlagsInitial;
  uint32_t bits = 0;
  if (PE_parse_boot_argn("pci", &bits, sizeof bits)) qv_gIOPCIFlags |= bits;
  // Cleared after the "pci" bits are set, so a bit named in both ends up off. With npci=0x1000 the
  // initial 0x23008 becomes 0x22008, without the MSI flag.
  if (PE_parse_boot_argn("npci", &bits, sizeof bits)) qv_gIOPCIFlags &= ~bits;
  gIOPCIConfigWorkLoop = IOWorkLoop::workLoop();
  return gIOPCIConfigWorkLoop != nullptr;
}

void familyFree() {
  if (gIOPCIConfigWorkLoop != nullptr) {
    // The loop goes first: once its thread has ended, no action can still be using the two objects
    // released below.
    gIOPCIConfigWorkLoop->release();  // joins its thread
    gIOPCIConfigWorkLoop = nullptr;
  }
  if (gIOPCIMessagedInterruptController != nullptr) {
    gIOPCIMessagedInterruptController->release();
    gIOPCIMessagedInterruptController = nullptr;
  }
  if (gIOPCIConfigurator != nullptr) {
    gIOPCIConfigurator->release();
    gIOPCIConfigurator = nullptr;
  }
}

IOReturn configOp(IOService* device, uintptr_t op, void* argument) {
  if (gIOPCIConfigWorkLoop == nullptr) return kIOReturnNotReady;
  return gIOPCIConfigWorkLoop->runAction(configAction, device, reinterpret_cast<void*>(op), argument);
}
