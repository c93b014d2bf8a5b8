#include "platform/ehci/ehci_host_driver.h"

#include <cstdio>
#include <variant>

#include "platform/iokit/clock.h"

namespace ehci {
namespace {

// Operational registers, from CAPLENGTH.
constexpr uint32_t kUsbCmd = 0x00;
constexpr uint32_t kUsbSts = 0x04;
constexpr uint32_t kUsbIntr = 0x08;
constexpr uint32_t kFrIndex = 0x0C;
constexpr uint32_t kPeriodicListBase = 0x14;
constexpr uint32_t kAsyncListAddr = 0x18;
constexpr uint32_t kConfigFlag = 0x40;
constexpr uint32_t portSc(uint32_t n) {
  return 0x44 + 4 * n;
}

constexpr uint32_t kCmdRun = 1u << 0;
constexpr uint32_t kCmdReset = 1u << 1;
constexpr uint32_t kCmdPeriodic = 1u << 4;
constexpr uint32_t kCmdAsync = 1u << 5;
constexpr uint32_t kCmdInterruptThreshold8 = 0x08u << 16;
constexpr uint32_t kStsHalted = 1u << 12;
constexpr uint32_t kStsInterrupts = 0x3F;
// USBINT, USBERRINT, port change, host system error, async advance: no frame-list rollover.
constexpr uint32_t kIntrEnable = 0x37;
constexpr uint32_t kPortConnect = 1u << 0;
constexpr uint32_t kPortEnabled = 1u << 2;
constexpr uint32_t kPortEnableChange = 1u << 3;
constexpr uint32_t kPortOverCurrentChange = 1u << 5;
constexpr uint32_t kPortReset = 1u << 8;
constexpr uint32_t kPortPower = 1u << 12;
constexpr uint32_t kFrameListEntries = 1024;
constexpr uint32_t kLinkTerminate = 1;
constexpr uint32_t kLinkQueueHead = 1u << 1;
constexpr uint32_t kQhHeadOfReclamation = 1u << 15;
constexpr uint32_t kQtdHalted = 1u << 6;
constexpr uint32_t kPortResetMs = 50;
constexpr uint32_t kRescanMs = 500;

AbsoluteTime deadlineAfter(uint32_t milliseconds) {
  AbsoluteTime deadline = 0;
  clock_interval_to_deadline(milliseconds, kMillisecondScale, &deadline);
  return deadline;
}

bool passed(AbsoluteTime deadline) {
  AbsoluteTime now = 0;
  clock_get_uptime(&now);
  return now >= deadline;
}

std::string format(const char* text, uint32_t a, uint32_t b = 0, uint32_t c = 0) {
  char line[160];
  std::snprintf(line, sizeof line, text, a, b, c);
  return line;
}

}  // namespace

EhciHostDriver::EhciHostDriver(Note note) : note_(std::move(note)) {
  semaphore_create(current_task(), &wake_, SYNC_POLICY_FIFO, 0);
}

EhciHostDriver::~EhciHostDriver() {
  stop();
  if (wake_ != nullptr) semaphore_destroy(current_task(), wake_);
}

void EhciHostDriver::note(const std::string& text) const {
  if (note_) note_(text);
}

IOPCIDevice* EhciHostDriver::findController() {
  OSDictionary* matching = IOService::serviceMatching("IOPCIDevice");
  IOPCIDevice* found = nullptr;
  for (IOService* service : IOService::copyMatchingServices(matching)) {
    const auto classCode = service->getProperty("class-code");
    auto* nub = dynamic_cast<IOPCIDevice*>(service);
    if (found == nullptr && nub != nullptr && classCode && std::holds_alternative<uint64_t>(*classCode) &&
        std::get<uint64_t>(*classCode) == kEhciClassCode) {
      found = nub;
    } else {
      service->release();
    }
  }
  matching->release();
  return found;
}

uint32_t EhciHostDriver::readOperational(uint32_t offset) const {
  return base_ == nullptr ? 0xFFFFFFFF : iokit::ioRead32At(base_, operational_ + offset);
}

void EhciHostDriver::writeOperational(uint32_t offset, uint32_t value) {
  iokit::ioWrite32At(base_, operational_ + offset, value);
}

void EhciHostDriver::interruptHandler(void* target, void*, IOService*, int) {
  auto* self = static_cast<EhciHostDriver*>(target);
  // The status may be withdrawn once this returns: note it now, acknowledge it, let the driver scan.
  const uint32_t status = self->readOperational(kUsbSts) & kStsInterrupts;
  self->statusSeen_ |= status;
  ++self->interrupts_;
  if (status != 0) self->writeOperational(kUsbSts, status);
  semaphore_signal(self->wake_);
}

IOReturn EhciHostDriver::waitFor(uint32_t offset, uint32_t mask, uint32_t value, uint32_t limitMs) {
  const AbsoluteTime deadline = deadlineAfter(limitMs < kRegisterWaitMs ? kRegisterWaitMs : limitMs);
  for (;;) {
    if ((readOperational(offset) & mask) == value) return kIOReturnSuccess;
    if (aborted_.load()) return kIOReturnAborted;
    if (passed(deadline)) return kIOReturnTimeout;
    IOSleep(1);
  }
}

IOReturn EhciHostDriver::resetController() {
  writeOperational(kUsbCmd, readOperational(kUsbCmd) & ~kCmdRun);
  IOReturn result = waitFor(kUsbSts, kStsHalted, kStsHalted, kRegisterWaitMs);
  if (result != kIOReturnSuccess) {
    note("ehci: the controller does not halt");
    return result;
  }
  writeOperational(kUsbCmd, readOperational(kUsbCmd) | kCmdReset);
  result = waitFor(kUsbCmd, kCmdReset, 0, kRegisterWaitMs);
  if (result != kIOReturnSuccess) note("ehci: the controller's reset does not end");
  return result;
}

bool EhciHostDriver::buildSchedules() {
  frameList_ = IOBufferMemoryDescriptor::inTaskWithPhysicalMask(current_task(), kIOMemoryPhysicallyContiguous,
                                                                kFrameListEntries * 4, 0xFFFFFFFF);
  asyncHead_ = IOBufferMemoryDescriptor::inTaskWithPhysicalMask(current_task(), kIOMemoryPhysicallyContiguous,
                                                                64, 0xFFFFFFFF);
  if (frameList_ == nullptr || asyncHead_ == nullptr) return false;
  auto* frames = static_cast<uint8_t*>(frameList_->getBytesNoCopy());
  for (uint32_t i = 0; i < kFrameListEntries; ++i) iokit::ioWrite32At(frames, i * 4, kLinkTerminate);
  // One queue head that links to itself: the head of the reclamation list, with nothing to do.
  auto* head = static_cast<uint8_t*>(asyncHead_->getBytesNoCopy());
  const auto headAddress = static_cast<uint32_t>(asyncHead_->getPhysicalAddress());
  iokit::ioWrite32At(head, 0x00, headAddress | kLinkQueueHead);
  iokit::ioWrite32At(head, 0x04, kQhHeadOfReclamation);
  iokit::ioWrite32At(head, 0x10, kLinkTerminate);  // overlay: next qTD
  iokit::ioWrite32At(head, 0x14, kLinkTerminate);  // alternate next qTD
  iokit::ioWrite32At(head, 0x18, kQtdHalted);
  writeOperational(kPeriodicListBase, static_cast<uint32_t>(frameList_->getPhysicalAddress()));
  writeOperational(kAsyncListAddr, headAddress);
  return true;
}

IOReturn EhciHostDriver::start(IOPCIDevice* nub) {
  if (nub == nullptr || wake_ == nullptr) return kIOReturnBadArgument;
  const auto classCode = nub->getProperty("class-code");
  if (!classCode || !std::holds_alternative<uint64_t>(*classCode) ||
      std::get<uint64_t>(*classCode) != kEhciClassCode) {
    return kIOReturnUnsupported;
  }
  nub->retain();
  nub_ = nub;
  registers_ = nub->mapDeviceMemoryWithIndex(0);
  if (registers_ == nullptr) {
    note("ehci: cannot map BAR0");
    return kIOReturnNoResources;
  }
  base_ = reinterpret_cast<uint8_t*>(registers_->getVirtualAddress());
  if (nub->registerInterrupt(0, this, interruptHandler) != kIOReturnSuccess) {
    note("ehci: no interrupt");
    return kIOReturnNoInterrupt;
  }
  handlerRegistered_ = true;
  nub->enableInterrupt(0);

  operational_ = iokit::ioRead8At(base_, 0x00);
  const uint16_t version = iokit::ioRead16At(base_, 0x02);
  const uint32_t structural = iokit::ioRead32At(base_, 0x04);
  ports_ = structural & 0xF;
  portPowerControl_ = (structural & (1u << 4)) != 0;
  if (operational_ < 0x10 || operational_ + portSc(ports_) > iokit::kPageSize) {
    note(format("ehci: bad capability length 0x%x", operational_));
    return kIOReturnNoDevice;
  }
  note(format("ehci: controller at 0x%08x, EHCI %x.%02x",
              static_cast<uint32_t>(registers_->getPhysicalAddress()), version >> 8u, version & 0xFFu) +
       format(", %u root ports", ports_));

  IOReturn result = resetController();
  if (result != kIOReturnSuccess) return result;
  if (!buildSchedules()) {
    note("ehci: no memory for the schedules");
    return kIOReturnNoMemory;
  }
  writeOperational(kUsbIntr, kIntrEnable);
  writeOperational(kUsbCmd, kCmdInterruptThreshold8 | kCmdPeriodic | kCmdAsync | kCmdRun);
  result = waitFor(kUsbSts, kStsHalted, 0, kRegisterWaitMs);
  if (result != kIOReturnSuccess) {
    note("ehci: the controller does not run");
    return result;
  }
  writeOperational(kConfigFlag, 1);
  note("ehci: controller reset and running");
  if (portPowerControl_) {
    for (uint32_t n = 0; n < ports_; ++n)
      writeOperational(portSc(n), readOperational(portSc(n)) | kPortPower);
    note(format("ehci: %u root ports powered", ports_));
  }
  return kIOReturnSuccess;
}

int EhciHostDriver::connectedPort() const {
  for (uint32_t n = 0; n < ports_; ++n) {
    if ((readOperational(portSc(n)) & kPortConnect) != 0) return static_cast<int>(n);
  }
  return -1;
}

int EhciHostDriver::waitForConnectAndReset(uint32_t limitMs) {
  if (base_ == nullptr) return -1;
  const AbsoluteTime deadline = deadlineAfter(limitMs);
  int port = connectedPort();
  while (port < 0) {
    if (aborted_.load() || passed(deadline)) return -1;
    // Woken by the port-change interrupt, or rescanning on its own.
    semaphore_timedwait(wake_, {0, static_cast<int>(kRescanMs * 1000 * 1000)});
    port = connectedPort();
  }
  note(format("ehci: device connected on port %u", static_cast<uint32_t>(port)));
  const uint32_t offset = portSc(static_cast<uint32_t>(port));
  // Never write the change bits back as ones: enable change and over-current change clear on a one.
  const uint32_t keep = readOperational(offset) & ~(kPortEnableChange | kPortOverCurrentChange);
  writeOperational(offset, (keep & ~kPortEnabled) | kPortReset);
  // The controller sees a register only at its frame's comparison: hold the reset for 50 ms and until the
  // frame index has moved twice (a comparison has run since the reset began), at most the register wait.
  const uint32_t frameAtReset = readOperational(kFrIndex) >> 3;
  const AbsoluteTime held = deadlineAfter(kPortResetMs);
  const AbsoluteTime longest = deadlineAfter(kRegisterWaitMs);
  while (!aborted_.load() && !passed(longest)) {
    const uint32_t frames = ((readOperational(kFrIndex) >> 3) - frameAtReset) & 0x7FF;
    if (passed(held) && frames >= 2) break;
    IOSleep(1);
  }
  writeOperational(offset,
                   readOperational(offset) & ~(kPortReset | kPortEnableChange | kPortOverCurrentChange));
  if (waitFor(offset, kPortEnabled, kPortEnabled, kRegisterWaitMs) != kIOReturnSuccess) {
    note(format("ehci: port %u stays disabled after its reset", static_cast<uint32_t>(port)));
    return -1;
  }
  note(format("ehci: port %u reset and enabled", static_cast<uint32_t>(port)));
  return port;
}

void EhciHostDriver::abort() {
  aborted_ = true;
  if (wake_ != nullptr) semaphore_signal(wake_);
}

void EhciHostDriver::stop() {
  if (nub_ == nullptr) return;
  aborted_ = false;  // an abort ended the bring-up; the halt below still gets its bounded wait
  if (base_ != nullptr) {
    writeOperational(kUsbIntr, 0);
    writeOperational(kUsbCmd, readOperational(kUsbCmd) & ~kCmdRun);
    // Without the emulation's poller the controller never halts: bounded like every wait.
    waitFor(kUsbSts, kStsHalted, kStsHalted, kRegisterWaitMs);
  }
  if (handlerRegistered_) {
    nub_->disableInterrupt(0);
    nub_->unregisterInterrupt(0);
    handlerRegistered_ = false;
  }
  if (registers_ != nullptr) registers_->release();
  registers_ = nullptr;
  base_ = nullptr;
  if (frameList_ != nullptr) frameList_->release();
  frameList_ = nullptr;
  if (asyncHead_ != nullptr) asyncHead_->release();
  asyncHead_ = nullptr;
  nub_->release();
  nub_ = nullptr;
}

}  // namespace ehci
