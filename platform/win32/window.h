#pragma once
/*
 * Window handles and their message queues: PostMessageW, PeekMessageW, GetMessageW, IsWindow,
 * DestroyWindow; createWindow makes a handle (the window classes on top give it its look).
 *
 * Promises: every window has one first-in, first-out queue of its own, read by any thread. PostMessageW
 * is thread-safe, never blocks, and fails with ERROR_INVALID_WINDOW_HANDLE for a handle that was never
 * made or is destroyed, so a sender that posted a heap record knows it still owns it. GetMessageW blocks
 * (on the Win32 clock's dispatcher, clock.h) until a message comes, returns 0 for WM_QUIT and -1 for a
 * bad handle or one destroyed while it waits. DestroyWindow wakes such waiters and drops the messages
 * still queued (their records are lost, as on the platform: owners drain the queue first). Handles are
 * never reused.
 * A window may belong to a thread's queue (attachToQueue, used by the window classes on top): each
 * message posted to it also puts a token naming it into that queue, in the same step, so the thread's
 * reader learns of it in the order of all posts; the post fails once that queue is gone. A window that
 * belongs to no queue behaves as above.
 * Does not: send messages synchronously, run window procedures, filter by message range (the range
 * must be 0, 0), or read all windows of a thread (the window must be named).
 */
#include <vector>

#include "platform/win32/clock.h"
#include "platform/win32/win32_types.h"

constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_USER = 0x0400;
constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL PeekMessageW(MSG* message, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags);
// 0 for WM_QUIT, -1 on error, else TRUE.
BOOL GetMessageW(MSG* message, HWND window, UINT filterMin, UINT filterMax);
BOOL IsWindow(HWND window);
BOOL DestroyWindow(HWND window);

namespace win32 {

// A new window handle with an empty queue.
HWND createWindow();

// From now on every message posted to `window` is announced in `queue` by a token message
// {queue, token, 0, window}. FALSE (ERROR_INVALID_WINDOW_HANDLE) when either is gone.
BOOL attachToQueue(HWND window, HWND queue, UINT token);

// Blocks until a message waits in the window's queue (TRUE, left there), or until the Win32 clock
// reaches `deadline` (a tick count; kNoDeadline for none: FALSE, WAIT_TIMEOUT) or the window is gone
// (FALSE, ERROR_INVALID_WINDOW_HANDLE). Lets a reader wait for messages and a due time
// at once.
BOOL waitForMessage(HWND window, ULONGLONG deadline);

// Destroys the window and hands back the messages still queued for it, in one step, so that no post
// lands between the two and is lost. Empty (ERROR_INVALID_WINDOW_HANDLE) for a bad handle.
std::vector<MSG> destroyWindowTakingMessages(HWND window);

}  // namespace win32
