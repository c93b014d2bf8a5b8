/*
 * Hands out descriptor blocks and data buffers from physically contiguous memory and moves bytes
 * in and out of it one 32-bit word at a time. allocate and free keep a free list per block size
 * under lock_, while takeBuffer keeps a pool per size class under poolLock_, to which a buffer's
 * deleter returns it. Fresh memory on either path passes through newPages, so the hook runs before
 * the caller gets it. A ScheduleMemory must outlive the buffers it lent, because their deleters
 * use its pool.
 */
#include "platform/ehci/schedule_memory.h"

#include <algorithm>
#include <cstring>

#include "platform/ehci/ehci_layout.h"
#include "platform/iokit/mach_semaphore.h"

namespace ehci {

// An unmapped address reads as 0, which a caller cannot tell from a word that holds 0.
uint32_t readWord(uint32_t physical) {
  const void* at = iokit::physicalToVirtual(physical & ~3u, 4);
  return at == nullptr ? 0 : iokit::ioRead32(at);
}

void writeWord(uint32_t physical, uint32_t value) {
  void* at = iokit::physicalToVirtual(physical & ~3u, 4);
  if (at != nullptr) iokit::ioWrite32(at, value);
}

void publishToController() {
  // A semaphore nobody waits on: signal_all passes the dispatcher lock and leaves no count behind.
  static semaphore_t order = [] {
    semaphore_t created = nullptr;
    semaphore_create(current_task(), &created, SYNC_POLICY_FIFO, 0);
    return created;
  }();
  if (order != nullptr) semaphore_signal_all(order);
}

void copyIn(uint32_t physical, const uint8_t* source, uint32_t length) {
  uint32_t done = 0;
  while (done < length) {
    const uint32_t address = physical + done;
    const uint32_t shift = address & 3u;
    const uint32_t take = std::min<uint32_t>(4 - shift, length - done);
    uint32_t word = 0;
    // A partly covered word is read first so that its other bytes survive. For physical 0x1002 and
    // length 5, the first pass writes two bytes at shift 2 and the second writes three at 0x1004,
    // keeping the fourth.
    if (shift != 0 || take != 4) word = readWord(address);
    uint8_t bytes[4];
    std::memcpy(bytes, &word, 4);
    std::memcpy(bytes + shift, source + done, take);
    std::memcpy(&word, bytes, 4);
    writeWord(address, word);
    done += take;
  }
}

void copyOut(uint32_t physical, uint8_t* destination, uint32_t length) {
  uint32_t done = 0;
  while (done < length) {
    const uint32_t address = physical + done;
    const uint32_t shift = address & 3u;
    const uint32_t take = std::min<uint32_t>(4 - shift, length - done);
    const uint32_t word = readWord(address);
    uint8_t bytes[4];
    std::memcpy(bytes, &word, 4);
    std::memcpy(destination + done, bytes + shift, take);
    done += take;
  }
}

ScheduleMemory::~ScheduleMemory() {
  for (IOBufferMemoryDescriptor* page : pages_) page->release();
  for (auto& [size, buffers] : pool_) {
    for (DataBuffer* buffer : buffers) delete buffer;
  }
}

void ScheduleMemory::setNewPageHook(std::function<void()> hook) {
  newPageHook_ = std::move(hook);
}

void ScheduleMemory::newPages() {
  if (newPageHook_) newPageHook_();
}

std::shared_ptr<DataBuffer> ScheduleMemory::takeBuffer(uint32_t bytes) {
  // Doubling from one page means 5000 bytes take an 8192-byte buffer when a page is 4096.
  uint32_t size = kPageBytes;
  while (size < bytes && size < (1u << 30)) size <<= 1;
  DataBuffer* buffer = nullptr;
  {
    std::lock_guard guard(poolLock_);
    std::vector<DataBuffer*>& free = pool_[size];
    if (!free.empty()) {
      buffer = free.back();
      free.pop_back();
    }
  }
  if (buffer == nullptr) {
    buffer = new DataBuffer(size);
    if (!buffer->valid()) {
      delete buffer;
      return nullptr;
    }
    newPages();
  }
  return std::shared_ptr<DataBuffer>(buffer, [this, size](DataBuffer* back) {
    std::lock_guard guard(poolLock_);
    pool_[size].push_back(back);
  });
}

uint32_t ScheduleMemory::allocate(uint32_t bytes) {
  std::lock_guard guard(lock_);
  std::vector<uint32_t>& blocks = free_[bytes];
  if (blocks.empty()) {
    IOBufferMemoryDescriptor* page = IOBufferMemoryDescriptor::inTaskWithPhysicalMask(
        current_task(), kIOMemoryPhysicallyContiguous, kPageBytes, 0xFFFFFFFF);
    if (page == nullptr) return 0;
    pages_.push_back(page);
    // The hook runs with lock_ held here, so it must not call allocate, free or blocksInUse, which
    // would lock it again.
    newPages();
    // With 4096-byte pages, 96-byte blocks come 42 to a page, the last at offset 3936, and the
    // final 64 bytes stay unused.
    const auto base = static_cast<uint32_t>(page->getPhysicalAddress());
    // Highest first, so that blocks are handed out in ascending order.
    for (uint32_t n = kPageBytes / bytes; n > 0; --n) blocks.push_back(base + (n - 1) * bytes);
  }
  const uint32_t block = blocks.back();
  blocks.pop_back();
  // A recycled block still holds its old words, so zeroing happens at every hand-out and not just
  // for a new page.
  for (uint32_t offset = 0; offset < bytes; offset += 4) writeWord(block + offset, 0);
  ++inUse_;
  return block;
}

void ScheduleMemory::free(uint32_t physical, uint32_t bytes) {
  if (physical == 0) return;
  std::lock_guard guard(lock_);
  // The size must be the one given to allocate, since it picks the free list.
  free_[bytes].push_back(physical);
  --inUse_;
}

size_t ScheduleMemory::blocksInUse() const {
  std::lock_guard guard(lock_);
  return inUse_;
}

DataBuffer::DataBuffer(uint32_t bytes) : bytes_(bytes) {
  if (bytes == 0) return;
  memory_ = IOBufferMemoryDescriptor::inTaskWithPhysicalMask(current_task(), kIOMemoryPhysicallyContiguous,
                                                             bytes, 0xFFFFFFFF);
  if (memory_ != nullptr) physical_ = static_cast<uint32_t>(memory_->getPhysicalAddress());
}

DataBuffer::~DataBuffer() {
  if (memory_ != nullptr) memory_->release();
}

}  // namespace ehci
