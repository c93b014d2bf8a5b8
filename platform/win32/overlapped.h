#pragma once
/*
 * OVERLAPPED: the record of one asynchronous request on a file or device handle.
 *
 * Promises: while a request runs, Internal holds STATUS_PENDING (0x103); at completion InternalHigh
 * receives the byte count, then Internal the completion status (its 32 bits, zero-extended), then the
 * event named by hEvent (if any) is set. Internal is written atomically, so GetOverlappedResult may look
 * at it from any thread. Offset and OffsetHigh are carried for callers that set them; devices ignore them.
 * Does not: hold the union of offsets and a pointer that the platform overlays.
 */
#include "platform/win32/win32_types.h"

struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};
