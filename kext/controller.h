#pragma once
// ov_uds_tethra_controller: the extension's one service, a PCI bridge behind which it presents two
// emulated functions (the bridge and an EHCI host controller). init makes the driver-wide state (version
// check, locks and semaphores, the brand row, the debug listener, the virtual hub's job thread, the PCI
// family's state, the sleep handler); start makes the EHCI register block and its poller and publishes
// the functions; stop and free end and join what they started. It is also the user client's provider.
#include <cstdint>
#include <vector>

#include "platform/iokit/io_pci.h"
#include "platform/iokit/io_power.h"
#include "platform/iokit/kernel_thread.h"

constexpr const char* kControllerClassName = "ov_uds_tethra_controller";
// Boot argument that turns the debug log listener on (off by default: it hands out every log line).
constexpr const char* kDebugLogBootArg = "tethradebuglog";

struct BrandRow {
  const char* className;
  uint32_t discoveryPort;
  uint32_t vendorId;
  bool aesVerifyOff;
  bool nameFromDescription;
};

class ov_uds_tethra_controller : public IOPCIBridge {
 public:
  explicit ov_uds_tethra_controller(const char* className = kControllerClassName) : IOPCIBridge(className) {}

  bool init(OSDictionary* dictionary = nullptr) override;
  bool start(IOService* provider) override;
  void stop(IOService* provider) override;
  IOReturn callPlatformFunction(const char* functionName, bool waitForFunction, void* param1, void* param2,
                                void* param3, void* param4) override;
  IOReturn newUserClient(task_t owningTask, void* securityID, UInt32 type, IOUserClient** handler) override;
  unsigned long maxCapabilityForDomainState(IOPMPowerFlags domainState) override;
  unsigned long initialPowerStateForDomainState(IOPMPowerFlags domainState) override;
  unsigned long powerStateForDomainState(IOPMPowerFlags domainState) override;
  void customize();
  static IOReturn mySleepHandler(void* target, void* reference, UInt32 messageType, IOService* provider,
                                 void* messageArgument, size_t argSize);

  // The PCI bridge.
  bool configure(IOService* provider) override;
  IODeviceMemory* ioDeviceMemory() override;
  UInt32 configRead32(IOPCIAddressSpace space, UInt8 offset) override;
  void configWrite32(IOPCIAddressSpace space, UInt8 offset, UInt32 data) override;
  UInt16 configRead16(IOPCIAddressSpace space, UInt8 offset) override;
  void configWrite16(IOPCIAddressSpace space, UInt8 offset, UInt16 data) override;
  UInt8 configRead8(IOPCIAddressSpace space, UInt8 offset) override;
  void configWrite8(IOPCIAddressSpace space, UInt8 offset, UInt8 data) override;
  IOPCIAddressSpace getBridgeSpace() override;
  bool isDTNub(IOPCIDevice* nub) override;
  UInt8 firstBusNum() override;
  UInt8 lastBusNum() override;
  IOReturn getNubAddressing(IOPCIDevice* nub) override;
  OSDictionary* constructProperties(IOPCIAddressSpace space) override;
  IOPCIDevice* createNub(OSDictionary* from) override;
  UInt32 checkLink(UInt32 options = 0) override;
  IOReturn createAGPSpace(IOPCIDevice* master, IOOptionBits options, IOPhysicalAddress* address,
                          IOPhysicalAddress* length) override;
  IOReturn destroyAGPSpace(IOPCIDevice* master) override;
  IOReturn commitAGPMemory(IOPCIDevice* master, IOMemoryDescriptor* memory, IOPhysicalAddress agpOffset,
                           IOOptionBits options) override;
  IOReturn releaseAGPMemory(IOPCIDevice* master, IOMemoryDescriptor* memory, IOPhysicalAddress agpOffset,
                            IOOptionBits options) override;
  IOReturn resetAGPDevice(IOPCIDevice* master, IOOptionBits options = 0) override;
  IOReturn getAGPSpace(IOPCIDevice* master, IOPhysicalAddress* address, IOPhysicalAddress* length) override;
  void* getAGPRangeAllocator(IOPCIDevice* master) override;
  IOOptionBits getAGPStatus(IOPCIDevice* master, IOOptionBits options = 0) override;
  void probeBus(IOService* provider, UInt8 busNum) override;
  bool initializeNub(IOPCIDevice* nub, OSDictionary* from) override;
  bool publishNub(IOPCIDevice* nub, UInt32 index) override;
  IOReturn saveDeviceState(IOPCIDevice* device, IOOptionBits options = 0) override;
  IOReturn restoreDeviceState(IOPCIDevice* device, IOOptionBits options = 0) override;

  // The nubs probeBus published (the EHCI function's is the one with class code 0x0C0320).
  const std::vector<IOPCIDevice*>& nubs() const { return nubs_; }

 protected:
  void free() override;

 private:
  void resolveMSIInterrupts(IOPCIDevice* nub);
  void stopPoller();

  IODeviceMemory* deviceMemory_ = nullptr;
  void* privateBlock_ = nullptr;
  IOBufferMemoryDescriptor* registerBuffer_ = nullptr;
  IOMemoryMap* registerMap_ = nullptr;
  thread_t checkMemoryThread_ = nullptr;
  IONotifier* sleepNotifier_ = nullptr;
  bool jobThreadStarted_ = false;
  std::vector<IOPCIDevice*> nubs_;
  std::vector<std::vector<uint32_t>> savedState_;  // per nub, the configuration space saved for sleep
};
