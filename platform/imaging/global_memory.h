#pragma once
/*
 * The global-memory handle table: GlobalAlloc, GlobalLock, GlobalUnlock, GlobalFree, GlobalSize, as the
 * imaging code and its sources hand pictures over in memory handles.
 *
 * Promises:
 * - Every block is moveable: a handle is never the address of its bytes, so the only way in is
 *   GlobalLock, which gives the same address for the block's whole life and counts the locks.
 *   GMEM_ZEROINIT zeroes the bytes; without it they are still zeroed (no stale bytes ever leak).
 * - GlobalUnlock returns TRUE while locks remain; FALSE with ERROR_SUCCESS when the last lock goes,
 *   FALSE with ERROR_NOT_LOCKED for a block that was not locked.
 * - GlobalFree returns nullptr on success and the handle (ERROR_INVALID_HANDLE) for a bad or freed
 *   handle. It frees a locked block too, as the platform does: addresses from GlobalLock die with it.
 * - GlobalSize gives the size asked for, 0 (ERROR_INVALID_HANDLE) for a bad handle.
 * - Handles are never reused; every call is thread-safe. GlobalAlloc of 0 bytes or above
 *   kGlobalAllocLimit fails with ERROR_NOT_ENOUGH_MEMORY, and failNextGlobalAlloc makes the next
 *   calls fail the same way, for error-path tests.
 * Does not: reallocate (GlobalReAlloc), discard, or share blocks between processes.
 */
#include <cstddef>

#include "platform/win32/win32_types.h"

using HGLOBAL = HANDLE;

constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;

constexpr DWORD ERROR_NOT_LOCKED = 158;

// Large enough for any scanned page, small enough that a bogus size from a source fails cleanly.
constexpr size_t kGlobalAllocLimit = size_t{1} << 30;

HGLOBAL GlobalAlloc(UINT flags, size_t bytes);
void* GlobalLock(HGLOBAL memory);
BOOL GlobalUnlock(HGLOBAL memory);
HGLOBAL GlobalFree(HGLOBAL memory);
size_t GlobalSize(HGLOBAL memory);

namespace imaging {

// The next `count` GlobalAlloc calls fail (any thread's).
void failNextGlobalAlloc(unsigned count = 1);
// Blocks allocated and not yet freed, so a test sees a leaked handle.
size_t liveGlobalBlocks();

}  // namespace imaging
