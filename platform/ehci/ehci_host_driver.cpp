#include "platform/ehci/ehci_host_driver.h"

#include <algorithm>
#include <cstdio>
#include <variant>

#include "platform/ehci/ehci_layout.h"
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
constexpr uint32_t kCmdAsyncDoorbell = 1u << 6;
constexpr uint32_t kCmdInterruptThreshold8 = 0x08u << 16;
constexpr uint32_t kStsAsyncAdvance = 1u << 5;
constexpr uint32_t kStsHalted = 1u << 12;
constexpr uint32_t kStsSchedules = 3u << 14;  // periodic and asynchronous schedule status
constexpr uint32_t kStsInterrupts = 0x3F;
// USBINT, USBERRINT, port change, host system error, async advance: no frame-list rollover.
constexpr uint32_t kIntrEnable = 0x37;
constexpr uint32_t kPortConnect = 1u << 0;
constexpr uint32_t kPortEnabled = 1u << 2;
constexpr uint32_t kPortEnableChange = 1u << 3;
constexpr uint32_t kPortOverCurrentChange = 1u << 5;
constexpr uint32_t kPortReset = 1u << 8;
constexpr uint32_t kPortPower = 1u << 12;
constexpr uint32_t kPortResetMs = 50;
constexpr uint32_t kRescanMs = 500;
constexpr uint32_t kCompletionPollMs = 8;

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
  memory_.setNewPageHook([this] { settleFrames(); });
  semaphore_create(current_task(), &wake_, SYNC_POLICY_FIFO, 0);
  semaphore_create(current_task(), &completionWake_, SYNC_POLICY_FIFO, 0);
}

EhciHostDriver::~EhciHostDriver() {
  stop();
  if (wake_ != nullptr) semaphore_destroy(current_task(), wake_);
  if (completionWake_ != nullptr) semaphore_destroy(current_task(), completionWake_);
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
  if ((status & kStsAsyncAdvance) != 0) ++self->asyncAdvances_;
  ++self->interrupts_;
  if (status != 0) self->writeOperational(kUsbSts, status);
  semaphore_signal(self->wake_);
  if (self->completionWake_ != nullptr) semaphore_signal(self->completionWake_);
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
  asyncHead_ = memory_.allocate(kQueueHeadBytes);
  periodicAnchor_ = memory_.allocate(kQueueHeadBytes);
  if (frameList_ == nullptr || asyncHead_ == 0 || periodicAnchor_ == 0) return false;
  frameListPhysical_ = static_cast<uint32_t>(frameList_->getPhysicalAddress());
  // One queue head that links to itself: the head of the reclamation list, with nothing to do.
  writeWord(asyncHead_ + qh::kLink, asyncHead_ | kLinkTypeQueueHead);
  writeWord(asyncHead_ + qh::kCharacteristics, kQhHeadOfReclamation);
  writeWord(asyncHead_ + qh::kNext, kLinkTerminate);
  writeWord(asyncHead_ + qh::kAlternateNext, kLinkTerminate);
  writeWord(asyncHead_ + qh::kToken, kTokenHalted);
  // The periodic anchor: inactive, no qTD, the interrupt queue heads behind it; every frame leads to it.
  writeWord(periodicAnchor_ + qh::kLink, kLinkTerminate);
  writeWord(periodicAnchor_ + qh::kNext, kLinkTerminate);
  writeWord(periodicAnchor_ + qh::kAlternateNext, kLinkTerminate);
  writeWord(periodicAnchor_ + qh::kToken, kTokenHalted);
  for (uint32_t i = 0; i < kFrameListEntries; ++i)
    writeWord(frameListPhysical_ + i * 4, periodicAnchor_ | kLinkTypeQueueHead);
  settleFrames();
  writeOperational(kPeriodicListBase, frameListPhysical_);
  writeOperational(kAsyncListAddr, asyncHead_);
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

  // The controller is ready once its frame index runs: a register written before then may be taken for
  // the controller's own starting value and never seen as a write.
  {
    const uint32_t frame = readOperational(kFrIndex);
    const AbsoluteTime longest = deadlineAfter(kRegisterWaitMs);
    while (readOperational(kFrIndex) == frame && !passed(longest) && !aborted_.load()) IOSleep(1);
  }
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
  stopping_ = false;
  if (kernel_thread_start(completionThread, this, &completion_) != KERN_SUCCESS) {
    completion_ = nullptr;
    note("ehci: no completion thread");
    return kIOReturnNoResources;
  }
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
  if (completion_ != nullptr) {
    stopping_ = true;
    semaphore_signal(completionWake_);
    iokit::threadJoin(completion_);
    thread_deallocate(completion_);
    completion_ = nullptr;
  }
  // Whatever is still open ends with the controller: halted below, nothing walks the schedules after.
  std::vector<std::shared_ptr<EndpointQueue>> open;
  {
    std::lock_guard guard(scheduleLock_);
    open.swap(queues_);
  }
  if (base_ != nullptr) {
    writeOperational(kUsbIntr, 0);
    // The schedules are switched off with the controller: their memory goes back below.
    writeOperational(kUsbCmd, readOperational(kUsbCmd) & ~(kCmdRun | kCmdAsync | kCmdPeriodic));
    // Without the emulation's poller the controller never halts: bounded like every wait.
    waitFor(kUsbSts, kStsHalted | kStsSchedules, kStsHalted, kRegisterWaitMs);
    writeOperational(kAsyncListAddr, 0);
    writeOperational(kPeriodicListBase, 0);
  }
  for (const auto& queue : open) {
    queue->close();
    queue->deactivate();
    queue->reset();
  }
  open.clear();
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
  frameListPhysical_ = 0;
  memory_.free(asyncHead_, kQueueHeadBytes);
  memory_.free(periodicAnchor_, kQueueHeadBytes);
  asyncHead_ = 0;
  periodicAnchor_ = 0;
  nub_->release();
  nub_ = nullptr;
}

