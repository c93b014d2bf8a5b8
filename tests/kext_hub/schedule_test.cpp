// The hub and the processors with the schedule walker's own completions: transfers built in guest memory
// as a host driver builds them, walked once, answered locally or by the box, and found completed in the
// queue head's transfer descriptors.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kext/ehci_registers.h"
#include "kext/kext_globals.h"
#include "kext/schedule_walker.h"
#include "kext/transfer_processing.h"
#include "kext/virtual_hub_jobs.h"
#include "platform/iokit/io_memory.h"
#include "tests/kext_hub/hub_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Token and link values in the EHCI layout: bits 7, 6 and 4 of a token are the status bits Active,
// Halted and Babble, and the PID codes go in bits 9:8. In a link word bit 0 ends the list and bits
// 2:1 give the type, 1 being a queue head.
constexpr uint32_t kPage = 4096;
constexpr uint32_t kActive = 1u << 7;
constexpr uint32_t kHalted = 1u << 6;
constexpr uint32_t kBabble = 1u << 4;
constexpr uint32_t kPidOut = 0;
constexpr uint32_t kPidIn = 1;
constexpr uint32_t kPidSetup = 2;
constexpr uint32_t kTerminate = 1;
constexpr uint32_t kTypeQh = 1u << 1;
// The box's messages carry the device number, while the queue heads carry the USB address, so a
// mix-up of the two shows.
constexpr uint8_t kDisk = 2;
constexpr uint32_t kDiskAddress = 5;

class ScheduleCompletions : public HubFixture {
 protected:
  void SetUp() override {
    HubFixture::SetUp();
    if (HasFatalFailure()) return;
    resetScheduleWalker();
    // The mask keeps the block below 4 GB: links, buffer pointers and `base_` are 32 bits wide.
    memory_ = IOBufferMemoryDescriptor::inTaskWithPhysicalMask(current_task(), 0, 64 * kPage, 0xFFFFFFFF);
    ASSERT_NE(memory_, nullptr);
    base_ = static_cast<uint32_t>(memory_->getPhysicalAddress());
    addressHub();
    addDevice({.devNO = kDisk, .endpoints = {{0x81, 2}, {0x02, 2}}}, kDiskAddress);
    // From here the walker writes the completions.
    gFinishTransfer = finishTransfer;
  }
  void TearDown() override {
    gFinishTransfer = finishTransfer;
    // SetUp can return before the allocation, so the pointer may still be null here.
    if (memory_ != nullptr) memory_->release();
    HubFixture::TearDown();
  }

