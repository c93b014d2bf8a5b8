#pragma once
/*
 * Time queries of the kernel: tick count, performance counter, system time, timer resolution.
 *
 * Promises: all of them read the kernel clock (clock.h), so a manual clock moves them together.
 * Interrupt time advances by KeQueryTimeIncrement() 100-ns units per tick (15.625 ms, the platform's
 * usual increment); the performance counter counts 100-ns units at a frequency of 10 MHz; system time is
 * 100-ns units since 1601-01-01 UTC.
 * Does not: change the tick length: ExSetTimerResolution is accepted and reports the resolution asked for.
 */
#include "platform/kernel/nt_types.h"

void KeQueryTickCount(LARGE_INTEGER* tickCount);
ULONG KeQueryTimeIncrement();
LARGE_INTEGER KeQueryPerformanceCounter(LARGE_INTEGER* performanceFrequency);
void KeQuerySystemTime(LARGE_INTEGER* currentTime);
// Returns the resolution in effect in 100-ns units: the one asked for, or the tick length once released.
ULONG ExSetTimerResolution(ULONG desiredTime, BOOLEAN setResolution);