void EhciHostDriver::settleFrames() {
  publishToController();
  if (base_ == nullptr) return;
  const uint32_t start = readOperational(kFrIndex) >> 3;
  const AbsoluteTime longest = deadlineAfter(kRegisterWaitMs);
  while ((((readOperational(kFrIndex) >> 3) - start) & 0x7FF) < 2 && !passed(longest) && !aborted_.load())
    IOSleep(1);
}

bool EhciHostDriver::running() const {
  return base_ != nullptr && (readOperational(kUsbSts) & kStsHalted) == 0;
}

uint32_t EhciHostDriver::currentFrame() const {
  return (readOperational(kFrIndex) >> 3) & (kFrameListEntries - 1);
}

bool EhciHostDriver::waitFrames(uint32_t frames) {
  if (!running()) return false;
  const uint32_t start = readOperational(kFrIndex) >> 3;
  const AbsoluteTime longest = deadlineAfter(kRegisterWaitMs);
  for (;;) {
    if ((((readOperational(kFrIndex) >> 3) - start) & 0x7FF) >= frames) return true;
    if (passed(longest) || !running()) return false;
    IOSleep(1);
  }
}

void EhciHostDriver::kickCompletions() {
  if (completionWake_ != nullptr) semaphore_signal(completionWake_);
}

void EhciHostDriver::completionThread(void* parameter, int) {
  auto* self = static_cast<EhciHostDriver*>(parameter);
  while (!self->stopping_.load()) {
    semaphore_timedwait(self->completionWake_, {0, static_cast<int>(kCompletionPollMs * kMillisecondScale)});
    if (self->stopping_.load()) break;
    self->scanCompletions();
  }
}

void EhciHostDriver::scanCompletions() {
  std::vector<std::shared_ptr<EndpointQueue>> queues;
  {
    std::lock_guard guard(scheduleLock_);
    queues = queues_;
  }
  for (const auto& queue : queues) {
    if (queue->scan()) cancelSequence(queue, true);
  }
}