  // Hands out the block from front to back and takes nothing back before TearDown. The alignment
  // must be a power of two: with 96 bytes used and an alignment of 64, (96 + 63) & ~63 starts the
  // next piece at 128. A test's pieces must fit in the 64 pages together.
  uint32_t allocate(uint32_t size, uint32_t alignment) {
    used_ = (used_ + alignment - 1) & ~(alignment - 1);
    const uint32_t address = base_ + used_;
    used_ += size;
    return address;
  }
  uint32_t r32(uint32_t physical) const { return iokit::ioRead32(iokit::physicalToVirtual(physical, 4)); }
  void w32(uint32_t physical, uint32_t value) const {
    iokit::ioWrite32(iokit::physicalToVirtual(physical, 4), value);
  }
  void fill(uint32_t physical, const Bytes& bytes) const {
    auto* to = static_cast<uint8_t*>(iokit::physicalToVirtual(physical, bytes.size()));
    for (size_t i = 0; i < bytes.size(); ++i) std::atomic_ref<uint8_t>(to[i]).store(bytes[i]);
  }
  Bytes bytesAt(uint32_t physical, uint32_t length) const {
    auto* from = static_cast<uint8_t*>(iokit::physicalToVirtual(physical, length));
    Bytes out(length);
    for (uint32_t i = 0; i < length; ++i) out[i] = std::atomic_ref<uint8_t>(from[i]).load();
    return out;
  }
  uint32_t queueHead(uint32_t address, uint32_t endpoint) {
    const uint32_t qh = allocate(96, 64);
    for (uint32_t offset = 0; offset < 96; offset += 4) w32(qh + offset, 0);
    // Address, endpoint, high speed (2), a maximum packet of 64 and the head-of-list bit. Address
    // 5 with endpoint 1 gives 0x0040A105.
    w32(qh + 0x04, address | (endpoint << 8) | (2u << 12) | (64u << 16) | (1u << 15));
    w32(qh + 0x08, 1u << 30);
    // Both overlay links start terminated, so a queue head has no work until `run` or the test
    // links a qTD.
    w32(qh + 0x10, kTerminate);
    w32(qh + 0x14, kTerminate);
    return qh;
  }
  uint32_t qtd(uint32_t pid, uint32_t length, uint32_t data, bool active = true) {
    const uint32_t td = allocate(64, 64);
    for (uint32_t offset = 0; offset < 64; offset += 4) w32(td + offset, 0);
    w32(td + 0x00, kTerminate);
    w32(td + 0x04, kTerminate);
    // The data must be contiguous and start on a page boundary, as each pointer is simply one page
    // beyond the last. Stages without data get null pointers.
    for (uint32_t page = 0; page < 5; ++page) w32(td + 0x0C + 4 * page, data == 0 ? 0 : data + page * kPage);
    // Length from bit 16, interrupt on completion, an error count of 3, the PID and the status. An
    // active IN of 512 bytes gives 0x02008D80; a completion changes the status and the length
    // left.
    w32(td + 0x08, (length << 16) | (1u << 15) | (3u << 10) | (pid << 8) | (active ? kActive : 0));
    return td;
  }
  // The qTDs in order on the queue head, a dummy after the last; the queue head alone on the async ring.
  void run(uint32_t qh, const std::vector<uint32_t>& qtds) {
    // The dummy is not active, so the walk finds no further transfer behind the last real qTD.
    const uint32_t dummy = qtd(kPidOut, 0, 0, false);
    for (size_t i = 0; i < qtds.size(); ++i) w32(qtds[i], i + 1 < qtds.size() ? qtds[i + 1] : dummy);
    w32(qh + 0x10, qtds.front());
    // The ring is closed by linking the queue head to itself.
    w32(qh, qh | kTypeQh);
    IOLockLock(gAsyncListLock);
    blockWrite(kRegAsyncListAddr, qh);
    snapshotWrite(kRegAsyncListAddr, qh);
    // Bit 5 of USBCMD enables the asynchronous schedule. Register block and snapshot get the same
    // values, under the lock that the walk also takes.
    blockWrite(kRegUsbCmd, blockRead(kRegUsbCmd) | (1u << 5));
    snapshotWrite(kRegUsbCmd, blockRead(kRegUsbCmd));
    IOLockUnlock(gAsyncListLock);
    walk();
  }
  void walk() {
    IOLockLock(gAsyncListLock);
    ProcessQueueHead(blockRead(kRegAsyncListAddr), 0, 0);
    IOLockUnlock(gAsyncListLock);
  }
  uint32_t token(uint32_t td) const { return r32(td + 8); }
  // Bits 30:16 hold the bytes not transferred; the mask drops the data toggle in bit 31.
  uint32_t remaining(uint32_t td) const { return (token(td) >> 16) & 0x7FFF; }
  // SETUP, an IN data stage of `length` bytes (none for 0) and the status stage. The data buffer.
  uint32_t control(uint32_t qh, const Bytes& setup, uint32_t length, uint32_t* data, uint32_t* status) {
    const uint32_t setupBuffer = allocate(kPage, kPage);
    fill(setupBuffer, setup);
    std::vector<uint32_t> stages = {qtd(kPidSetup, 8, setupBuffer)};
    uint32_t buffer = 0;
    *data = 0;
    if (length > 0) {
      // Stays 0 for a request without a data stage, and 0 is then returned.
      buffer = allocate(2 * kPage, kPage);
      *data = qtd(kPidIn, length, buffer);
      stages.push_back(*data);
    }
    *status = qtd(length > 0 ? kPidOut : kPidIn, 0, 0);
    // The status stage runs against the data stage: OUT after IN data, IN when there was no data.
    stages.push_back(*status);
    run(qh, stages);
    return buffer;
  }

  IOBufferMemoryDescriptor* memory_ = nullptr;
  uint32_t base_ = 0;
  uint32_t used_ = 0;
};

