#pragma once
/*
 * The EHCI host driver of the operating system, as far as bringing a controller up: it matches a PCI
 * function of class 0x0C0320, maps its BAR0, registers its MSI handler, reads the capability registers,
 * halts and resets the controller, programs an empty periodic frame list and an asynchronous ring of one
 * queue head, runs the controller, powers the root ports, and resets a port that reports a connect until
 * the port is enabled.
 *
 * Promises:
 * - It reaches the controller only through the register block that BAR0 maps, the physical memory arena
 *   and the interrupt it registered on the nub: every register access is a 32-bit relaxed atomic.
 * - It follows EHCI's rules where the emulated controller keeps them, and the emulated controller's where
 *   they differ: the connect-change bit is not write-one-to-clear (it is never written back as a one on
 *   purpose), status bits raised for an interrupt may be gone once the handler returns (the handler notes
 *   them; the driver scans the ports itself), the controller re-interrupts rather than relying on edge
 *   events, and connects are found by scanning the port registers on every interrupt and every 0.5 s.
 * - Every wait on a register ends after at least 2 s of the kernel clock (the emulation's idle poller may
 *   sleep for up to 1 s between passes); a failed wait answers kIOReturnTimeout. A port reset is held for
 *   50 ms and until the frame index has moved twice, so the controller's comparison sees it begin.
 * - stop() halts the controller, takes the handler off and frees what start made; abort() ends a wait in
 *   progress from another thread.
 * Does not: enumerate devices, run transfers or handle companion controllers and port ownership.
 */
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/iokit/io_pci.h"
#include "platform/iokit/mach_semaphore.h"

namespace ehci {

constexpr uint32_t kEhciClassCode = 0x0C0320;
constexpr uint32_t kRegisterWaitMs = 2000;

class EhciHostDriver {
 public:
  using Note = std::function<void(const std::string&)>;
  explicit EhciHostDriver(Note note = nullptr);
  ~EhciHostDriver();
  EhciHostDriver(const EhciHostDriver&) = delete;
  EhciHostDriver& operator=(const EhciHostDriver&) = delete;

  // The first published PCI function of the EHCI class (retained), or null.
  static IOPCIDevice* findController();

  IOReturn start(IOPCIDevice* nub);
  // Waits (at most `limitMs` of the kernel clock) for a device to connect on a root port, resets the port
  // and waits for it to be enabled. The port index, or -1 (time-out, abort, or a port that stays disabled).
  int waitForConnectAndReset(uint32_t limitMs);
  void abort();
  void stop();

  uint32_t portCount() const { return ports_; }
  uint32_t interruptCount() const { return interrupts_.load(); }
  uint32_t statusSeen() const { return statusSeen_.load(); }
  uint32_t readOperational(uint32_t offset) const;

 private:
  static void interruptHandler(void* target, void* refCon, IOService* nub, int source);
  void writeOperational(uint32_t offset, uint32_t value);
  IOReturn waitFor(uint32_t offset, uint32_t mask, uint32_t value, uint32_t limitMs);
  IOReturn resetController();
  bool buildSchedules();
  int connectedPort() const;
  void note(const std::string& text) const;

  Note note_;
  IOPCIDevice* nub_ = nullptr;
  IOMemoryMap* registers_ = nullptr;
  uint8_t* base_ = nullptr;
  uint32_t operational_ = 0;  // CAPLENGTH
  uint32_t ports_ = 0;
  bool portPowerControl_ = false;
  bool handlerRegistered_ = false;
  IOBufferMemoryDescriptor* frameList_ = nullptr;
  IOBufferMemoryDescriptor* asyncHead_ = nullptr;
  semaphore_t wake_ = nullptr;
  std::atomic<bool> aborted_{false};
  std::atomic<uint32_t> interrupts_{0};
  std::atomic<uint32_t> statusSeen_{0};  // every status bit a handler run has seen
};

}  // namespace ehci
