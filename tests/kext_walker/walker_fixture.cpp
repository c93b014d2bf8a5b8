/*
 * Builds controller schedules in a 1 MiB arena of physical memory and runs the walker over them. A
 * test carves queue heads, qTDs and buffers from the arena, links them, points the registers at
 * them and starts a walk; the walk reaches the recording functions installed in
 * gTransferProcessors, and finish() feeds an answer back. SetUp must come first, since it makes
 * both the arena and the recorder. Walks, completions and register writes take gAsyncListLock
 * themselves, so a caller must not hold it.
 */
#include "tests/kext_walker/walker_fixture.h"

#include <atomic>
#include <cstring>

#include "kext/ehci_registers.h"
#include "platform/iokit/physical_memory.h"

namespace walker_test {
namespace {

constexpr uint32_t kMemorySize = 1024 * 1024;
constexpr uint32_t kPage = 4096;

// The processors are plain functions with no context argument, so they find the running test's
// recorder here.
Recorder* gRecorder = nullptr;

int recordControl(uint32_t usbAddress, const uint8_t setup[8], const uint8_t* data, uint32_t length) {
  ControlCall call{usbAddress, std::vector<uint8_t>(setup, setup + 8), {}, data != nullptr, length};
  if (data != nullptr) call.data.assign(data, data + length);
  // The hook is copied under the lock but run after its release: a hook that completes the
  // transfer may bring another processor call on this thread, which takes the same lock.
  std::function<void(const ControlCall&)> hook;
  {
    std::lock_guard lock(gRecorder->lock);
    gRecorder->control.push_back(call);
    gRecorder->events.push_back("control " + std::to_string(usbAddress));
    hook = gRecorder->onControl;
  }
  if (hook) hook(call);
  return 0;
}

std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%02X", value);
  return text;
}

int recordBulk(uint32_t usbAddress, uint32_t endpointId, const uint8_t* data, uint32_t length,
               int interruptFlag) {
  BulkCall call{usbAddress, endpointId, {}, data != nullptr, length, interruptFlag};
  if (data != nullptr) call.data.assign(data, data + length);
  std::function<void(const BulkCall&)> hook;
  {
    std::lock_guard lock(gRecorder->lock);
    gRecorder->bulk.push_back(call);
    gRecorder->events.push_back("bulk " + hex(endpointId));
    hook = gRecorder->onBulk;
  }
  if (hook) hook(call);
  return 0;
}

int recordIsoc(uint32_t usbAddress, uint32_t endpointId, const uint8_t* packets, uint32_t totalLength,
               uint32_t packetCount) {
  std::lock_guard lock(gRecorder->lock);
  gRecorder->isoc.push_back({usbAddress, endpointId, std::vector<uint8_t>(packets, packets + totalLength),
                             totalLength, packetCount});
  gRecorder->events.push_back("isoc " + hex(endpointId));
  return 0;
}

int recordCancel(uint32_t usbAddress, uint32_t endpointId) {
  std::lock_guard lock(gRecorder->lock);
  gRecorder->cancel.push_back({usbAddress, endpointId});
  gRecorder->events.push_back("cancel " + hex(endpointId));
  return 0;
}

}  // namespace

void WalkerFixture::SetUp() {
  RegisterFixture::SetUp();
  // A failed ASSERT in the base returns only from the base's SetUp, so it has to be checked here.
  if (HasFatalFailure()) return;
  {
    // Tables run several cases in one test, each with a fresh SetUp.
    std::lock_guard lock(seenLock_);
    seen_.clear();
  }
  resetScheduleWalker();
  // The mask keeps the arena below 4 GiB, so its address fits the schedule's 32-bit pointers.
  memory_ = IOBufferMemoryDescriptor::inTaskWithPhysicalMask(current_task(), 0, kMemorySize, 0xFFFFFFFF);
  ASSERT_NE(memory_, nullptr);
  memoryBase_ = static_cast<uint32_t>(memory_->getPhysicalAddress());
  memorySize_ = kMemorySize;
  memoryUsed_ = 0;
  recorder_ = std::make_unique<Recorder>();
  gRecorder = recorder_.get();
  savedProcessors_ = gTransferProcessors;
  gTransferProcessors = {recordControl, recordBulk, recordIsoc, recordCancel};
}