void EhciHostDriver::link(const std::shared_ptr<EndpointQueue>& queue) {
  const uint32_t head = queue->info().type == kInterrupt ? periodicAnchor_ : asyncHead_;
  // The new queue head points where the head pointed before the head is pointed at it.
  writeWord(queue->queueHead() + qh::kLink, readWord(head + qh::kLink));
  writeWord(head + qh::kLink, queue->queueHead() | kLinkTypeQueueHead);
}

void EhciHostDriver::unlink(const std::shared_ptr<EndpointQueue>& queue) {
  const uint32_t head = queue->info().type == kInterrupt ? periodicAnchor_ : asyncHead_;
  const uint32_t target = queue->queueHead();
  uint32_t at = head;
  // Bounded: the ring and the chain hold at most the queue heads opened here.
  for (size_t hops = 0; hops <= queues_.size() + 2; ++hops) {
    const uint32_t next = readWord(at + qh::kLink);
    if ((next & kLinkTerminate) != 0) return;
    if ((next & kLinkAddressMask) == target) {
      writeWord(at + qh::kLink, readWord(target + qh::kLink));
      return;
    }
    at = next & kLinkAddressMask;
    if (at == head) return;
  }
}

void EhciHostDriver::ringDoorbell() {
  if (!running()) return;
  // The last advance's status gone first (acknowledged, or cleared by the controller after a few
  // frames): a status still showing would answer this doorbell before the controller has seen it.
  const AbsoluteTime retired = deadlineAfter(kRegisterWaitMs);
  while ((readOperational(kUsbSts) & kStsAsyncAdvance) != 0 && !passed(retired) && running()) {
    writeOperational(kUsbSts, kStsAsyncAdvance);
    IOSleep(1);
  }
  const uint32_t before = asyncAdvances_.load();
  writeOperational(kUsbCmd, readOperational(kUsbCmd) | kCmdAsyncDoorbell);
  const AbsoluteTime longest = deadlineAfter(kRegisterWaitMs);
  while (asyncAdvances_.load() == before && (readOperational(kUsbSts) & kStsAsyncAdvance) == 0) {
    if (passed(longest) || !running()) {
      note("ehci: the async advance doorbell is not answered");
      return;
    }
    IOSleep(1);
  }
  writeOperational(kUsbSts, kStsAsyncAdvance);
}

void EhciHostDriver::cancelSequence(const std::shared_ptr<EndpointQueue>& queue, bool relink) {
  std::lock_guard sequence(sequenceLock_);
  if (aborted_.load()) {
    // Shutting down: the controller is about to be halted with its schedules off, and nothing is
    // allocated from the freed blocks before the driver goes, so the frame waits are left out.
    queue->deactivate();
    {
      std::lock_guard guard(scheduleLock_);
      unlink(queue);
    }
    std::vector<EndpointQueue::Ended> ended;
    queue->reset(&ended);
    if (relink) {
      std::lock_guard guard(scheduleLock_);
      link(queue);
    }
    EndpointQueue::finish(ended);
    return;
  }
  queue->deactivate();
  // A pass of the controller sees the deactivated transfer (and tells the server); a qTD it loaded into
  // the overlay just before is deactivated the second time round.
  waitFrames(2);
  queue->deactivate();
  waitFrames(2);
  {
    std::lock_guard guard(scheduleLock_);
    unlink(queue);
  }
  if (queue->info().type == kInterrupt)
    waitFrames(2);
  else
    ringDoorbell();
  // The queue head goes back into its schedule before its transfers end: whoever waits on one may send
  // the next at once.
  std::vector<EndpointQueue::Ended> ended;
  queue->reset(&ended);
  if (relink) {
    std::lock_guard guard(scheduleLock_);
    link(queue);
  }
  EndpointQueue::finish(ended);
}

