#pragma once
/*
 * Physical memory: one simulated arena that the kernel extension and the EHCI host-driver stand-in share,
 * and the memory descriptors through which both reach it.
 *
 * Promises:
 * - A physical address is an offset into the arena; the arena lies below 4 GB, and offset 0 is never
 *   handed out (so 0 keeps its meaning of "none"). An address range that does not lie wholly inside the
 *   arena is refused wherever it is given (physicalToVirtual, withPhysicalAddress, map).
 * - IOBufferMemoryDescriptor::inTaskWithPhysicalMask gives page-aligned, zeroed, physically contiguous
 *   memory inside the arena (so below any 32-bit mask); release gives it back. It fails (null) when the
 *   arena is full or allocations are told to fail (io_memory.h).
 * - IOMemoryDescriptor::withPhysicalAddress -> prepare -> map -> getVirtualAddress: each step can be told
 *   to fail through the same switch, and then answers null or an error.
 * - ioRead32/ioWrite32 (and the 8- and 16-bit forms built on them) are the only way either side touches
 *   shared registers and schedules: 32-bit relaxed atomics on aligned words, so a poller and a driver
 *   racing on one word are defined behaviour (ThreadSanitizer agrees).
 * - IODeviceMemory::withRange records a physical range (it maps nothing).
 * Does not: model caches, DMA direction, or memory beyond the arena (16 MiB).
 */
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/iokit/io_service.h"

using IOPhysicalAddress = uint64_t;
using IOVirtualAddress = uintptr_t;
using mach_vm_size_t = uint64_t;
using IODirection = uint32_t;

constexpr IODirection kIODirectionNone = 0;
constexpr IODirection kIODirectionIn = 1;
constexpr IODirection kIODirectionOut = 2;
constexpr IODirection kIODirectionInOut = 3;
constexpr IOOptionBits kIOMemoryPhysicallyContiguous = 0x00000010;
constexpr IOOptionBits kIOMapInhibitCache = 0x00000100;

namespace iokit {

constexpr uint64_t kArenaSize = 16 * 1024 * 1024;
constexpr uint64_t kPageSize = 4096;

// The host address of [physical, physical + length), or null when the range leaves the arena.
void* physicalToVirtual(IOPhysicalAddress physical, uint64_t length);
// The physical address of a host pointer inside the arena, or 0.
IOPhysicalAddress virtualToPhysical(const void* address);
// Pages of the arena in use (tests check that descriptors give their memory back).
uint64_t arenaPagesInUse();

inline uint32_t ioRead32(const void* address) {
  return std::atomic_ref<uint32_t>(*static_cast<uint32_t*>(const_cast<void*>(address)))
      .load(std::memory_order_relaxed);
}
inline void ioWrite32(void* address, uint32_t value) {
  std::atomic_ref<uint32_t>(*static_cast<uint32_t*>(address)).store(value, std::memory_order_relaxed);
}
// Replaces the word only while it still holds `expected` (a write of the other side in between wins).
inline bool ioCompareExchange32(void* address, uint32_t expected, uint32_t desired) {
  return std::atomic_ref<uint32_t>(*static_cast<uint32_t*>(address))
      .compare_exchange_strong(expected, desired, std::memory_order_relaxed);
}
inline uint32_t ioOr32(void* address, uint32_t bits) {
  return std::atomic_ref<uint32_t>(*static_cast<uint32_t*>(address))
      .fetch_or(bits, std::memory_order_relaxed);
}
inline uint32_t ioAnd32(void* address, uint32_t bits) {
  return std::atomic_ref<uint32_t>(*static_cast<uint32_t*>(address))
      .fetch_and(bits, std::memory_order_relaxed);
}
// Register block helpers by byte offset from a 4-byte aligned base.
inline uint32_t ioRead32At(const void* base, uint32_t offset) {
  return ioRead32(static_cast<const uint8_t*>(base) + (offset & ~3u));
}
inline void ioWrite32At(void* base, uint32_t offset, uint32_t value) {
  ioWrite32(static_cast<uint8_t*>(base) + (offset & ~3u), value);
}
inline uint8_t ioRead8At(const void* base, uint32_t offset) {
  return static_cast<uint8_t>(ioRead32At(base, offset) >> ((offset & 3u) * 8));
}
inline uint16_t ioRead16At(const void* base, uint32_t offset) {
  return static_cast<uint16_t>(ioRead32At(base, offset) >> ((offset & 2u) * 8));
}

}  // namespace iokit

class IOMemoryMap : public OSObject {
 public:
  IOVirtualAddress getVirtualAddress() const { return reinterpret_cast<IOVirtualAddress>(address_); }
  IOPhysicalAddress getPhysicalAddress() const { return physical_; }
  uint64_t getLength() const { return length_; }

 private:
  friend class IOMemoryDescriptor;
  IOMemoryMap(void* address, IOPhysicalAddress physical, uint64_t length)
      : address_(address), physical_(physical), length_(length) {}
  void* address_;
  IOPhysicalAddress physical_;
  uint64_t length_;
};

class IOMemoryDescriptor : public OSObject {
 public:
  static IOMemoryDescriptor* withPhysicalAddress(IOPhysicalAddress address, uint64_t length,
                                                 IODirection direction);
  virtual IOReturn prepare(IODirection direction = kIODirectionNone);
  virtual IOReturn complete(IODirection direction = kIODirectionNone);
  // Null when the descriptor was not prepared, or when mapping is told to fail.
  IOMemoryMap* map(IOOptionBits options = 0);
  IOPhysicalAddress getPhysicalAddress() const { return physical_; }
  uint64_t getLength() const { return length_; }

 protected:
  IOMemoryDescriptor(IOPhysicalAddress physical, uint64_t length) : physical_(physical), length_(length) {}
  IOPhysicalAddress physical_;
  uint64_t length_;
  bool prepared_ = false;
};

class IOBufferMemoryDescriptor : public IOMemoryDescriptor {
 public:
  // Memory of the arena below physicalMask (contiguous whatever the options say).
  static IOBufferMemoryDescriptor* inTaskWithPhysicalMask(task_t task, IOOptionBits options,
                                                          mach_vm_size_t capacity, uint64_t physicalMask);
  void* getBytesNoCopy() const;

 protected:
  void free() override;

 private:
  using IOMemoryDescriptor::IOMemoryDescriptor;
};

class IODeviceMemory : public OSObject {
 public:
  static IODeviceMemory* withRange(IOPhysicalAddress start, uint64_t length);
  IOPhysicalAddress getPhysicalAddress() const { return start_; }
  uint64_t getLength() const { return length_; }

 private:
  IODeviceMemory(IOPhysicalAddress start, uint64_t length) : start_(start), length_(length) {}
  IOPhysicalAddress start_;
  uint64_t length_;
};
