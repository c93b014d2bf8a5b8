/*
 * Gives each user-interface thread a message queue, timers and a list of windows to paint, which
 * PumpMessage serves in that order before it waits. A post leaves the message in the window's own
 * queue and a token in its thread's queue; dispatchToken follows the token to the message and
 * calls WindowProc, which looks up a handler. Handles resolve through a registry shared by all
 * threads, whose lock is released before a handler runs. A thread needs its CWinThread before it
 * creates windows, and SendMessage, SetTimer and Invalidate work only on the calling thread's own
 * windows.
 */
#include "platform/mfc/wnd.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/win32/win32_error.h"

namespace {

// Tells the thread's queue that a message waits in the named window's own queue (lParam).
constexpr UINT kQueuedForWindow = WM_USER + 0x7F00;

struct Registered {
  CWnd* wnd;
  const CWinThread* thread;  // compared, never followed: the thread object may be gone
  uint64_t made;             // creation order
};

// Every live window of every thread. A post puts the window's message and the thread's token in one
// step (win32::attachToQueue), so the two queues keep one order whoever posts.
struct Registry {
  std::mutex lock;
  std::unordered_map<HWND, Registered> live;
  uint64_t made = 0;
};

// Allocated once and never deleted, so a window destroyed during static destruction can still take
// the lock.
Registry& registry() {
  static Registry& r = *new Registry;
  return r;
}

thread_local CWinThread* t_thread = nullptr;
thread_local CWnd* t_focus = nullptr;

// The lock ends on return, so the pointer is dependable only on the window's own thread, the one
// that destroys it.
CWnd* liveWindow(HWND handle) {
  std::lock_guard lock(registry().lock);
  auto it = registry().live.find(handle);
  return it == registry().live.end() ? nullptr : it->second.wnd;
}

// A window counts as within itself.
bool within(const CWnd* wnd, const CWnd* ancestor) {
  for (; wnd != nullptr; wnd = wnd->GetParent())
    if (wnd == ancestor) return true;
  return false;
}

// Tells the desktop's thread that tasks wait for it.
constexpr UINT kDesktopTasks = WM_USER + 0x7F01;

// task points at the caller's function, which lasts because the caller blocks until done. done
// without ran means the task was given back.
struct DesktopTask {
  const std::function<void()>* task;
  bool done = false;  // under the desktop's lock
  bool ran = false;
};

struct Desktop {
  std::mutex lock;
  std::condition_variable finished;
  const CWinThread* thread = nullptr;
  HWND queue = nullptr;
  std::vector<std::shared_ptr<DesktopTask>> pending;
};

Desktop& desktop() {
  static Desktop& d = *new Desktop;
  return d;
}

// On the desktop's thread: runs what waits; each caller is told once its task ran.
void runDesktopTasks() {
  // Swapped out so that tasks run without the lock. A task queued meanwhile brings its own
  // kDesktopTasks message.
  std::vector<std::shared_ptr<DesktopTask>> tasks;
  {
    std::lock_guard lock(desktop().lock);
    tasks.swap(desktop().pending);
  }
  for (const auto& task : tasks) {
    (*task->task)();
    std::lock_guard lock(desktop().lock);
    // Set under the lock, so a caller cannot test done, miss the notification and then sleep.
    task->done = true;
    task->ran = true;
    desktop().finished.notify_all();
  }
}

}  // namespace

// Must be constructed on the thread it will serve, as it becomes that thread's current object.
CWinThread::CWinThread() : queue_(win32::createWindow()) {
  t_thread = this;
  std::lock_guard lock(desktop().lock);
  // The first CWinThread takes the desktop's place; once it is destroyed, the next one constructed
  // takes over.
  if (desktop().thread == nullptr) {
    desktop().thread = this;
    desktop().queue = queue_;
  }
}