std::shared_ptr<EndpointQueue> EhciHostDriver::openEndpoint(const EndpointInfo& info) {
  if (base_ == nullptr || asyncHead_ == 0 || info.type == kIsochronous) return nullptr;
  auto queue = std::make_shared<EndpointQueue>(memory_, info);
  if (!queue->valid()) return nullptr;
  publishToController();
  std::lock_guard guard(scheduleLock_);
  link(queue);
  queues_.push_back(queue);
  return queue;
}

void EhciHostDriver::closeEndpoint(const std::shared_ptr<EndpointQueue>& queue) {
  if (queue == nullptr) return;
  {
    std::lock_guard guard(scheduleLock_);
    auto it = std::find(queues_.begin(), queues_.end(), queue);
    if (it == queues_.end()) return;  // already closed (or taken by stop)
    queues_.erase(it);
  }
  queue->close();
  queue->requestCancel(kIOReturnAborted);
  cancelSequence(queue, false);
}

void EhciHostDriver::abortEndpoint(const std::shared_ptr<EndpointQueue>& queue, IOReturn status) {
  if (queue == nullptr) return;
  queue->requestCancel(status);
  kickCompletions();
}

IOReturn EhciHostDriver::waitTransfer(const std::shared_ptr<EndpointQueue>& queue,
                                      const std::shared_ptr<Transfer>& transfer, uint32_t limitMs) {
  if (transfer == nullptr) return kIOReturnNoMemory;
  if (!transfer->wait(limitMs)) {
    abortEndpoint(queue, kIOReturnTimeout);
    // The cancel sequence takes a few frames and at most one register wait of each kind.
    if (!transfer->wait(4 * kRegisterWaitMs)) {
      {
        std::lock_guard guard(scheduleLock_);
        if (std::find(queues_.begin(), queues_.end(), queue) != queues_.end()) return kIOReturnTimeout;
      }
      // Closed (or stopped) meanwhile: the close ends it.
      transfer->wait(4 * kRegisterWaitMs);
    }
  }
  return transfer->finished() ? transfer->status() : kIOReturnTimeout;
}

IOReturn EhciHostDriver::controlRequest(const std::shared_ptr<EndpointQueue>& queue, const uint8_t setup[8],
                                        const std::vector<uint8_t>& out, std::vector<uint8_t>* in,
                                        uint32_t limitMs) {
  if (queue == nullptr) return kIOReturnNoDevice;
  const std::shared_ptr<Transfer> transfer = queue->enqueueControl(setup, out);
  if (transfer == nullptr) return kIOReturnNoMemory;
  const IOReturn status = waitTransfer(queue, transfer, limitMs);
  if (in != nullptr) *in = transfer->data();
  return status;
}

void EhciHostDriver::linkIsochronous(uint32_t frame, uint32_t descriptor, uint32_t type) {
  std::lock_guard guard(scheduleLock_);
  if (frameListPhysical_ == 0) return;
  const uint32_t entry = frameListPhysical_ + (frame % kFrameListEntries) * 4;
  writeWord(descriptor, readWord(entry));  // both descriptors keep their link in word 0
  publishToController();
  writeWord(entry, descriptor | type);
}

void EhciHostDriver::unlinkIsochronous(uint32_t frame, uint32_t descriptor) {
  std::lock_guard guard(scheduleLock_);
  if (frameListPhysical_ == 0) return;
  uint32_t at = frameListPhysical_ + (frame % kFrameListEntries) * 4;
  // The frame's chain: iTDs and siTDs, then the anchor. Bounded by the frame's descriptors.
  for (int hops = 0; hops < 64; ++hops) {
    const uint32_t link = readWord(at);
    if ((link & kLinkTerminate) != 0 || (link & kLinkTypeMask) == kLinkTypeQueueHead) return;
    if ((link & kLinkAddressMask) == descriptor) {
      writeWord(at, readWord(descriptor));
      return;
    }
    at = link & kLinkAddressMask;
  }
}

}  // namespace ehci
