#pragma once
/*
 * Threads: CreateThread (joined with WaitForSingleObject), GetExitCodeThread, GetCurrentThreadId, Sleep,
 * and the interlocked compare-exchange.
 *
 * Promises: a thread runs its routine at once; its handle is signalled when the routine has returned, so
 * a wait on it joins the thread (the code after the routine only drops the stand-in's references).
 * GetExitCodeThread gives STILL_ACTIVE until then. Thread ids are distinct and non-zero, also for
 * threads the stand-in did not start. Sleep waits on the Win32 clock (clock.h), so a manual clock
 * decides when it ends; Sleep(0) only yields. InterlockedCompareExchange is one sequentially consistent
 * atomic step and returns the value found.
 * Does not: suspend, terminate or prioritise threads, or honour stack sizes and security attributes
 * (which must be null); creation flags other than 0 give ERROR_NOT_SUPPORTED. Thread creation can be
 * made to fail (failure_injection.h). The compare-exchange is the kernel stand-in's too; the two headers
 * are not meant to meet in one file.
 */
#include "platform/win32/win32_types.h"

struct SECURITY_ATTRIBUTES;

using LPTHREAD_START_ROUTINE = DWORD (*)(void* parameter);

constexpr DWORD STILL_ACTIVE = 259;

// NULL on failure.
HANDLE CreateThread(SECURITY_ATTRIBUTES* attributes, size_t stackSize, LPTHREAD_START_ROUTINE routine,
                    void* parameter, DWORD flags, DWORD* threadId);
BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode);
DWORD GetCurrentThreadId();
void Sleep(DWORD milliseconds);

inline LONG InterlockedCompareExchange(volatile LONG* destination, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;  // on failure the builtin stored the value it found there
}