CWinThread::~CWinThread() {
  {
    // Tasks the desktop's thread will not run any more are given back to their callers.
    std::lock_guard lock(desktop().lock);
    if (desktop().thread == this) {
      // ran stays false, so RunOnDesktopThread returns false to these callers.
      for (const auto& task : desktop().pending) task->done = true;
      desktop().pending.clear();
      desktop().thread = nullptr;
      desktop().queue = nullptr;
      desktop().finished.notify_all();
    }
  }
  ::DestroyWindow(queue_);
  if (t_thread == this) t_thread = nullptr;
}

// A caller whose thread has a CWinThread runs the task at once, right there. Other threads block
// until the desktop's thread has run it or is gone; false means it did not run.
bool RunOnDesktopThread(const std::function<void()>& task) {
  if (t_thread != nullptr) {
    task();
    return true;
  }
  auto waiting = std::make_shared<DesktopTask>();
  waiting->task = &task;
  // Held from the null test until the wait, so the desktop's thread cannot end between the test
  // and the push and leave this task unanswered.
  std::unique_lock lock(desktop().lock);
  if (desktop().thread == nullptr) return false;
  desktop().pending.push_back(waiting);
  if (!PostMessageW(desktop().queue, kDesktopTasks, 0, 0)) {
    std::erase(desktop().pending, waiting);
    return false;
  }
  // All callers share one condition variable, so each wakes for the others' tasks too and tests
  // its own flag.
  desktop().finished.wait(lock, [&] { return waiting->done; });
  return waiting->ran;
}

CWinThread* AfxGetThread() {
  return t_thread;
}

namespace {
// Keys down as of the keyboard messages this thread dispatched.
thread_local std::array<bool, 256> t_keysDown{};
}  // namespace

// FALSE comes only from WM_QUIT. A token whose window is gone still returns TRUE, so the pump goes
// on.
BOOL CWinThread::dispatchToken(const MSG& token) {
  if (token.message == WM_QUIT) {
    quit_ = TRUE;
    exitCode_ = static_cast<int>(token.wParam);
    return FALSE;
  }
  if (token.message == kDesktopTasks) {
    runDesktopTasks();
    return TRUE;
  }
  HWND target = reinterpret_cast<HWND>(token.lParam);
  MSG message{};
  CWnd* wnd = nullptr;
  {
    std::lock_guard lock(registry().lock);
    auto it = registry().live.find(target);
    if (it == registry().live.end()) return TRUE;
    // Taken under the registry's lock, so finding the window and removing its message are one
    // step. A token that finds no message is passed over.
    if (!PeekMessageW(&message, target, 0, 0, PM_REMOVE)) return TRUE;
    wnd = it->second.wnd;
  }
  if (message.message == WM_KEYDOWN || message.message == WM_KEYUP) {
    // Recorded before any handler runs, so GetKeyState inside one already reflects this key. The
    // mask keeps the index within the 256 entries.
    t_keysDown[message.wParam & 0xFF] = message.message == WM_KEYDOWN;
  }
  if (message.message >= WM_KEYFIRST && message.message <= WM_KEYLAST) {
    // The target and its ancestors see the key first; handles, as a handler may destroy windows.
    std::vector<HWND> chain;
    for (CWnd* w = wnd; w != nullptr; w = w->GetParent()) chain.push_back(w->GetSafeHwnd());
    for (HWND handle : chain) {
      // Looked up anew at each step: an earlier handler may have destroyed this ancestor. The
      // first TRUE ends the dispatch, and WindowProc never sees the key.
      CWnd* w = liveWindow(handle);
      if (w != nullptr && w->PreTranslateMessage(&message)) return TRUE;
    }
    wnd = liveWindow(target);
    if (wnd == nullptr) return TRUE;
  }
  // Only this thread destroys its windows, so wnd stays valid through the call.
  wnd->WindowProc(message.message, message.wParam, message.lParam);
  return TRUE;
}