TEST_F(ScheduleCompletions, TheHubsAnswersLandInTheTransferDescriptors) {
  const uint32_t qh = queueHead(kHubAddress, 0);
  uint32_t data = 0;
  uint32_t status = 0;
  // GET_DESCRIPTOR for the device descriptor, 18 bytes. The hub answers within the walk, so the
  // descriptors can be checked as soon as `control` returns.
  const uint32_t buffer = control(qh, {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00}, 18, &data, &status);
  EXPECT_EQ(bytesAt(buffer, 18), Bytes(virtualHubDevDesc, virtualHubDevDesc + 18));
  EXPECT_EQ(token(data) & (kActive | kHalted), 0u);
  EXPECT_EQ(remaining(data), 0u);
  EXPECT_EQ(token(status) & (kActive | kHalted), 0u);
  // A request the hub refuses: its status stage ends halted.
  const uint32_t refused = queueHead(kHubAddress, 0);
  control(refused, {0x40, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 0, &data, &status);
  EXPECT_EQ(token(status) & (kActive | kHalted), kHalted);
  EXPECT_TRUE(sent().empty());
}

TEST_F(ScheduleCompletions, ADevicesLocalAnswerAndTheBoxsAnswerLandInTheTransferDescriptors) {
  const uint32_t qh0 = queueHead(kDiskAddress, 0);
  uint32_t data = 0;
  uint32_t status = 0;
  // String 3 in language 0x0409, up to 255 bytes. The answer has 10 bytes, so 245 remain, and the
  // short data stage must still let the status stage complete.
  const uint32_t buffer = control(qh0, {0x80, 0x06, 0x03, 0x03, 0x09, 0x04, 0xFF, 0x00}, 255, &data, &status);
  EXPECT_EQ(bytesAt(buffer, 10), (Bytes{0x0A, 0x03, 'S', 0, 'N', 0, '4', 0, '2', 0}));
  EXPECT_EQ(remaining(data), 245u);
  EXPECT_EQ(token(status) & (kActive | kHalted), 0u);

  // A bulk IN of 512 bytes answered with 100: 412 left, the data at the buffer's start.
  const uint32_t qh1 = queueHead(kDiskAddress, 1);
  const uint32_t inBuffer = allocate(2 * kPage, kPage);
  const uint32_t in = qtd(kPidIn, 512, inBuffer);
  run(qh1, {in});
  ASSERT_EQ(sent().size(), 1u);
  // 0x82 is 0x80 with device number 2, 0x91 is a bulk IN on endpoint 1, and the length 512 follows
  // as a little-endian u32.
  EXPECT_EQ(sent()[0].bytes, (Bytes{0x82, 0x91, 0x00, 0x02, 0x00, 0x00}));
  Bytes answer(100);
  for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(i * 3);
  ASSERT_TRUE(feed(completionBytes(kDisk, 0x91, 0, 100, answer)));
  EXPECT_EQ(token(in) & (kActive | kHalted), 0u);
  EXPECT_EQ(remaining(in), 412u);
  EXPECT_EQ(bytesAt(inBuffer, 100), answer);
}

TEST_F(ScheduleCompletions, TheBoxsFailuresEndTheTransferHalted) {
  const struct {
    const char* name;
    int16_t status;
    uint32_t length;
    // The token bits that must be set once the transfer has ended, with Active clear. Bits outside
    // this set are not checked.
    uint32_t bits;
  } cases[] = {
      {"stall", kServerStallStatus, 0, kHalted},
      {"another failure", -1, 0, kHalted},
      {"longer than the descriptor", 0, 600, kHalted | kBabble},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearRecords();
    // A fresh queue head per case, since the one before was left with a halted transfer.
    const uint32_t qh = queueHead(kDiskAddress, 1);
    const uint32_t in = qtd(kPidIn, 512, allocate(2 * kPage, kPage));
    run(qh, {in});
    ASSERT_EQ(sent().size(), 1u);
    // One byte after the completion: the stream stays in step whatever the length.
    ASSERT_TRUE(feed(completionBytes(kDisk, 0x91, c.status, c.length, Bytes(c.length, 0x77))));
    EXPECT_EQ(token(in) & (kActive | c.bits), c.bits);
    ASSERT_TRUE(feed({0x00}));  // a keep-alive
  }
}

TEST_F(ScheduleCompletions, AHubChangeLatchedBeforeTheInterruptInIsCompletedWhenTheWalkerHandsItOver) {
  // Devices shown (the disk on port 1, one more on port 2) while no interrupt IN waits on the hub's
  // status-change endpoint: their reports run and are latched.
  EXPECT_EQ(reportOneDeviceOnVirtualHub(2), 2);
  ASSERT_TRUE(startVirtualHubJobThread(nullptr));
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    // The queue belongs to the job thread while that runs, so its head is read under the job lock.
    // The 60 seconds only bound a hang.
    IOLockLock(gVirtualHubJobLock);
    const bool empty = job_queue_head == nullptr;
    IOLockUnlock(gVirtualHubJobLock);
    if (empty || std::chrono::steady_clock::now() > limit) break;
    std::this_thread::yield();
  }
  stopVirtualHubJobThread();
  // The hub driver's interrupt IN on endpoint 1, reached through the frame list.
  const uint32_t frames = allocate(kPage, kPage);
  // Every frame starts out empty; only frame 5 gets the queue head below.
  for (uint32_t i = 0; i < 1024; ++i) w32(frames + 4 * i, kTerminate);
  const uint32_t qh = queueHead(kHubAddress, 1);
  // In the frame list the queue head ends its chain instead of closing a ring.
  w32(qh, kTerminate);
  const uint32_t bitmapBuffer = allocate(kPage, kPage);
  const uint32_t in = qtd(kPidIn, 1, bitmapBuffer);
  const uint32_t dummy = qtd(kPidOut, 0, 0, false);
  w32(in, dummy);
  w32(qh + 0x10, in);
  w32(frames + 4 * 5, qh | kTypeQh);
  IOLockLock(gAsyncListLock);
  blockWrite(kRegPeriodicListBase, frames);
  snapshotWrite(kRegPeriodicListBase, frames);
  // The low three bits of FRINDEX count microframes, so 5 << 3 puts the controller in frame 5,
  // whose entry holds the queue head.
  blockWrite(kRegFrIndex, 5u << 3);
  ProcessPeriodicList(frames);
  IOLockUnlock(gAsyncListLock);
  EXPECT_EQ(token(in) & (kActive | kHalted), 0u);
  EXPECT_EQ(remaining(in), 0u);
  // Bit 0 stands for the hub itself and bit n for port n, so ports 1 and 2 give 0x06. Both changes
  // arrive in one report.
  EXPECT_EQ(bytesAt(bitmapBuffer, 1), Bytes{0x06});
}

}  // namespace