void WalkerFixture::TearDown() {
  gTransferProcessors = savedProcessors_;
  if (memory_ != nullptr) memory_->release();
  memory_ = nullptr;
  RegisterFixture::TearDown();
  gRecorder = nullptr;
  recorder_.reset();
}

// Hands out the arena from front to back and takes nothing back before the next SetUp. The
// alignment must be a power of two and applies to the offset: with 96 bytes used and alignment 64,
// the next block starts at 128.
uint32_t WalkerFixture::allocate(uint32_t size, uint32_t alignment) {
  memoryUsed_ = (memoryUsed_ + alignment - 1) & ~(alignment - 1);
  const uint32_t address = memoryBase_ + memoryUsed_;
  memoryUsed_ += size;
  EXPECT_LE(memoryUsed_, memorySize_) << "the fixture's memory is used up";
  return address;
}

uint32_t WalkerFixture::buffer(uint32_t length, uint32_t offset) {
  // Rounds up to whole pages and adds a spare one: 20480 bytes at offset 16 touch 6 pages, so 7
  // are taken.
  const uint32_t pages = (offset + length + kPage - 1) / kPage + 1;
  return allocate(pages * kPage, kPage) + offset;
}

uint32_t WalkerFixture::r32(uint32_t physical) const {
  return iokit::ioRead32(iokit::physicalToVirtual(physical, 4));
}

void WalkerFixture::w32(uint32_t physical, uint32_t value) const {
  iokit::ioWrite32(iokit::physicalToVirtual(physical, 4), value);
}

void WalkerFixture::fill(uint32_t physical, const std::vector<uint8_t>& bytes) const {
  auto* to = static_cast<uint8_t*>(iokit::physicalToVirtual(physical, bytes.size()));
  for (size_t i = 0; i < bytes.size(); ++i)
    std::atomic_ref<uint8_t>(to[i]).store(bytes[i], std::memory_order_relaxed);
}

std::vector<uint8_t> WalkerFixture::bytesAt(uint32_t physical, uint32_t length) const {
  auto* from = static_cast<uint8_t*>(iokit::physicalToVirtual(physical, length));
  std::vector<uint8_t> out(length);
  for (uint32_t i = 0; i < length; ++i)
    out[i] = std::atomic_ref<uint8_t>(from[i]).load(std::memory_order_relaxed);
  return out;
}

