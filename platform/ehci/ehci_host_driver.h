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
 * - Schedules: an asynchronous ring whose head is a 96-byte queue head with the H bit, and a 1024-entry
 *   periodic frame list whose every entry leads (after the isochronous descriptors linked into that frame)
 *   to one inactive anchor queue head, behind which the interrupt queue heads hang. Endpoints are linked
 *   behind the ring's head or the anchor; interrupt queue heads are reached in every frame (the emulated
 *   controller hands an interrupt IN to the server once and waits for it, so the polling interval changes
 *   nothing).
 * - Completions are found by reading tokens back, on every interrupt and on a poll every 8 ms of the
 *   kernel clock, on the driver's completion thread.
 * - Cancel as the platform does it: Active cleared in the overlay and the queued qTDs, a frame waited for
 *   (twice, so a qTD the controller loaded meanwhile is cleared too), the queue head unlinked, then the
 *   async-advance doorbell rung (USBCMD bit 6) and its status (USBSTS bit 5) waited for; an interrupt
 *   queue head waits one more frame instead. Only then are its qTDs freed. A halted or short transfer
 *   resets its queue the same way, ending the transfers queued behind it as aborted.
 * - stop() switches both schedules off, halts the controller, ends what is still queued (aborted), takes
 *   the handler off and frees what start made; abort() ends a wait in progress from another thread and
 *   makes later cancels skip their frame waits (the driver is about to stop).
 * Does not: enumerate devices (hub_driver.h does), or handle companion controllers and port ownership.
 */
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ehci/endpoint_queue.h"
#include "platform/ehci/schedule_memory.h"
#include "platform/iokit/io_pci.h"
#include "platform/iokit/kernel_thread.h"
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
  uint32_t asyncAdvanceCount() const { return asyncAdvances_.load(); }
  uint32_t readOperational(uint32_t offset) const;
  void writeOperational(uint32_t offset, uint32_t value);

  // Endpoints: a queue head built for `info`, linked into the asynchronous ring (control, bulk) or
  // behind the periodic anchor (interrupt); null without memory or a running schedule.
  std::shared_ptr<EndpointQueue> openEndpoint(const EndpointInfo& info);
  // Cancels what is queued (aborted), unlinks the queue head and frees it once the controller let go.
  void closeEndpoint(const std::shared_ptr<EndpointQueue>& queue);
  // Ends every transfer queued on the endpoint with `status` through the cancel sequence (on the
  // completion thread); the queue stays linked for further transfers.
  void abortEndpoint(const std::shared_ptr<EndpointQueue>& queue, IOReturn status = kIOReturnAborted);
  // Waits for the transfer; when `limitMs` passes first the endpoint is aborted with kIOReturnTimeout
  // and the transfer's end waited for. The transfer's status.
  IOReturn waitTransfer(const std::shared_ptr<EndpointQueue>& queue,
                        const std::shared_ptr<Transfer>& transfer, uint32_t limitMs);
  // One control transfer, waited for: IN data in `in` (when given).
  IOReturn controlRequest(const std::shared_ptr<EndpointQueue>& queue, const uint8_t setup[8],
                          const std::vector<uint8_t>& out, std::vector<uint8_t>* in, uint32_t limitMs);

  // The periodic frame list, for isochronous streams: the frame being served now, and linking an iTD or
  // siTD (link type in `type`) in front of a frame's chain, or taking it out again.
  uint32_t currentFrame() const;
  void linkIsochronous(uint32_t frame, uint32_t descriptor, uint32_t type);
  void unlinkIsochronous(uint32_t frame, uint32_t descriptor);
  // Blocks until the controller has served `frames` more frames (bounded by the register wait); false
  // when the controller does not run.
  bool waitFrames(uint32_t frames);
  bool running() const;
  ScheduleMemory& memory() { return memory_; }
  uint32_t asyncListHead() const { return asyncHead_; }
  uint32_t periodicAnchor() const { return periodicAnchor_; }
  uint32_t frameListAddress() const { return frameListPhysical_; }
  // Wakes the completion thread (what the interrupt does).
  void kickCompletions();

 private:
  static void interruptHandler(void* target, void* refCon, IOService* nub, int source);
  static void completionThread(void* parameter, int waitResult);
  IOReturn waitFor(uint32_t offset, uint32_t mask, uint32_t value, uint32_t limitMs);
  IOReturn resetController();
  bool buildSchedules();
  int connectedPort() const;
  void note(const std::string& text) const;
  void scanCompletions();
  // The cancel sequence; with `relink` the queue head goes back into its schedule, reset.
  void cancelSequence(const std::shared_ptr<EndpointQueue>& queue, bool relink);
  void link(const std::shared_ptr<EndpointQueue>& queue);
  void unlink(const std::shared_ptr<EndpointQueue>& queue);
  void ringDoorbell();
  // An order point for the controller, then two frame-index steps: every pass from then on began after
  // it (the controller passes the point between passes).
  void settleFrames();

  Note note_;
  IOPCIDevice* nub_ = nullptr;
  IOMemoryMap* registers_ = nullptr;
  uint8_t* base_ = nullptr;
  uint32_t operational_ = 0;  // CAPLENGTH
  uint32_t ports_ = 0;
  bool portPowerControl_ = false;
  bool handlerRegistered_ = false;
  ScheduleMemory memory_;
  IOBufferMemoryDescriptor* frameList_ = nullptr;
  uint32_t frameListPhysical_ = 0;
  uint32_t asyncHead_ = 0;
  uint32_t periodicAnchor_ = 0;
  semaphore_t wake_ = nullptr;
  semaphore_t completionWake_ = nullptr;
  thread_t completion_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> aborted_{false};
  std::atomic<uint32_t> interrupts_{0};
  std::atomic<uint32_t> statusSeen_{0};  // every status bit a handler run has seen
  std::atomic<uint32_t> asyncAdvances_{0};
  std::mutex scheduleLock_;  // the links of the ring, the anchor's chain and the frame list; queues_
  std::mutex sequenceLock_;  // one cancel sequence (and doorbell) at a time
  std::vector<std::shared_ptr<EndpointQueue>> queues_;
};

}  // namespace ehci
