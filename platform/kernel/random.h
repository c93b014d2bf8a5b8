#pragma once
/*
 * Random numbers from the operating system's generator (getrandom).
 *
 * Promises: RtlRandomEx returns a value in [0, MAXLONG - 1] as on the platform, but drawn from the
 * operating system, never from the seed: a seed taken from the tick count must not make the numbers
 * predictable. The seed is still updated (to the value returned), so callers written for the platform work.
 * kernel::randomFill fills any buffer. A generator that cannot be read is a bug check.
 * Does not: offer a reproducible sequence.
 */
#include <cstddef>

#include "platform/kernel/nt_types.h"

ULONG RtlRandomEx(ULONG* seed);

namespace kernel {

void randomFill(void* buffer, size_t length);

}  // namespace kernel