std::vector<uint8_t> WalkerFixture::pattern(uint32_t length, uint8_t seed) {
  std::vector<uint8_t> out(length);
  // Since 7 * 256 is a multiple of 256, the bytes would repeat every 256 without the last term;
  // with it, byte 256 is seed + 1.
  for (uint32_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return out;
}

uint32_t WalkerFixture::queueHead(uint32_t usbAddress, uint32_t endpoint, uint32_t nakReload) {
  const uint32_t qh = allocate(96, 64);
  for (uint32_t offset = 0; offset < 96; offset += 4) w32(qh + offset, 0);
  w32(qh + 0x00, qh | kTypeQh);
  // Device address, endpoint, high speed, 64-byte packets and NAK reload: address 3, endpoint 1
  // gives 0x00402103.
  w32(qh + 0x04, usbAddress | (endpoint << 8) | (2u << 12) | (64u << 16) | (nakReload << 28));
  w32(qh + 0x08, 1u << 30);
  w32(qh + 0x10, kTerminate);
  w32(qh + 0x14, kTerminate);
  return qh;
}

uint32_t WalkerFixture::qtd(uint32_t pid, uint32_t length, uint32_t data, bool active) {
  const uint32_t td = allocate(64, 64);
  for (uint32_t offset = 0; offset < 64; offset += 4) w32(td + offset, 0);
  w32(td + 0x00, kTerminate);
  w32(td + 0x04, kTerminate);
  for (uint32_t page = 0; page < 5; ++page) {
    // Only page 0 keeps the offset: data 0x5010 is followed by 0x6000, 0x7000 and so on.
    const uint32_t pointer = page == 0 ? data : (data & ~(kPage - 1)) + page * kPage;
    w32(td + 0x0C + 4 * page, data == 0 ? 0 : pointer);
  }
  // Interrupt on completion and three error retries are set each time; an active 64-byte IN gives
  // 0x00408D80. The length has 15 bits, and a larger one would spill into the data toggle.
  w32(td + 0x08, (length << 16) | (1u << 15) | (3u << 10) | (pid << 8) | (active ? kActive : 0));
  return td;
}

uint32_t WalkerFixture::enqueue(uint32_t qh, const std::vector<uint32_t>& qtds) {
  const uint32_t dummy = qtd(kPidOut, 0, 0, false);
  for (size_t i = 0; i < qtds.size(); ++i) w32(qtds[i], i + 1 < qtds.size() ? qtds[i + 1] : dummy);
  // Written last, when the chain behind it is complete. It replaces whatever the queue head
  // pointed to before.
  w32(qh + 0x10, qtds.empty() ? dummy : qtds.front());
  return dummy;
}

void WalkerFixture::asyncRing(const std::vector<uint32_t>& qhs) {
  // The modulo closes the ring, so a single queue head links to itself. The list must not be
  // empty.
  for (size_t i = 0; i < qhs.size(); ++i) w32(qhs[i], qhs[(i + 1) % qhs.size()] | kTypeQh);
  w32(qhs.front() + 0x04, r32(qhs.front() + 0x04) | (1u << 15));
  setRegister(kRegAsyncListAddr, qhs.front());
  setRegister(kRegUsbCmd, blockRead(kRegUsbCmd) | (1u << 5));
}

void WalkerFixture::setRegister(uint32_t offset, uint32_t value) {
  IOLockLock(gAsyncListLock);
  // The registers are held in two copies, and both must change under one hold of the lock to stay
  // in step.
  blockWrite(offset, value);
  snapshotWrite(offset, value);
  IOLockUnlock(gAsyncListLock);
}

WalkerFixture::Control WalkerFixture::controlTransfer(uint32_t qh, const std::vector<uint8_t>& setup, bool in,
                                                      uint32_t length) {
  Control c{};
  const uint32_t setupBuffer = buffer(8);
  fill(setupBuffer, setup);
  c.setup = qtd(kPidSetup, 8, setupBuffer);
  std::vector<uint32_t> stages{c.setup};
  if (length > 0) {
    c.buffer = buffer(length);
    c.data = qtd(in ? kPidIn : kPidOut, length, c.buffer);
    stages.push_back(c.data);
  }
  // The status stage runs against the data stage: OUT after IN data, otherwise IN, also when there
  // is no data.
  c.status = qtd(length > 0 && in ? kPidOut : kPidIn, 0, 0);
  stages.push_back(c.status);
  enqueue(qh, stages);
  return c;
}

void WalkerFixture::deactivate(uint32_t qh) const {
  // One atomic AND, so the token's other bits survive a concurrent change.
  iokit::ioAnd32(iokit::physicalToVirtual(qh + 0x18, 4), ~kActive);
}

void WalkerFixture::walkAsync() {
  IOLockLock(gAsyncListLock);
  ProcessQueueHead(blockRead(kRegAsyncListAddr), 0, 0);
  IOLockUnlock(gAsyncListLock);
}

void WalkerFixture::walkPeriodic() {
  IOLockLock(gAsyncListLock);
  ProcessPeriodicList(blockRead(kRegPeriodicListBase));
  IOLockUnlock(gAsyncListLock);
}

void WalkerFixture::finish(uint32_t usbAddress, uint32_t endpointId, const std::vector<uint8_t>& data,
                           uint32_t length, int32_t status, int interruptFlag) {
  IOLockLock(gAsyncListLock);
  finishTransfer(usbAddress, endpointId, data.empty() ? nullptr : data.data(), length, status, interruptFlag);
  IOLockUnlock(gAsyncListLock);
}

uint32_t WalkerFixture::frameList() {
  const uint32_t list = allocate(kPage, kPage);
  // 1024 entries of 4 bytes fill exactly the page allocated; terminated entries make an empty
  // schedule.
  for (uint32_t i = 0; i < 1024; ++i) w32(list + 4 * i, kTerminate);
  setRegister(kRegPeriodicListBase, list);
  setRegister(kRegUsbCmd, blockRead(kRegUsbCmd) | (1u << 4));
  return list;
}

}  // namespace walker_test
