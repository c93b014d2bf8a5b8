#pragma once
/*
 * Kernel pool: tagged allocations with accounting and failure injection for error-path tests.
 *
 * Promises:
 * - ExAllocatePoolWithTag returns memory aligned to 16 bytes, or null when the allocation fails (really,
 *   or because a test told it to). Paged pool at DISPATCH_LEVEL or above, freeing with another tag than
 *   the block's, and freeing something that is not a live pool block are bug checks.
 * - `new (NonPagedPool, tag) T(...)` and the array form take their memory from the pool and yield null
 *   without running a constructor when the allocation fails. Plain `delete` cannot find pool memory, so a
 *   class created this way derives from kernel::PoolObject (its delete goes back to the pool); other
 *   types are given back with kernel::poolDelete, or with ExFreePool when nothing needs destroying.
 * - Accounting: bytes and blocks live per tag, since start or since the last poolResetAccounting();
 *   poolLeakReport() names every tag with live blocks.
 * - Failure injection, process-wide, until poolClearFailures(): fail the next N allocations, fail every
 *   allocation of a tag, or let N more succeed and fail all after them.
 * Does not: limit the pool's size, distinguish executable from non-executable pool, or check writes past
 * a block (AddressSanitizer does that).
 */
#include <cstddef>
#include <string>

#include "platform/kernel/nt_types.h"

enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolNx = 512 };

PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag);
void ExFreePoolWithTag(PVOID block, ULONG tag);
void ExFreePool(PVOID block);

[[nodiscard]] void* operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept;
[[nodiscard]] void* operator new[](size_t size, POOL_TYPE poolType, ULONG tag) noexcept;
// Called only when a constructor throws after a pool new.
void operator delete(void* block, POOL_TYPE poolType, ULONG tag) noexcept;
void operator delete[](void* block, POOL_TYPE poolType, ULONG tag) noexcept;

namespace kernel {

// A tag from its four characters as they appear in memory: poolTag("TBus").
constexpr ULONG poolTag(const char (&text)[5]) {
  return static_cast<ULONG>(static_cast<UCHAR>(text[0])) |
         static_cast<ULONG>(static_cast<UCHAR>(text[1])) << 8 |
         static_cast<ULONG>(static_cast<UCHAR>(text[2])) << 16 |
         static_cast<ULONG>(static_cast<UCHAR>(text[3])) << 24;
}

// Base of classes created with `new (pool, tag) T(...)`: their `delete` gives the memory back to the pool.
struct PoolObject {
  static void* operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept;
  static void* operator new[](size_t size, POOL_TYPE poolType, ULONG tag) noexcept;
  static void operator delete(void* block) noexcept;
  static void operator delete[](void* block) noexcept;
  static void operator delete(void* block, POOL_TYPE poolType, ULONG tag) noexcept;
  static void operator delete[](void* block, POOL_TYPE poolType, ULONG tag) noexcept;
};

// Destroys and frees one object made by the global pool `new`.
template <typename T>
void poolDelete(T* object) {
  if (object == nullptr) return;
  object->~T();
  ExFreePool(object);
}

struct PoolUsage {
  SIZE_T bytes = 0;
  SIZE_T blocks = 0;
  bool operator==(const PoolUsage&) const = default;
};

PoolUsage poolUsage();           // all tags
PoolUsage poolUsage(ULONG tag);  // one tag
// One line per tag with live blocks ("pool leak: tag 'TBus' 2 blocks 96 bytes"); empty when none.
std::string poolLeakReport();
// Forgets the blocks live now: from here on only newer blocks are counted.
void poolResetAccounting();

void poolFailNext(ULONG count);
void poolFailTag(ULONG tag);
void poolFailAfter(ULONG successes);
void poolClearFailures();

}  // namespace kernel
