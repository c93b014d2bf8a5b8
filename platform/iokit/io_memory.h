#pragma once
/*
 * Kernel memory, the random source, the running kernel's version and the boot arguments.
 *
 * Promises:
 * - IOMalloc returns zero-filled memory, or null when allocations are told to fail
 *   (ScopedAllocationFailure); IOFree takes what IOMalloc gave, null included. The same failure switch
 *   covers IOLockAlloc, IOSimpleLockAlloc and semaphore_create, so every allocation path of the system
 *   can be tested.
 * - read_random fills a buffer from the operating system's random source, or from a source a test
 *   installs.
 * - version_major is the running kernel's major version (20 unless a test or the host sets it).
 * - PE_parse_boot_argn finds "name=value" (or a bare "name", value 1) in the boot arguments a test or
 *   the host set, and stores the value as a 32-bit integer (max size 4) or as text (zero-terminated,
 *   cut to the size).
 * Does not: track leaks (AddressSanitizer does), or let the boot arguments change while they are read.
 */
#include <cstddef>
#include <functional>
#include <string>

#include "platform/iokit/iokit_types.h"

void* IOMalloc(size_t size);
void IOFree(void* address, size_t size);
void read_random(void* buffer, unsigned int size);
bool PE_parse_boot_argn(const char* name, void* value, int maxSize);

extern int version_major;

namespace iokit {

// While it lives, the allocations after the first `succeed` fail, `fail` of them (0: all).
class ScopedAllocationFailure {
 public:
  explicit ScopedAllocationFailure(int succeed, int fail = 0);
  ~ScopedAllocationFailure();
  ScopedAllocationFailure(const ScopedAllocationFailure&) = delete;
  ScopedAllocationFailure& operator=(const ScopedAllocationFailure&) = delete;
};

void setBootArgs(std::string arguments);
// A test's random source (null: the operating system's).
void setRandomSource(std::function<void(void*, size_t)> source);

namespace detail {
bool allocationShouldFail();
}

}  // namespace iokit
