/*
 * Manages one zeroed block of host memory as simulated physical memory, with a used flag per page.
 * Buffer descriptors take a run of pages from it and give them back in free; plain descriptors
 * only record an address range that lies inside it. Translation between physical and host
 * addresses is offset arithmetic and needs no lock, since the base is fixed once the arena exists.
 * From then on the page flags are read and changed under the arena's lock.
 */
#include "platform/iokit/physical_memory.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/iokit/io_memory.h"

namespace iokit {
namespace {

constexpr uint64_t kPages = kArenaSize / kPageSize;

struct Arena {
  std::mutex lock;
  uint8_t* base = nullptr;
  std::vector<bool> used = std::vector<bool>(kPages, false);  // under lock
};

// Never freed: descriptors released while the process exits may still give pages back.
Arena& arena() {
  static Arena& instance = []() -> Arena& {
    auto* created = new Arena;
    created->base = static_cast<uint8_t*>(std::aligned_alloc(kPageSize, kArenaSize));
    std::memset(created->base, 0, kArenaSize);
    created->used[0] = true;  // physical address 0 means "none"
    return *created;
  }();
  return instance;
}

// First fit of `pages` free pages; the first page's index, or 0 when none.
uint64_t takePages(uint64_t pages) {
  Arena& a = arena();
  std::lock_guard lock(a.lock);
  uint64_t run = 0;
  for (uint64_t page = 1; page < kPages; ++page) {
    run = a.used[page] ? 0 : run + 1;
    if (run == pages) {
      // If page 1 is used and pages 2 and 3 are free, a request for 2 pages ends at page 3 with
      // first = 3 + 1 - 2 = 2.
      const uint64_t first = page + 1 - pages;
      for (uint64_t p = first; p <= page; ++p) a.used[p] = true;
      // Cleared on each take, as the pages may hold what an earlier owner left.
      std::memset(a.base + first * kPageSize, 0, pages * kPageSize);
      return first;
    }
  }
  return 0;
}

void givePages(uint64_t first, uint64_t pages) {
  Arena& a = arena();
  std::lock_guard lock(a.lock);
  for (uint64_t p = first; p < first + pages && p < kPages; ++p) a.used[p] = false;
}

}  // namespace

void* physicalToVirtual(IOPhysicalAddress physical, uint64_t length) {
  // Subtracting from the arena size instead of adding to the address keeps a huge length from
  // wrapping past the check.
  if (physical == 0 || physical >= kArenaSize || length > kArenaSize - physical) return nullptr;
  return arena().base + physical;
}

IOPhysicalAddress virtualToPhysical(const void* address) {
  const auto* byte = static_cast<const uint8_t*>(address);
  const uint8_t* base = arena().base;
  if (byte <= base || byte >= base + kArenaSize) return 0;
  return static_cast<IOPhysicalAddress>(byte - base);
}

uint64_t arenaPagesInUse() {
  Arena& a = arena();
  std::lock_guard lock(a.lock);
  uint64_t n = 0;
  for (uint64_t p = 1; p < kPages; ++p) n += a.used[p] ? 1 : 0;
  return n;
}

}  // namespace iokit

IOMemoryDescriptor* IOMemoryDescriptor::withPhysicalAddress(IOPhysicalAddress address, uint64_t length,
                                                            IODirection) {
  // Length 0 needs its own test, because physicalToVirtual accepts an empty range.
  if (length == 0 || iokit::physicalToVirtual(address, length) == nullptr) return nullptr;
  if (iokit::detail::allocationShouldFail()) return nullptr;
  return new IOMemoryDescriptor(address, length);
}

IOReturn IOMemoryDescriptor::prepare(IODirection) {
  if (iokit::detail::allocationShouldFail()) return kIOReturnNoResources;
  prepared_ = true;
  return kIOReturnSuccess;
}

IOReturn IOMemoryDescriptor::complete(IODirection) {
  // One flag, not a count: a single complete undoes any number of prepares.
  prepared_ = false;
  return kIOReturnSuccess;
}

IOMemoryMap* IOMemoryDescriptor::map(IOOptionBits) {
  if (!prepared_) return nullptr;
  void* address = iokit::physicalToVirtual(physical_, length_);
  if (address == nullptr || iokit::detail::allocationShouldFail()) return nullptr;
  return new IOMemoryMap(address, physical_, length_);
}

IOBufferMemoryDescriptor* IOBufferMemoryDescriptor::inTaskWithPhysicalMask(task_t, IOOptionBits,
                                                                           mach_vm_size_t capacity,
                                                                           uint64_t physicalMask) {
  if (capacity == 0 || capacity > iokit::kArenaSize) return nullptr;
  // The whole arena lies below 4 GB; a mask narrower than the arena cannot be met.
  if (physicalMask < iokit::kArenaSize - 1) return nullptr;
  if (iokit::detail::allocationShouldFail()) return nullptr;
  // Rounds up: 5000 bytes take (5000 + 4095) / 4096 = 2 pages. A request for the whole arena
  // passes the checks above but finds no run, since page 0 is reserved.
  const uint64_t pages = (capacity + iokit::kPageSize - 1) / iokit::kPageSize;
  const uint64_t first = iokit::takePages(pages);
  if (first == 0) return nullptr;
  auto* buffer = new IOBufferMemoryDescriptor(first * iokit::kPageSize, capacity);
  buffer->prepared_ = true;  // buffer memory is wired from the start: it maps without a prepare
  return buffer;
}

void* IOBufferMemoryDescriptor::getBytesNoCopy() const {
  return iokit::physicalToVirtual(physical_, length_);
}

void IOBufferMemoryDescriptor::free() {
  // Must round as inTaskWithPhysicalMask does, or pages would stay taken or another buffer's be
  // released.
  iokit::givePages(physical_ / iokit::kPageSize, (length_ + iokit::kPageSize - 1) / iokit::kPageSize);
  IOMemoryDescriptor::free();
}

IODeviceMemory* IODeviceMemory::withRange(IOPhysicalAddress start, uint64_t length) {
  if (iokit::detail::allocationShouldFail()) return nullptr;
  // The range is stored without a check against the arena.
  return new IODeviceMemory(start, length);
}
