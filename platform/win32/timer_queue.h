#pragma once
/*
 * Timer queues: CreateTimerQueue, one-shot CreateTimerQueueTimer, DeleteTimerQueue.
 *
 * Promises: each queue has one thread of its own that runs its callbacks, one at a time, in order of due
 * time (then of creation), with the timer-fired flag TRUE. Due times run on the Win32 clock (clock.h), so
 * a manual clock decides when callbacks run. DeleteTimerQueue drops every timer not yet started, waits
 * until a callback that is running has returned, and only then returns; the queue's handle is then
 * gone. Calling it from a callback of the same queue would wait for itself and fails with
 * ERROR_INVALID_PARAMETER. The timer handle names its timer and needs no closing: the queue owns it.
 * Creation can be made to fail (failure_injection.h).
 * Does not: repeat timers (a period other than 0 gives ERROR_NOT_SUPPORTED), change or delete single
 * timers, use the flags (WT_EXECUTEDEFAULT and the rest all run on the queue's thread), or give a default
 * queue for a null handle. A queue is released by DeleteTimerQueue only (CloseHandle refuses it).
 */
#include "platform/win32/win32_types.h"

using WAITORTIMERCALLBACK = void (*)(void* parameter, BOOLEAN timerOrWaitFired);

constexpr ULONG WT_EXECUTEDEFAULT = 0x00000000;
constexpr ULONG WT_EXECUTEONLYONCE = 0x00000008;

// NULL on failure.
HANDLE CreateTimerQueue();
BOOL CreateTimerQueueTimer(HANDLE* newTimer, HANDLE timerQueue, WAITORTIMERCALLBACK callback, void* parameter,
                           DWORD dueTime, DWORD period, ULONG flags);
BOOL DeleteTimerQueue(HANDLE timerQueue);
