#pragma once
/*
 * The PCI family's classes that a bridge driver derives from and that a function driver is handed:
 * IOPCIAddressSpace, IOPCIDevice (the nub of one function) and IOPCIBridge (a bus's configuration-space
 * accessors and bus logic, all virtual).
 *
 * Promises:
 * - IOPCIAddressSpace keeps the family's 32-bit layout: register number bits 0-7, function 8-10,
 *   device 11-15, bus 16-23, bits 24-27 the high bits of an extended register number.
 * - IOPCIDevice reaches its configuration space only through its parent bridge's accessors (with the
 *   nub's address space). mapDeviceMemoryWithIndex(0) maps the 4 KB that BAR0 names in the physical
 *   memory arena (null when BAR0 is not a memory BAR inside the arena or a step fails).
 * - A nub's interrupts go to the interrupt controller and source the family gave it
 *   (setInterruptController); registerInterrupt with index 0 registers on that source; every interrupt
 *   call answers kIOReturnNoInterrupt for another index or when no controller was given.
 * - IOPCIBridge declares the operations the family calls on a bridge; the accessors and the
 *   device-memory query have no base behaviour, the others answer the family's neutral value.
 * Does not: scan buses or allocate resources itself (that is the bridge driver's family logic), or
 * model I/O-space BARs, ROMs, PCI Express or hot plug.
 */
#include <cstdint>

#include "platform/iokit/io_interrupt_controller.h"
#include "platform/iokit/physical_memory.h"

struct IOPCIAddressSpace {
  uint32_t bits = 0;

  static IOPCIAddressSpace make(uint32_t bus, uint32_t device, uint32_t function, uint32_t registerNum = 0) {
    return {((bus & 0xFF) << 16) | ((device & 0x1F) << 11) | ((function & 0x7) << 8) | (registerNum & 0xFF)};
  }
  uint32_t registerNum() const { return bits & 0xFF; }
  uint32_t functionNum() const { return (bits >> 8) & 0x7; }
  uint32_t deviceNum() const { return (bits >> 11) & 0x1F; }
  uint32_t busNum() const { return (bits >> 16) & 0xFF; }
  uint32_t extendedBits() const { return (bits >> 24) & 0xF; }
};

constexpr uint8_t kIOPCIConfigVendorID = 0x00;
constexpr uint8_t kIOPCIConfigDeviceID = 0x02;
constexpr uint8_t kIOPCIConfigCommand = 0x04;
constexpr uint8_t kIOPCIConfigStatus = 0x06;
constexpr uint8_t kIOPCIConfigRevisionID = 0x08;
constexpr uint8_t kIOPCIConfigClassCode = 0x09;
constexpr uint8_t kIOPCIConfigHeaderType = 0x0E;
constexpr uint8_t kIOPCIConfigBaseAddress0 = 0x10;
constexpr uint8_t kIOPCIConfigBaseAddress1 = 0x14;
constexpr uint8_t kIOPCIConfigBaseAddress5 = 0x24;
constexpr uint8_t kIOPCIConfigSubSystemVendorID = 0x2C;
constexpr uint8_t kIOPCIConfigExpansionROMBase = 0x30;
constexpr uint8_t kIOPCIConfigCapabilitiesPtr = 0x34;
constexpr uint8_t kIOPCIConfigInterruptLine = 0x3C;
constexpr uint16_t kIOPCICommandBusMaster = 0x0004;
constexpr uint16_t kIOPCICommandInterruptDisable = 0x0400;
constexpr uint8_t kIOPCICapabilityIDMSI = 0x05;
constexpr uint8_t kIOPCICapabilityIDPowerManagement = 0x01;

class IOPCIBridge;

class IOPCIDevice : public IOService {
 public:
  IOPCIDevice() : IOService("IOPCIDevice") {}

  void setParentBridge(IOPCIBridge* bridge, IOPCIAddressSpace space) {
    parent_ = bridge;
    space_ = space;
  }
  IOPCIBridge* getParentBridge() const { return parent_; }
  IOPCIAddressSpace getSpace() const { return space_; }

