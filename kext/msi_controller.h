#pragma once
// ov_IOPCIMessagedInterruptController: the extension's own message-signalled interrupt controller. There
// is no interrupt hardware: a raised interrupt (handleInterrupt with the EHCI function's source) runs the
// registered handler at once on the raising thread, or marks it pending while the vector is disabled;
// enabling the vector delivers a pending interrupt.
#include <map>

#include "platform/iokit/io_interrupt_controller.h"
#include "platform/iokit/io_pci.h"

constexpr int kMsiVectorCount = 64;

class ov_IOPCIMessagedInterruptController : public IOInterruptController {
 public:
  ov_IOPCIMessagedInterruptController() : IOInterruptController("ov_IOPCIMessagedInterruptController") {}

  using IOService::init;
  // Makes the vectors; the base vector number comes from the platform's "Base Vector Number" (0 without).
  bool init(int vectorCount, IOService* platform);
  int baseVector() const { return baseVector_; }

  // Reserves a vector for the nub, writes the message address and data into its MSI capability and gives
  // the nub its interrupt source. numVectors 0 means one.
  IOReturn allocateDeviceInterrupts(IOPCIDevice* nub, int numVectors, uint8_t msiCapability);
  void deallocateInterrupt(int source);

  IOReturn registerInterrupt(IOService* nub, int source, void* target, IOInterruptHandler handler,
                             void* refCon) override;
  IOReturn unregisterInterrupt(IOService* nub, int source) override;
  IOReturn enableInterrupt(IOService* nub, int source) override;
  IOReturn disableInterrupt(IOService* nub, int source) override;
  IOReturn handleInterrupt(void* refCon, IOService* nub, int source) override;

  bool vectorCanBeShared(IOInterruptVectorNumber vectorNumber, IOInterruptVector* vector) override;
  void initVector(IOInterruptVectorNumber vectorNumber, IOInterruptVector* vector) override;
  int getVectorType(IOInterruptVectorNumber vectorNumber, IOInterruptVector* vector) override;
  void disableVectorHard(IOInterruptVectorNumber vectorNumber, IOInterruptVector* vector) override;
  void enableVector(IOInterruptVectorNumber vectorNumber, IOInterruptVector* vector) override;

 private:
  int indexOf(int source) const { return source - baseVector_; }
  void enableMsi(IOPCIDevice* nub, bool on);

  int baseVector_ = 0;
  std::mutex lock_;                          // the free vectors and the per-nub counts
  std::vector<bool> used_;                   // under lock_
  std::map<IOPCIDevice*, int> registered_;   // nested registrations per nub, under lock_
  std::map<IOPCIDevice*, uint8_t> msiCaps_;  // under lock_
};

extern ov_IOPCIMessagedInterruptController* gIOPCIMessagedInterruptController;