// Fires at most one timer, the earliest due. With a period of 100, a timer due at 1000 but reached
// at 1350 fires once and is next due at 1450.
bool CWinThread::dispatchDueTimer() {
  ULONGLONG now = win32::clock().tickCount();
  auto due = std::min_element(timers_.begin(), timers_.end(),
                              [](const Timer& a, const Timer& b) { return a.due < b.due; });
  if (due == timers_.end() || due->due > now) return false;
  CWnd* wnd = nullptr;
  {
    std::lock_guard lock(registry().lock);
    auto it = registry().live.find(due->window);
    if (it != registry().live.end()) wnd = it->second.wnd;
  }
  if (wnd == nullptr) {
    // The window object went without DestroyWindow: its timers go with it.
    killTimers(due->window);
    // The recursion ends because killTimers has removed at least the timer found here.
    return dispatchDueTimer();
  }
  // Once per period from now: a timer that fell behind does not fire for every period it missed.
  due->due = now + due->elapse;
  // Rescheduled before this call, because the handler may set or kill timers and so invalidate
  // due.
  wnd->WindowProc(WM_TIMER, due->id, 0);
  return true;
}

void CWinThread::killTimers(HWND window) {
  std::erase_if(timers_, [window](const Timer& t) { return t.window == window; });
}

// Dispatches one message or timer, waiting if there is none. Messages go first, so timers and
// painting wait while the queue is busy. FALSE means quit, or that the queue's handle is no longer
// valid.
BOOL CWinThread::PumpMessage() {
  for (;;) {
    // quit_ outlasts the loop that took WM_QUIT, so an outer loop on this thread ends too.
    if (quit_) return FALSE;
    MSG token{};
    if (PeekMessageW(&token, queue_, 0, 0, PM_REMOVE)) return dispatchToken(token);
    if (dispatchDueTimer()) return TRUE;
    // Painting never counts as a dispatch: a paint handler's posts are seen on the next turn.
    if (paintInvalid() > 0) continue;
    // With no timers this stays at no deadline; otherwise the wait is given the earliest due time.
    ULONGLONG next = win32::kNoDeadline;
    for (const Timer& timer : timers_) next = std::min(next, timer.due);
    if (idleWait_) {
      // Copied: the wait may replace itself.
      IdleWait wait = idleWait_;
      // The replacement wait gets the same deadline. Its return proves nothing, so the queue and
      // timers are looked at again.
      wait(next);
      continue;
    }
    // Other failures only go round the loop again; without a valid queue no message could ever
    // arrive.
    if (!win32::waitForMessage(queue_, next) && GetLastError() == ERROR_INVALID_WINDOW_HANDLE) return FALSE;
  }
}

// Returns the previous wait, so a caller can put it back later.
CWinThread::IdleWait CWinThread::SetIdleWait(IdleWait wait) {
  std::swap(wait, idleWait_);
  return wait;
}

// Handles what is ready without waiting. The count covers tokens and timers but not painting.
int CWinThread::PumpPending() {
  int dispatched = 0;
  MSG token{};
  while (!quit_ && PeekMessageW(&token, queue_, 0, 0, PM_REMOVE)) {
    if (!dispatchToken(token)) return dispatched;
    ++dispatched;
  }
  // Then each timer due now, once.
  for (size_t i = timers_.size(); i > 0 && !quit_ && dispatchDueTimer(); --i) ++dispatched;
  if (!quit_) paintInvalid();
  return dispatched;
}

int CWinThread::Run() {
  while (PumpMessage()) {
  }
  return exitCode_;
}

BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // The window belongs to its thread's queue, so the Win32 post announces it there.
  return PostMessageW(window, message, wParam, lParam);
}

// Calls the window's handler directly, ahead of anything posted. A return of 0 may be the
// handler's own result, so only the last error tells a failure apart.
LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  CWnd* wnd = nullptr;
  {
    std::lock_guard lock(registry().lock);
    auto it = registry().live.find(window);
    if (it == registry().live.end()) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    if (it->second.thread != t_thread) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return 0;
    }
    wnd = it->second.wnd;
  }
  // Called after the lock is released: the handler may send or create, and locking the mutex again
  // on this thread would deadlock.
  return wnd->WindowProc(message, wParam, lParam);
}

