#pragma once
// The emulated controller's registers without its threads: a register block in the arena, the driver-wide
// locks, the MSI controller with a recording handler on the EHCI function's vector, and the manual clock.
// Tests write registers as the host driver would and run the poller one pass at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "kext/ehci_registers.h"
#include "kext/msi_controller.h"
#include "platform/iokit/clock.h"
#include "platform/iokit/io_log.h"
#include "platform/iokit/physical_memory.h"

class RegisterFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  uint32_t reg(uint32_t offset) const { return iokit::ioRead32At(fakeUsbMemory, offset); }
  // A host driver's write.
  void write(uint32_t offset, uint32_t value) { iokit::ioWrite32At(fakeUsbMemory, offset, value); }
  void setBits(uint32_t offset, uint32_t bits) { write(offset, reg(offset) | bits); }
  void clearBits(uint32_t offset, uint32_t bits) { write(offset, reg(offset) & ~bits); }
  // Advances the manual clock, then runs one pass.
  bool passAfter(std::chrono::nanoseconds elapsed);
  // The USBSTS values the interrupt handler saw, one per interrupt.
  std::vector<uint32_t> interrupts();
  // Advances the clock in steps while some thread waits on it, until the condition holds (bounded in real
  // time).
  bool advanceUntil(const std::function<bool()>& condition, std::chrono::nanoseconds step);

  std::unique_ptr<iokit::ScopedManualClock> clock_;
  std::unique_ptr<iokit::IOLogCapture> log_;
  IOBufferMemoryDescriptor* block_ = nullptr;
  ov_IOPCIMessagedInterruptController* msi_ = nullptr;
  int source_ = 0;
  std::mutex seenLock_;
  std::vector<uint32_t> seen_;
};
