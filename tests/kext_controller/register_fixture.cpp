/*
 * Brings up the emulated register block, the driver-wide locks and an MSI controller for a test,
 * and takes them down again. Much of this is global state, so SetUp clears what an earlier test
 * may have left. A test then writes registers, runs single passes with passAfter, and reads what
 * the interrupt handler recorded through interrupts.
 */
#include "tests/kext_controller/register_fixture.h"

#include <cstring>
#include <thread>

#include "kext/kext_globals.h"
#include "kext/virtual_hub_jobs.h"
#include "platform/iokit/io_memory.h"

void RegisterFixture::SetUp() {
  clock_ = std::make_unique<iokit::ScopedManualClock>();
  iokit::setIOLogToStderr(false);
  log_ = std::make_unique<iokit::IOLogCapture>();
  gAsyncListLock = IOLockAlloc();
  gVirtualHubJobLock = IOLockAlloc();
  ASSERT_EQ(semaphore_create(current_task(), &gVirtualHubJobSemaphore, SYNC_POLICY_FIFO, 0), KERN_SUCCESS);
  block_ = IOBufferMemoryDescriptor::inTaskWithPhysicalMask(current_task(), 0x1913, kRegisterBlockSize,
                                                            0xFFFFFFFF);
  ASSERT_NE(block_, nullptr);
  fakeUsbMemory = static_cast<uint8_t*>(block_->getBytesNoCopy());
  fakeUsbMemoryPhy = block_->getPhysicalAddress();
  std::memset(snapshot, 0, sizeof snapshot);
  gIdleCnt = 0;
  ClearAsyncDoorbellCounter = 0;
  std::fill(std::begin(portUsed), std::end(portUsed), false);
  oldHighBits = 0;
  virtualHubReset();
  writeInitialRegisters();
  // Taken once the block holds its initial values, so the snapshot starts from those and not from
  // the zeros set above.
  checkMemoryTakeSnapshot();

  msi_ = new ov_IOPCIMessagedInterruptController;
  ASSERT_TRUE(msi_->init(kMsiVectorCount, nullptr));
  gIOPCIMessagedInterruptController = msi_;
  source_ = msi_->baseVector() + 3;
  ASSERT_EQ(msi_->registerInterrupt(
                nullptr, source_, this,
                [](void* target, void*, IOService*, int) {
                  auto* self = static_cast<RegisterFixture*>(target);
                  std::lock_guard lock(self->seenLock_);
                  // The status is read at the moment of the interrupt, since later writes may
                  // change the register; the lock pairs with the one in interrupts.
                  self->seen_.push_back(iokit::ioRead32At(fakeUsbMemory, kRegUsbSts));
                },
                nullptr),
            kIOReturnSuccess);
  ASSERT_EQ(gIntSource, source_);
  ASSERT_EQ(msi_->enableInterrupt(nullptr, source_), kIOReturnSuccess);
}

void RegisterFixture::TearDown() {
  // The job thread must stop before the queue, lock and semaphore below go away. googletest runs
  // TearDown even after a failed ASSERT in SetUp, hence the null checks.
  stopVirtualHubJobThread();
  gIOPCIMessagedInterruptController = nullptr;
  if (msi_ != nullptr) msi_->release();
  fakeUsbMemory = nullptr;
  if (block_ != nullptr) block_->release();
  IOLockLock(gVirtualHubJobLock);
  while (job_queue_head != nullptr) {
    VirtualHubJob* job = job_queue_head;
    job_queue_head = job->next;
    IOFree(job, sizeof *job);
  }
  IOLockUnlock(gVirtualHubJobLock);
  semaphore_destroy(current_task(), gVirtualHubJobSemaphore);
  gVirtualHubJobSemaphore = nullptr;
  IOLockFree(gVirtualHubJobLock);
  gVirtualHubJobLock = nullptr;
  IOLockFree(gAsyncListLock);
  gAsyncListLock = nullptr;
  log_.reset();
  iokit::setIOLogToStderr(true);
  clock_.reset();
}

bool RegisterFixture::passAfter(std::chrono::nanoseconds elapsed) {
  if (elapsed.count() > 0) (*clock_)->advance(elapsed);
  return checkMemoryOnePass();
}

std::vector<uint32_t> RegisterFixture::interrupts() {
  std::lock_guard lock(seenLock_);
  return seen_;
}

bool RegisterFixture::advanceUntil(const std::function<bool()>& condition, std::chrono::nanoseconds step) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    // Manual time moves only when a thread is waiting on it; after 20 ms of real time without one,
    // the loop just tests the condition again.
    if ((*clock_)->waitForTimedWaiters(1, std::chrono::milliseconds(20))) (*clock_)->advance(step);
  }
  return true;
}