// Queued behind earlier posts, which are therefore dispatched first. On a thread without a
// CWinThread it does nothing.
void PostQuitMessage(int exitCode) {
  if (t_thread != nullptr) PostMessageW(t_thread->queue_, WM_QUIT, static_cast<WPARAM>(exitCode), 0);
}

CWnd::~CWnd() {
  // Handlers of a derived window are gone by now: no messages, only the bookkeeping. Owners that
  // need WM_DESTROY or dropped records freed call DestroyWindow first.
  for (CWnd* child : children_) child->parent_ = nullptr;
  for (CWnd* owned : owned_) owned->owner_ = nullptr;
  detach();
  // Still set only when the object goes without DestroyWindow. Its timers remain until
  // dispatchDueTimer finds the handle missing.
  if (hwnd_ != nullptr) {
    std::lock_guard lock(registry().lock);
    registry().live.erase(hwnd_);
    ::DestroyWindow(hwnd_);
  }
}

// Drops the focus without WM_KILLFOCUS, as the window is already on its way out.
void CWnd::detach() {
  if (t_focus != nullptr && within(t_focus, this)) t_focus = nullptr;
  if (parent_ != nullptr) std::erase(parent_->children_, this);
  if (owner_ != nullptr) std::erase(owner_->owned_, this);
  parent_ = nullptr;
  owner_ = nullptr;
}

BOOL CWnd::Create(const std::string& text, const RECT& rect, CWnd* parent, UINT id, DWORD style) {
  return createWindow(text, rect, parent, nullptr, id, style);
}

BOOL CWnd::CreateOwned(const std::string& text, const RECT& rect, CWnd* owner, DWORD style) {
  return createWindow(text, rect, nullptr, owner, 0, style);
}