  UInt32 configRead32(UInt8 offset);
  UInt16 configRead16(UInt8 offset);
  UInt8 configRead8(UInt8 offset);
  void configWrite32(UInt8 offset, UInt32 value);
  void configWrite16(UInt8 offset, UInt16 value);
  void configWrite8(UInt8 offset, UInt8 value);

  // The caller releases the map.
  IOMemoryMap* mapDeviceMemoryWithIndex(unsigned index, IOOptionBits options = 0);

  void setInterruptController(IOInterruptController* controller, int source) {
    interruptController_ = controller;
    interruptSource_ = source;
  }
  IOInterruptController* getInterruptController() const { return interruptController_; }
  IOReturn registerInterrupt(int index, void* target, IOInterruptHandler handler, void* refCon = nullptr);
  IOReturn unregisterInterrupt(int index);
  IOReturn enableInterrupt(int index);
  IOReturn disableInterrupt(int index);

  // The family's record of the MSI capability (0: none).
  uint8_t msiCapabilityOffset = 0;

 private:
  IOPCIBridge* parent_ = nullptr;
  IOPCIAddressSpace space_;
  IOInterruptController* interruptController_ = nullptr;
  int interruptSource_ = -1;
};

class IOPCIBridge : public IOService {
 public:
  explicit IOPCIBridge(const char* className = "IOPCIBridge") : IOService(className) {}

  virtual bool configure(IOService* provider);
  virtual IODeviceMemory* ioDeviceMemory() = 0;
  virtual UInt32 configRead32(IOPCIAddressSpace space, UInt8 offset) = 0;
  virtual void configWrite32(IOPCIAddressSpace space, UInt8 offset, UInt32 data) = 0;
  virtual UInt16 configRead16(IOPCIAddressSpace space, UInt8 offset) = 0;
  virtual void configWrite16(IOPCIAddressSpace space, UInt8 offset, UInt16 data) = 0;
  virtual UInt8 configRead8(IOPCIAddressSpace space, UInt8 offset) = 0;
  virtual void configWrite8(IOPCIAddressSpace space, UInt8 offset, UInt8 data) = 0;
  virtual IOPCIAddressSpace getBridgeSpace() = 0;

  virtual bool isDTNub(IOPCIDevice* nub);
  virtual UInt8 firstBusNum();
  virtual UInt8 lastBusNum();
  virtual void probeBus(IOService* provider, UInt8 busNum);
  virtual IOPCIDevice* createNub(OSDictionary* from);
  virtual bool initializeNub(IOPCIDevice* nub, OSDictionary* from);
  virtual bool publishNub(IOPCIDevice* nub, UInt32 index);
  virtual IOReturn getNubAddressing(IOPCIDevice* nub);
  virtual OSDictionary* constructProperties(IOPCIAddressSpace space);
  virtual UInt32 findPCICapability(IOPCIAddressSpace space, UInt8 capabilityID, UInt8* offset);
  virtual IOReturn setDevicePowerState(IOPCIDevice* device, unsigned long whatToDo);
  virtual IOReturn saveDeviceState(IOPCIDevice* device, IOOptionBits options = 0);
  virtual IOReturn restoreDeviceState(IOPCIDevice* device, IOOptionBits options = 0);
  virtual UInt32 checkLink(UInt32 options = 0);
  virtual IOReturn createAGPSpace(IOPCIDevice* master, IOOptionBits options, IOPhysicalAddress* address,
                                  IOPhysicalAddress* length);
  virtual IOReturn destroyAGPSpace(IOPCIDevice* master);
  virtual IOReturn commitAGPMemory(IOPCIDevice* master, IOMemoryDescriptor* memory,
                                   IOPhysicalAddress agpOffset, IOOptionBits options);
  virtual IOReturn releaseAGPMemory(IOPCIDevice* master, IOMemoryDescriptor* memory,
                                    IOPhysicalAddress agpOffset, IOOptionBits options);
  virtual IOReturn resetAGPDevice(IOPCIDevice* master, IOOptionBits options = 0);
  virtual IOReturn getAGPSpace(IOPCIDevice* master, IOPhysicalAddress* address, IOPhysicalAddress* length);
  virtual void* getAGPRangeAllocator(IOPCIDevice* master);
  virtual IOOptionBits getAGPStatus(IOPCIDevice* master, IOOptionBits options = 0);
};
