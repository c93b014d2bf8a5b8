#pragma once
// The PCI family logic of the controller's own bus: the configurator (bus scan, BAR sizing and placement
// in the root range, device-tree entries), its address-range allocator, the configuration work loop and
// the driver-wide state that `initialize` makes. Only what the two emulated functions exercise.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/iokit/io_pci.h"
#include "platform/iokit/io_work_loop.h"

class ov_uds_tethra_controller;

constexpr uint32_t kIOPCIFlagsInitial = 0x23008;
constexpr uint32_t kIOPCIFlagMsi = 0x1000;
constexpr uint32_t kIOPCIFlagDeepIdle = 0x400;
constexpr uint64_t kRootRangeLength = 0x4000;

extern uint32_t qv_gIOPCIFlags;
extern IOWorkLoop* gIOPCIConfigWorkLoop;

// The family's symbols.
constexpr const char* gIOPlatformDeviceMessageKey = "IOPlatformDeviceMessage";
constexpr const char* gIOPlatformDeviceASPMEnableKey = "IOPlatformDeviceASPMEnable";
constexpr const char* gIOPlatformSetDeviceInterruptsKey = "SetDeviceInterrupts";
constexpr const char* gIOPlatformResolvePCIInterruptKey = "ResolvePCIInterrupt";
constexpr const char* gIOPlatformFreeDeviceResourcesKey = "IOPlatformFreeDeviceResources";
constexpr const char* gIOPlatformGetMessagedInterruptAddressKey = "GetMessagedInterruptAddress";
constexpr const char* gIOPlatformGetMessagedInterruptControllerKey = "GetMessagedInterruptController";

// One address range with its allocated sub-ranges (first fit, aligned).
struct qvIOPCIRange {
  uint64_t start = 0;
  uint64_t size = 0;
  struct Piece {
    uint64_t start;
    uint64_t size;
  };
  std::vector<Piece> allocated;

  // The start of a free, aligned piece of `size` bytes, or 0 when none (alignment a power of two).
  uint64_t allocate(uint64_t pieceSize, uint64_t alignment);
  bool deallocate(uint64_t pieceStart);
};

// A function found by the scan: its address space and its device-tree properties.
struct PCIDeviceTreeEntry {
  IOPCIAddressSpace space;
  OSDictionary* properties = nullptr;  // owned
  bool published = false;
};

class ov_IOPCIConfigurator : public IOService {
 public:
  ov_IOPCIConfigurator() : IOService("ov_IOPCIConfigurator") {}

  // Scans the bridge's bus and places the BARs in the root range (the register block, 16 KB).
  IOReturn addHostBridge(IOPCIBridge* bridge);
  std::vector<PCIDeviceTreeEntry>& entries() { return entries_; }
  const qvIOPCIRange& rootRange() const { return root_; }

 protected:
  void free() override;

 private:
  void createRoot();
  void scanFunction(IOPCIBridge* bridge, IOPCIAddressSpace space);
  uint32_t configRead32(IOPCIBridge* bridge, IOPCIAddressSpace space, uint32_t registerNum);
  void configWrite32(IOPCIBridge* bridge, IOPCIAddressSpace space, uint32_t registerNum, uint32_t value);

  qvIOPCIRange root_;
  std::vector<PCIDeviceTreeEntry> entries_;
};

extern ov_IOPCIConfigurator* gIOPCIConfigurator;

constexpr uintptr_t kConfigOpAddHostBridge = 1;

// Once: the symbols (constants here), the flags with the "pci"/"npci" boot arguments, the work loop.
bool initialize();
// Ends what initialize and configOp made: the configurator, the MSI controller and the work loop's thread.
void familyFree();
// Runs an operation on the configuration work loop; the first one makes the configurator and the MSI
// controller.
IOReturn configOp(IOService* device, uintptr_t op, void* argument);