BOOL CWnd::createWindow(const std::string& text, const RECT& rect, CWnd* parent, CWnd* owner, UINT id,
                        DWORD style) {
  CWinThread* thread = AfxGetThread();
  // An object holds one window at a time, and a parent or owner must have been created first.
  if (hwnd_ != nullptr || thread == nullptr || (parent != nullptr && parent->hwnd_ == nullptr) ||
      (owner != nullptr && owner->hwnd_ == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  hwnd_ = win32::createWindow();
  // From here a post to this window also puts a token in the thread's queue; without it the pump
  // would not notice the message.
  win32::attachToQueue(hwnd_, thread->queue_, kQueuedForWindow);
  {
    std::lock_guard lock(registry().lock);
    registry().live.emplace(hwnd_, Registered{this, thread, ++registry().made});
  }
  text_ = text;
  rect_ = rect;
  id_ = id;
  style_ = style;
  if (style & WS_DISABLED) enabled_ = FALSE;
  parent_ = parent;
  if (parent_ != nullptr) parent_->children_.push_back(this);
  owner_ = owner;
  if (owner_ != nullptr) owner_->owned_.push_back(this);
  CREATESTRUCT create{parent != nullptr ? parent->hwnd_ : nullptr, id, rect};
  // Sent once the fields and links are set, so the handler can create children. Only -1 refuses
  // the window, which then goes through the full DestroyWindow; having no handler counts as 0.
  if (WindowProc(WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
    DestroyWindow();
    return FALSE;
  }
  // The client size travels as width in the low word and height in the high: 640 by 480 gives
  // 0x01E00280.
  WindowProc(WM_SIZE, SIZE_RESTORED,
             MAKELPARAM(static_cast<WORD>(rect_.Width()), static_cast<WORD>(rect_.Height())));
  Invalidate();
  return TRUE;
}

// WM_DESTROY comes first, while the handle, the children and the owned windows still exist. Owned
// windows go next, then children, then the window itself.
BOOL CWnd::DestroyWindow() {
  if (hwnd_ == nullptr) return FALSE;
  WindowProc(WM_DESTROY, 0, 0);
  // Copied because each destroyed window erases itself from owned_ in detach.
  std::vector<CWnd*> owned = owned_;
  for (CWnd* window : owned) window->DestroyWindow();
  destroyChildren();
  if (CWinThread* thread = AfxGetThread()) thread->killTimers(hwnd_);
  std::vector<MSG> dropped;
  {
    std::lock_guard lock(registry().lock);
    registry().live.erase(hwnd_);
    // One step, so a post from another thread either fails or is among the dropped.
    dropped = win32::destroyWindowTakingMessages(hwnd_);
  }
  // Cleared before the calls below, so a DestroyWindow from within them returns FALSE.
  hwnd_ = nullptr;
  detach();
  // Messages that will never be delivered are handed over one by one, without the lock, so a
  // window can release what they carry.
  for (const MSG& message : dropped) OnPostedMessageDropped(message);
  return TRUE;
}

void CWnd::destroyChildren() {
  std::vector<CWnd*> children = children_;
  for (CWnd* child : children) child->DestroyWindow();
}

// Searches direct children only; where ids repeat, the one created first wins.
CWnd* CWnd::GetDlgItem(UINT id) const {
  auto it = std::find_if(children_.begin(), children_.end(), [id](CWnd* c) { return c->id_ == id; });
  return it == children_.end() ? nullptr : *it;
}

std::vector<CWnd*> CWnd::GetUnownedWindows() {
  std::vector<std::pair<uint64_t, CWnd*>> found;
  if (t_thread == nullptr) return {};
  {
    std::lock_guard lock(registry().lock);
    // Only this thread's windows are read: their links change on this thread alone.
    for (const auto& [handle, entry] : registry().live)
      if (entry.thread == t_thread && entry.wnd->parent_ == nullptr && entry.wnd->owner_ == nullptr)
        found.emplace_back(entry.made, entry.wnd);
  }
  // The hash map has no useful order, so the creation counter restores one.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<CWnd*> windows;
  for (const auto& entry : found) windows.push_back(entry.second);
  return windows;
}

// Follows parents, not owners: an owned window without a parent is its own top.
CWnd* CWnd::GetTopLevelParent() const {
  const CWnd* top = this;
  while (top->parent_ != nullptr) top = top->parent_;
  return const_cast<CWnd*>(top);
}

namespace {

// A window that can no longer take keys gives the focus up.
void loseFocusWithin(CWnd& wnd) {
  if (t_focus == nullptr || !within(t_focus, &wnd)) return;
  CWnd* had = t_focus;
  // Cleared before the message, so the handler sees no focus and may give it to another window.
  t_focus = nullptr;
  had->WindowProc(WM_KILLFOCUS, 0, 0);
}

}  // namespace

// Returns whether the window was disabled before, not whether the call succeeded.
BOOL CWnd::EnableWindow(BOOL enable) {
  BOOL wasDisabled = !enabled_;
  enabled_ = enable ? TRUE : FALSE;
  if (!enabled_) loseFocusWithin(*this);
  return wasDisabled;
}

void CWnd::ShowWindow(BOOL show) {
  constexpr BOOL kShowNormal = 1;  // SW_SHOWNORMAL, also TRUE
  visible_ = show ? TRUE : FALSE;
  if (!visible_) loseFocusWithin(*this);
  // Minimizing and restoring change the iconic state; other values keep it. ShowWindow(TRUE) thus
  // restores a minimized window, while hiding one leaves it minimized.
  const BOOL iconic = show == SW_SHOWMINIMIZED || show == SW_MINIMIZE ? TRUE
                      : show == kShowNormal || show == SW_RESTORE     ? FALSE
                                                                      : iconic_;
  // WM_SIZE and repainting follow only from a change of the iconic state, not from showing or
  // hiding alone.
  if (iconic == iconic_ || hwnd_ == nullptr) return;
  iconic_ = iconic;
  if (iconic_) loseFocusWithin(*this);
  const RECT client = GetClientRect();
  WindowProc(WM_SIZE, iconic_ ? SIZE_MINIMIZED : SIZE_RESTORED,
             iconic_ ? 0 : MAKELPARAM(static_cast<WORD>(client.right), static_cast<WORD>(client.bottom)));
  Invalidate();
}

namespace {
// One for the whole process and reachable from every thread, unlike the focus, which is per
// thread.
std::atomic<HWND> g_foreground{nullptr};
}  // namespace

// Reports only the down bit: -0x8000 is negative and has bit 0x8000 set, so both usual tests work.
// The toggle bit is never set.
short GetKeyState(int virtualKey) {
  return t_keysDown[static_cast<size_t>(virtualKey) & 0xFF] ? static_cast<short>(-0x8000) : 0;
}

BOOL SetForegroundWindow(HWND window) {
  if (window == nullptr || !IsWindow(window)) return FALSE;
  g_foreground = window;
  return TRUE;
}

HWND GetForegroundWindow() {
  HWND window = g_foreground.load();
  // A foreground window destroyed since then is reported as none.
  return window != nullptr && IsWindow(window) ? window : nullptr;
}

CWnd* CWnd::SetFocus() {
  CWnd* had = t_focus;
  if (hwnd_ == nullptr || had == this) return had;
  // Moved before either message goes out, so GetFocus in both handlers already names this window.
  t_focus = this;
  if (had != nullptr) had->WindowProc(WM_KILLFOCUS, reinterpret_cast<WPARAM>(hwnd_), 0);
  WindowProc(WM_SETFOCUS, had != nullptr ? reinterpret_cast<WPARAM>(had->hwnd_) : 0, 0);
  return had;
}

CWnd* CWnd::GetFocus() {
  return t_focus;
}

BOOL CWnd::PreTranslateMessage(MSG*) {
  return FALSE;
}

void CWnd::SetDlgItemText(UINT id, const std::string& text) {
  if (CWnd* item = GetDlgItem(id)) item->SetWindowText(text);
}

std::string CWnd::GetDlgItemText(UINT id) const {
  CWnd* item = GetDlgItem(id);
  return item != nullptr ? item->GetWindowText() : std::string();
}

void CWnd::CheckDlgButton(UINT id, UINT check) {
  if (CWnd* item = GetDlgItem(id)) item->SetCheck(check != 0 ? TRUE : FALSE);
}

UINT CWnd::IsDlgButtonChecked(UINT id) const {
  CWnd* item = GetDlgItem(id);
  return item != nullptr && item->GetCheck() ? 1 : 0;
}

// Children outside the range are untouched; if check lies outside it, every button in the range is
// cleared.
void CWnd::CheckRadioButton(UINT first, UINT last, UINT check) {
  for (CWnd* child : children_)
    if (child->id_ >= first && child->id_ <= last) child->SetCheck(child->id_ == check ? TRUE : FALSE);
}

// Returns the first checked child in creation order; 0 means none is checked.
UINT CWnd::GetCheckedRadioButton(UINT first, UINT last) const {
  for (CWnd* child : children_)
    if (child->id_ >= first && child->id_ <= last && child->GetCheck()) return child->id_;
  return 0;
}

void CWnd::MoveWindow(const RECT& rect) {
  LONG width = std::max<LONG>(rect.Width(), 0);
  LONG height = std::max<LONG>(rect.Height(), 0);
  // Only a top-level window has a tracking size, as on the platform.
  if (parent_ == nullptr && hwnd_ != nullptr) {
    MINMAXINFO info{};
    // With no handler the limits are 0 and 32767. A handler that sets a minimum width of 300 turns
    // a request for 200 into 300.
    info.ptMaxTrackSize = POINT{0x7FFF, 0x7FFF};
    WindowProc(WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    // std::clamp is undefined when the upper bound is below the lower, so the maximum is raised to
    // the minimum if needed.
    width = std::clamp(width, info.ptMinTrackSize.x, std::max(info.ptMinTrackSize.x, info.ptMaxTrackSize.x));
    height =
        std::clamp(height, info.ptMinTrackSize.y, std::max(info.ptMinTrackSize.y, info.ptMaxTrackSize.y));
  }
  const bool resized = width != rect_.Width() || height != rect_.Height();
  rect_ = RECT{rect.left, rect.top, rect.left + width, rect.top + height};
  // Sent even when only the position changed; repainting is asked for only when the size did.
  if (hwnd_ != nullptr)
    WindowProc(WM_SIZE, SIZE_RESTORED, MAKELPARAM(static_cast<WORD>(width), static_cast<WORD>(height)));
  if (resized) Invalidate();
}

BOOL CWnd::SetWindowPos(HWND insertAfter, int x, int y, int cx, int cy, UINT flags) {
  if (hwnd_ == nullptr) return FALSE;
  if ((flags & SWP_NOZORDER) == 0) {
    // The only stacking state changed here is the topmost flag; other insertAfter values leave it
    // alone.
    if (insertAfter == HWND_TOPMOST) topmost_ = TRUE;
    if (insertAfter == HWND_NOTOPMOST) topmost_ = FALSE;
  }
  // With both flags set MoveWindow is skipped, so a call that only shows or hides sends no WM_SIZE
  // from here.
  if ((flags & (SWP_NOMOVE | SWP_NOSIZE)) != (SWP_NOMOVE | SWP_NOSIZE)) {
    const LONG left = (flags & SWP_NOMOVE) ? rect_.left : x;
    const LONG top = (flags & SWP_NOMOVE) ? rect_.top : y;
    const LONG width = (flags & SWP_NOSIZE) ? rect_.Width() : cx;
    const LONG height = (flags & SWP_NOSIZE) ? rect_.Height() : cy;
    MoveWindow(RECT{left, top, left + width, top + height});
  }
  if (flags & SWP_SHOWWINDOW) ShowWindow(TRUE);
  if (flags & SWP_HIDEWINDOW) ShowWindow(FALSE);
  return TRUE;
}

UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT elapse) {
  CWinThread* thread = AfxGetThread();
  if (hwnd_ == nullptr || thread == nullptr) return 0;
  {
    std::lock_guard lock(registry().lock);
    auto it = registry().live.find(hwnd_);
    // The timer goes into the calling thread's list, so another thread's window is refused.
    if (it == registry().live.end() || it->second.thread != thread) return 0;
  }
  elapse = std::max(elapse, USER_TIMER_MINIMUM);
  ULONGLONG due = win32::clock().tickCount() + elapse;
  auto& timers = thread->timers_;
  auto it = std::find_if(timers.begin(), timers.end(),
                         [&](const CWinThread::Timer& t) { return t.window == hwnd_ && t.id == id; });
  // Setting an id again restarts that timer with the new period instead of adding a second one.
  if (it != timers.end()) {
    it->elapse = elapse;
    it->due = due;
  } else {
    timers.push_back(CWinThread::Timer{hwnd_, id, elapse, due});
  }
  return id;
}

// Looks only among the calling thread's timers, so a call from another thread finds nothing and
// returns FALSE.
BOOL CWnd::KillTimer(UINT_PTR id) {
  CWinThread* thread = AfxGetThread();
  if (thread == nullptr || hwnd_ == nullptr) return FALSE;
  return std::erase_if(thread->timers_,
                       [&](const CWinThread::Timer& t) { return t.window == hwnd_ && t.id == id; }) > 0
             ? TRUE
             : FALSE;
}

// Runs the parent's handler before returning. header lives on this stack frame, so a handler must
// not keep its address.
LRESULT CWnd::NotifyParent(UINT code) {
  if (parent_ == nullptr || hwnd_ == nullptr) return 0;
  NMHDR header{hwnd_, id_, code};
  return parent_->WindowProc(WM_NOTIFY, id_, reinterpret_cast<LPARAM>(&header));
}

// For a notification with more data: header is the first member of the caller's larger structure,
// and only that part is overwritten.
LRESULT CWnd::NotifyParent(NMHDR& header, UINT code) {
  if (parent_ == nullptr || hwnd_ == nullptr) return 0;
  header = NMHDR{hwnd_, id_, code};
  return parent_->WindowProc(WM_NOTIFY, id_, reinterpret_cast<LPARAM>(&header));
}

LRESULT CWnd::CommandParent(UINT code) {
  if (parent_ == nullptr || hwnd_ == nullptr) return 0;
  // The id and the code share one wParam, so each is cut to 16 bits: id low, code high.
  return parent_->WindowProc(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id_), static_cast<WORD>(code)),
                             reinterpret_cast<LPARAM>(hwnd_));
}

// Tries the most specific handlers first: a click by id, then a control's code and id, then a
// notification, and last the plain message map. Without a handler the result is 0. Command
// handlers return nothing, so their result is 0 too.
LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_COMMAND) {
    if (HIWORD(wParam) == BN_CLICKED) {
      auto it = commands_.find(LOWORD(wParam));
      if (it != commands_.end()) {
        it->second();
        return 0;
      }
    }
    auto it = controls_.find({HIWORD(wParam), LOWORD(wParam)});
    if (it != controls_.end()) {
      it->second();
      return 0;
    }
  } else if (message == WM_NOTIFY && lParam != 0) {
    NMHDR& header = *reinterpret_cast<NMHDR*>(lParam);
    auto it = notifies_.find({header.code, static_cast<UINT>(header.idFrom)});
    if (it != notifies_.end()) return it->second(header);
  }
  auto it = messages_.find(message);
  return it != messages_.end() ? it->second(wParam, lParam) : 0;
}

