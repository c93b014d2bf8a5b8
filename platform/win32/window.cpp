#include "platform/win32/window.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <vector>

#include "platform/win32/clock.h"
#include "platform/win32/waitable_object.h"
#include "platform/win32/win32_error.h"

namespace win32 {
namespace {

struct Window {
  std::deque<MSG> queue;
  std::vector<detail::ParkedThread*> waiters;
  HWND owner = nullptr;  // the thread queue told of each post, if any
  UINT token = 0;
};

// Every live window, under the dispatcher lock; never destroyed, as threads may post during exit.
struct Windows {
  std::unordered_map<uintptr_t, Window> live;
  uintptr_t last = 0;
};

Windows& windows() {
  static Windows& w = *new Windows;
  return w;
}

Window* find(HWND window) {
  auto it = windows().live.find(reinterpret_cast<uintptr_t>(window));
  return it == windows().live.end() ? nullptr : &it->second;
}

BOOL failBadWindow() {
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return FALSE;
}

// Under the dispatcher lock.
void push(Window& target, const MSG& message) {
  target.queue.push_back(message);
  if (!target.waiters.empty()) detail::unpark(*target.waiters.front());
}

}  // namespace

HWND createWindow() {
  std::lock_guard lock(detail::dispatcherLock());
  Windows& w = windows();
  w.last += 0x10;  // distinct from the kernel object handles' multiples of four, for readability
  w.live.emplace(w.last, Window{});
  return reinterpret_cast<HWND>(w.last);
}

BOOL attachToQueue(HWND window, HWND queue, UINT token) {
  std::lock_guard lock(detail::dispatcherLock());
  Window* target = find(window);
  if (target == nullptr || find(queue) == nullptr || window == queue) return failBadWindow();
  target->owner = queue;
  target->token = token;
  return TRUE;
}

std::vector<MSG> destroyWindowTakingMessages(HWND window) {
  std::lock_guard lock(detail::dispatcherLock());
  auto& live = windows().live;
  auto it = live.find(reinterpret_cast<uintptr_t>(window));
  if (it == live.end()) {
    failBadWindow();
    return {};
  }
  std::vector<MSG> left(it->second.queue.begin(), it->second.queue.end());
  for (detail::ParkedThread* waiter : it->second.waiters) detail::unpark(*waiter);
  live.erase(it);
  return left;
}

}  // namespace win32

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  std::lock_guard lock(win32::detail::dispatcherLock());
  win32::Window* target = win32::find(window);
  if (target == nullptr) return win32::failBadWindow();
  if (target->owner != nullptr) {
    // The token goes in the same step as the message, so the queue's reader always finds it.
    win32::Window* owner = win32::find(target->owner);
    if (owner == nullptr) return win32::failBadWindow();
    win32::push(*owner, MSG{target->owner, target->token, 0, reinterpret_cast<LPARAM>(window)});
  }
  win32::push(*target, MSG{window, message, wParam, lParam});
  return TRUE;
}

BOOL PeekMessageW(MSG* message, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags) {
  if (message == nullptr || filterMin != 0 || filterMax != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard lock(win32::detail::dispatcherLock());
  win32::Window* source = win32::find(window);
  if (source == nullptr) return win32::failBadWindow();
  if (source->queue.empty()) return FALSE;
  *message = source->queue.front();
  if (removeFlags & PM_REMOVE) source->queue.pop_front();
  return TRUE;
}

namespace win32 {
namespace {

// Blocks until the window has a message (returns it), the deadline passes or the window is gone
// (nullptr, with WAIT_TIMEOUT or ERROR_INVALID_WINDOW_HANDLE as the last error).
Window* waitLocked(std::unique_lock<std::mutex>& lock, HWND window, ULONGLONG deadline) {
  detail::ParkedThread self;
  self.deadline = deadline;
  for (;;) {
    // Looked up again after every wake: the window may be gone.
    Window* source = find(window);
    if (source == nullptr) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    if (!source->queue.empty()) return source;
    if (deadline != kNoDeadline && clock().tickCount() >= deadline) {
      SetLastError(WAIT_TIMEOUT);
      return nullptr;
    }
    source->waiters.push_back(&self);
    detail::park(lock, self);
    if (Window* again = find(window))
      again->waiters.erase(std::find(again->waiters.begin(), again->waiters.end(), &self));
  }
}

}  // namespace

BOOL waitForMessage(HWND window, ULONGLONG deadline) {
  std::unique_lock lock(detail::dispatcherLock());
  Window* source = waitLocked(lock, window, deadline);
  // Another reader of the window may be woken too: pass the wake on.
  if (source != nullptr && !source->waiters.empty()) detail::unpark(*source->waiters.front());
  return source != nullptr ? TRUE : FALSE;
}

}  // namespace win32

BOOL GetMessageW(MSG* message, HWND window, UINT filterMin, UINT filterMax) {
  if (message == nullptr || filterMin != 0 || filterMax != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  std::unique_lock lock(win32::detail::dispatcherLock());
  win32::Window* source = win32::waitLocked(lock, window, win32::kNoDeadline);
  if (source == nullptr) return -1;
  *message = source->queue.front();
  source->queue.pop_front();
  if (!source->queue.empty() && !source->waiters.empty()) win32::detail::unpark(*source->waiters.front());
  return message->message == WM_QUIT ? 0 : TRUE;
}

BOOL IsWindow(HWND window) {
  std::lock_guard lock(win32::detail::dispatcherLock());
  return win32::find(window) != nullptr ? TRUE : FALSE;
}

BOOL DestroyWindow(HWND window) {
  std::lock_guard lock(win32::detail::dispatcherLock());
  auto& live = win32::windows().live;
  auto it = live.find(reinterpret_cast<uintptr_t>(window));
  if (it == live.end()) return win32::failBadWindow();
  for (win32::detail::ParkedThread* waiter : it->second.waiters) win32::detail::unpark(*waiter);
  live.erase(it);
  return TRUE;
}
