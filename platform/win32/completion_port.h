#pragma once
/*
 * I/O completion ports not bound to any file: CreateIoCompletionPort(INVALID_HANDLE_VALUE, NULL, ...),
 * PostQueuedCompletionStatus, GetQueuedCompletionStatus; closed with CloseHandle.
 *
 * Promises: posting is thread-safe and never blocks; packets (byte count, key, OVERLAPPED pointer) come
 * out in the order they were posted (first in, first out), each to exactly one waiter. A wait runs on the
 * Win32 clock; when it runs out the call fails with WAIT_TIMEOUT and a null OVERLAPPED. Closing the port
 * wakes every waiter, which fails with ERROR_ABANDONED_WAIT_0 and a null OVERLAPPED; packets still
 * queued are dropped (their owners never get them back), and later posts fail with
 * ERROR_INVALID_HANDLE. Creation can be made to fail (failure_injection.h).
 * Does not: bind files to a port, add to an existing port, or limit concurrency (the value is kept and
 * ignored: one thread or many may wait).
 */
#include "platform/win32/overlapped.h"
#include "platform/win32/win32_types.h"

// NULL on failure.
HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existingPort, ULONG_PTR key, DWORD concurrency);
BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key, OVERLAPPED* overlapped);
BOOL GetQueuedCompletionStatus(HANDLE port, DWORD* bytes, ULONG_PTR* key, OVERLAPPED** overlapped,
                               DWORD milliseconds);