// Returns how many windows were painted; PumpMessage looks at its queue again when that is above
// 0. Handles are listed, not pointers, so a window destroyed since it was marked is skipped.
int CWinThread::paintInvalid() {
  int painted = 0;
  // Handlers may mark windows again (or destroy them): each pass paints what was marked before it.
  std::vector<HWND> marked;
  marked.swap(invalid_);
  for (HWND window : marked) {
    CWnd* wnd = nullptr;
    {
      std::lock_guard lock(registry().lock);
      auto it = registry().live.find(window);
      if (it != registry().live.end()) wnd = it->second.wnd;
    }
    if (wnd == nullptr) continue;
    wnd->WindowProc(WM_PAINT, 0, 0);
    ++painted;
  }
  return painted;
}

void CWnd::Invalidate(BOOL) {
  CWinThread* thread = AfxGetThread();
  if (hwnd_ == nullptr || thread == nullptr) return;
  {
    std::lock_guard lock(registry().lock);
    auto it = registry().live.find(hwnd_);
    if (it == registry().live.end() || it->second.thread != thread) return;
  }
  // A window is listed once however often it is marked, so several changes end in one WM_PAINT.
  if (std::find(thread->invalid_.begin(), thread->invalid_.end(), hwnd_) == thread->invalid_.end())
    thread->invalid_.push_back(hwnd_);
}

void CWnd::UpdateWindow() {
  CWinThread* thread = AfxGetThread();
  if (hwnd_ == nullptr || thread == nullptr) return;
  // Paints at once, but only if marked. The mark is removed first, so the pump does not paint
  // again unless the handler marks the window anew.
  if (std::erase(thread->invalid_, hwnd_) > 0) WindowProc(WM_PAINT, 0, 0);
}
