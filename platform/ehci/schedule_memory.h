#pragma once
/*
 * The host driver's memory for schedules and data: 64- and 96-byte descriptor blocks carved out of whole
 * arena pages, and contiguous data buffers.
 *
 * Promises:
 * - A block is zeroed, 32-byte aligned and never crosses a 4 KiB page (the controller maps a descriptor
 *   within its page); a freed block is reused for the same size only. allocate answers 0 when no page can
 *   be had (the arena is full, or allocations are told to fail).
 * - Words of descriptors and data in the arena are read and written only through 32-bit relaxed atomics,
 *   as the controller does: copyIn/copyOut move data word by word, and a partial last word is merged
 *   with what the word held.
 * - Data buffers come from a pool by size class (a power of two of pages) and go back to it when their
 *   last reference goes. New arena pages (for blocks or buffers) are announced to the new-page hook
 *   before they are handed out: the arena zeroes a page with plain writes, so the driver lets the
 *   controller pass an order point before it can see the page.
 * - The pages go back to the arena when the ScheduleMemory goes; a DataBuffer made on its own gives its
 *   memory back when it goes.
 * Does not: return pages to the arena while it lives, or check that a freed block was its own.
 */
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/iokit/io_memory.h"
#include "platform/iokit/physical_memory.h"

namespace ehci {

// One 32-bit word of the arena at a physical address (4-byte aligned).
uint32_t readWord(uint32_t physical);
void writeWord(uint32_t physical, uint32_t value);
// An order point between what this thread wrote into the arena (the arena's own zeroing of new pages
// included) and the controller's next pass: the emulated controller's poller passes the kernel's
// dispatcher lock between passes, and this passes it too. Called before new descriptors are made
// reachable or active, as a driver's barrier before the controller may fetch them.
void publishToController();
// Data between the arena and host memory, word by word.
void copyIn(uint32_t physical, const uint8_t* source, uint32_t length);
void copyOut(uint32_t physical, uint8_t* destination, uint32_t length);

class DataBuffer;

class ScheduleMemory {
 public:
  ScheduleMemory() = default;
  ~ScheduleMemory();
  ScheduleMemory(const ScheduleMemory&) = delete;
  ScheduleMemory& operator=(const ScheduleMemory&) = delete;

  // A zeroed block of 64 or 96 bytes, or 0.
  uint32_t allocate(uint32_t bytes);
  void free(uint32_t physical, uint32_t bytes);
  // Blocks handed out and not freed (tests look for leaks).
  size_t blocksInUse() const;
  // A buffer of at least `bytes` from the pool, or null.
  std::shared_ptr<DataBuffer> takeBuffer(uint32_t bytes);
  void setNewPageHook(std::function<void()> hook);

 private:
  void newPages();

  std::function<void()> newPageHook_;
  std::mutex poolLock_;
  std::map<uint32_t, std::vector<DataBuffer*>> pool_;  // by size class
  mutable std::mutex lock_;
  std::vector<IOBufferMemoryDescriptor*> pages_;
  std::map<uint32_t, std::vector<uint32_t>> free_;  // by block size
  size_t inUse_ = 0;
};

// Physically contiguous, page-aligned memory for one transfer's data.
class DataBuffer {
 public:
  explicit DataBuffer(uint32_t bytes);
  ~DataBuffer();
  DataBuffer(const DataBuffer&) = delete;
  DataBuffer& operator=(const DataBuffer&) = delete;

  bool valid() const { return memory_ != nullptr; }
  uint32_t physical() const { return physical_; }
  uint32_t size() const { return bytes_; }

 private:
  IOBufferMemoryDescriptor* memory_ = nullptr;
  uint32_t physical_ = 0;
  uint32_t bytes_ = 0;
};

}  // namespace ehci
