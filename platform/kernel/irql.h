#pragma once
/*
 * Interrupt request level of the calling thread.
 *
 * Promises: every thread starts at PASSIVE_LEVEL; the level is per thread. Raising to a lower level or
 * lowering to a higher one is a bug check, as on the platform.
 * Does not: mask anything. The level only records what the caller may do: spin locks raise it, and the
 * dispatcher and the pool refuse blocking waits and paged memory above the levels that allow them.
 */
#include "platform/kernel/nt_types.h"

KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql);
void KeLowerIrql(KIRQL newIrql);
