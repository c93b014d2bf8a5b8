#pragma once
/*
 * Mach semaphores: counting, FIFO.
 *
 * Promises:
 * - semaphore_signal hands the count to the longest waiter (FIFO), or keeps it when nobody waits.
 *   semaphore_signal_all wakes every waiter and leaves the count at 0.
 * - semaphore_timedwait waits at most the given interval of the kernel clock (clock.h) and answers
 *   KERN_OPERATION_TIMED_OUT when it passes.
 * - semaphore_destroy fails every waiter with KERN_TERMINATED; the object stays valid until the last
 *   of them has returned, so a destroy never frees memory a waiter still uses.
 * - semaphore_create fails with KERN_RESOURCE_SHORTAGE when allocations are told to fail (io_memory.h).
 * Does not: support the LIFO policy (it is treated as FIFO), or waits on a semaphore after its destroy
 * has returned (a use after free on the platform; here the call fails with KERN_INVALID_ARGUMENT only
 * while a waiter keeps the object alive).
 */
#include <cstddef>

#include "platform/iokit/iokit_types.h"

struct semaphore;
using semaphore_t = semaphore*;

constexpr int SYNC_POLICY_FIFO = 0;
constexpr int SYNC_POLICY_LIFO = 2;

struct mach_timespec_t {
  unsigned int tv_sec;
  int tv_nsec;
};

kern_return_t semaphore_create(task_t task, semaphore_t* semaphore, int policy, int value);
kern_return_t semaphore_destroy(task_t task, semaphore_t semaphore);
kern_return_t semaphore_signal(semaphore_t semaphore);
kern_return_t semaphore_signal_all(semaphore_t semaphore);
kern_return_t semaphore_wait(semaphore_t semaphore);
kern_return_t semaphore_timedwait(semaphore_t semaphore, mach_timespec_t waitTime);

namespace iokit {

// Not a platform call: how many threads wait on the semaphore now. A thread counted here has begun its
// wait on the clock installed then, so its owner can let it settle before a test swaps the clock.
size_t semaphoreWaiters(semaphore_t semaphore);

}  // namespace iokit
