#pragma once
/*
 * Windows as C++ objects, their message maps and the message queue of a user-interface thread.
 *
 * Promises:
 * - A CWnd's state (text, enabled, visible, checked, rectangle, id, parent, menu) is the one truth: a
 * renderer reads it, a test asserts on it. Its handle is a Win32 window handle (platform/win32/window.h), so
 *   IsWindow holds exactly while the object is created, and handles are never reused.
 * - CWinThread binds the calling thread: windows created on it are served by its one queue. PostMessage,
 *   or PostMessageW straight to the handle (as code below the window classes posts), is thread-safe, never
 * blocks, keeps first-in first-out order across all windows of the thread, and fails with
 * ERROR_INVALID_WINDOW_HANDLE for a window that is gone, so a sender that posted a heap record frees it
 * itself. Messages still queued for a window when it is destroyed are handed to its OnPostedMessageDropped,
 * so their records are freed with the queue.
 * - SendMessage on the window's own thread runs the handler at once, ahead of anything posted.
 * - Timers run on the Win32 clock (a manual clock in tests): a due timer sends WM_TIMER (wParam its id)
 *   when the thread's queue has nothing posted; a timer that fell behind fires once, then again a full
 *   period later. A waiting PumpMessage wakes for the first due timer. Destroying a window kills its
 *   timers; periods below 10 ms are 10 ms.
 * - Message maps are tables filled in the constructor: a message number, a WM_COMMAND id, or a
 *   WM_NOTIFY code and control id. A message no entry names gets DefWindowProc's answer, 0.
 * - Create sends WM_CREATE; a handler returning -1 refuses the window: it is destroyed again (WM_DESTROY
 *   is sent) and Create returns FALSE. A created window then gets WM_SIZE. MoveWindow asks
 *   WM_GETMINMAXINFO and keeps the size within the minimum track size before it sends WM_SIZE.
 * - A window has a parent (it is then one of the parent's children, placed in its client area) or, for
 *   a top-level window such as a dialog, an owner: destroying a window destroys its children and the
 *   windows it owns.
 * - Focus: one window per thread has the keyboard focus (SetFocus, GetFocus); it gets WM_SETFOCUS, the
 *   window it took the focus from WM_KILLFOCUS. A destroyed, hidden or disabled window loses it.
 * - Keyboard messages (WM_KEYFIRST to WM_KEYLAST, posted to the focused window) are offered to
 *   PreTranslateMessage of the target, then of each ancestor up to the top-level window, before they are
 *   dispatched; the first that answers TRUE eats the message.
 * - Controls tell their parent of a person's action by WM_COMMAND (control id and notification code,
 *   lParam the control's handle) or WM_NOTIFY; OnCommand maps code BN_CLICKED, OnControl any code.
 * - Painting: Invalidate marks a window of the calling thread; the thread sends it WM_PAINT when its queue
 *   has nothing posted (after due timers), or at once from UpdateWindow. A created window and a resized
 *   one are marked too. After WM_PAINT the window is valid whether or not its handler painted, so a
 *   window without a paint handler is never sent it twice. The last paint's operations are the
 *   window's paint record (dc.h), read by a renderer and by tests.
 * - Screen coordinates: a top-level window's rectangle is on the screen, a child's in its parent's
 *   client area; windows have no frame, so a client area starts at the window's corner.
 * Does not: send across threads (FALSE, ERROR_NOT_SUPPORTED: the system's workers only post), invalidate
 * parts of a window (the whole is painted), or paint from another thread (Invalidate there is ignored).
 */
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/mfc/gdi_types.h"
#include "platform/mfc/menu.h"
#include "platform/mfc/messages.h"

class CWnd;
class CFont;

// SetWindowPos: the z-order bands and the flags it takes.
inline const HWND HWND_TOPMOST = reinterpret_cast<HWND>(static_cast<intptr_t>(-1));
inline const HWND HWND_NOTOPMOST = reinterpret_cast<HWND>(static_cast<intptr_t>(-2));
constexpr UINT SWP_NOSIZE = 0x0001;
constexpr UINT SWP_NOMOVE = 0x0002;
constexpr UINT SWP_NOZORDER = 0x0004;
constexpr UINT SWP_NOACTIVATE = 0x0010;
constexpr UINT SWP_SHOWWINDOW = 0x0040;
constexpr UINT SWP_HIDEWINDOW = 0x0080;
struct HICON__;

class CWinThread {
 public:
  // Binds the calling thread; one per thread.
  CWinThread();
  ~CWinThread();
  CWinThread(const CWinThread&) = delete;
  CWinThread& operator=(const CWinThread&) = delete;

  // Waits for one message and dispatches it; FALSE once WM_QUIT is taken.
  BOOL PumpMessage();
  // Dispatches what is queued now without waiting; returns how many were dispatched (WM_QUIT stops it).
  int PumpPending();
  // Pumps until WM_QUIT; returns its exit code.
  int Run();
  BOOL quitReceived() const { return quit_; }

  // While set, PumpMessage calls this in place of its wait when nothing is queued, due or to paint,
  // with the tick of the next timer (win32::kNoDeadline: none). It returns soon (a renderer runs its own
  // event loop for a moment), and the loop looks at the queue again. Returns the one it replaces.
  using IdleWait = std::function<void(ULONGLONG deadline)>;
  IdleWait SetIdleWait(IdleWait wait);

 private:
  struct Timer {
    HWND window;
    UINT_PTR id;
    UINT elapse;
    ULONGLONG due;  // tick count of the Win32 clock
  };
  friend BOOL PostMessage(HWND, UINT, WPARAM, LPARAM);
  friend void PostQuitMessage(int);
  friend class CWnd;
  BOOL dispatchToken(const MSG& token);
  // Sends WM_TIMER for the timer due first, if any is due now.
  bool dispatchDueTimer();
  void killTimers(HWND window);
  // Sends WM_PAINT to each window marked invalid; returns how many were painted.
  int paintInvalid();

  HWND queue_;
  std::vector<HWND> invalid_;  // in order of marking
  std::vector<Timer> timers_;  // in order of setting
  IdleWait idleWait_;
  BOOL quit_ = FALSE;
  int exitCode_ = 0;
};

// The calling thread's CWinThread, or nullptr.
CWinThread* AfxGetThread();

// Runs `task` on a thread that shows windows: the calling thread when it has a CWinThread, else the
// desktop's thread (the first thread that bound one and still has it, whose windows the display draws),
// waiting until it ran there. False, with the task not run, when there is no such thread or it ended
// first. The platform's services that show a window to a caller without one (a scanner's device
// dialog) use it.
bool RunOnDesktopThread(const std::function<void()>& task);

// Whether a key was down when the message being dispatched was sent: negative while down. The thread's
// queue follows the WM_KEYDOWN and WM_KEYUP it dispatches, so the answer keeps step with the messages.
short GetKeyState(int virtualKey);

// The window the person works with (state only: a renderer raises it); FALSE for a handle of no window.
BOOL SetForegroundWindow(HWND window);
HWND GetForegroundWindow();

BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);

class CWnd {
 public:
  CWnd() = default;
  virtual ~CWnd();
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;

  // Makes the window on the calling thread (which must have a CWinThread) and sends WM_CREATE. With a
  // parent the window is its child. Of the style, WS_DISABLED starts it disabled; the rest is kept for
  // the window's class (WS_GROUP, WS_TABSTOP, the controls' own bits).
  BOOL Create(const std::string& text, const RECT& rect, CWnd* parent, UINT id, DWORD style = 0);
  BOOL DestroyWindow();

  HWND GetSafeHwnd() const { return hwnd_; }
  CWnd* GetParent() const { return parent_; }
  // The window that owns this top-level window, or nullptr.
  CWnd* GetOwnerWindow() const { return owner_; }
  // This window's top-level ancestor (itself when it has no parent).
  CWnd* GetTopLevelParent() const;
  UINT GetDlgCtrlID() const { return id_; }
  DWORD GetStyle() const { return style_; }
  void ModifyStyle(DWORD remove, DWORD add) { style_ = (style_ & ~remove) | add; }
  // A child by its control id, or nullptr.
  CWnd* GetDlgItem(UINT id) const;
  // The child of this id when it is a T, else nullptr.
  template <class T>
  T* GetDlgItemAs(UINT id) const {
    return dynamic_cast<T*>(GetDlgItem(id));
  }
  // The children in creation order, for a renderer that mirrors them.
  const std::vector<CWnd*>& GetChildren() const { return children_; }
  // The top-level windows this one owns (its dialogs), in creation order.
  const std::vector<CWnd*>& GetOwnedWindows() const { return owned_; }
  // The calling thread's top-level windows that no window owns, in creation order: as the desktop
  // shows every top-level window, a renderer shows those too.
  static std::vector<CWnd*> GetUnownedWindows();

  virtual void SetWindowText(const std::string& text) { text_ = text; }
  const std::string& GetWindowText() const { return text_; }
  BOOL EnableWindow(BOOL enable);
  BOOL IsWindowEnabled() const { return enabled_; }
  // FALSE (SW_HIDE) hides, any other command shows; see messages.h for minimising and restoring. A window
  // minimised or restored by it gets WM_SIZE (SIZE_MINIMIZED or SIZE_RESTORED) and is marked for painting.
  void ShowWindow(BOOL show);
  BOOL IsWindowVisible() const { return visible_; }
  BOOL IsIconic() const { return iconic_; }
  void SetCheck(BOOL checked) { checked_ = checked; }
  BOOL GetCheck() const { return checked_; }

  // Children by control id; a missing child makes them do nothing (and read as empty or unchecked).
  void SetDlgItemText(UINT id, const std::string& text);
  std::string GetDlgItemText(UINT id) const;
  void CheckDlgButton(UINT id, UINT check);
  UINT IsDlgButtonChecked(UINT id) const;
  // Checks the child `check` and clears every other child whose id lies in [first, last].
  void CheckRadioButton(UINT first, UINT last, UINT check);
  // The first checked child with an id in [first, last], or 0.
  UINT GetCheckedRadioButton(UINT first, UINT last) const;

  // Gives this window the keyboard focus of its thread; returns the window that had it (or nullptr).
  CWnd* SetFocus();
  static CWnd* GetFocus();

  // Offered each keyboard message for this window or a descendant before it is dispatched; TRUE eats it.
  virtual BOOL PreTranslateMessage(MSG* message);
  // Position in the parent's client area; the client rectangle starts at 0, 0.
  const RECT& GetWindowRect() const { return rect_; }
  RECT GetClientRect() const { return RECT{0, 0, rect_.Width(), rect_.Height()}; }
  void GetClientRect(RECT* rect) const {
    if (rect != nullptr) *rect = GetClientRect();
  }
  void MoveWindow(const RECT& rect);
  // Moves (unless SWP_NOMOVE), sizes (unless SWP_NOSIZE; as MoveWindow) and shows or hides a window, and
  // puts it into the topmost band (HWND_TOPMOST) or out of it (HWND_NOTOPMOST); SWP_NOZORDER or any other
  // insertAfter keeps the band. Nothing here takes the focus, so SWP_NOACTIVATE needs nothing more.
  BOOL SetWindowPos(HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
  BOOL IsTopmost() const { return topmost_; }
  // The menu bar, owned by the caller.
  BOOL SetMenu(CMenu* menu) {
    menu_ = menu;
    return TRUE;
  }
  CMenu* GetMenu() const { return menu_; }

  // A timer of this window on its thread's queue; the same id replaces the earlier timer. Returns the
  // id, or 0 for a window not created or called off its thread.
  UINT_PTR SetTimer(UINT_PTR id, UINT elapse);
  BOOL KillTimer(UINT_PTR id);

  BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
    return ::PostMessage(hwnd_, message, wParam, lParam);
  }
  LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
    return ::SendMessage(hwnd_, message, wParam, lParam);
  }
  // Sends WM_NOTIFY with this control's id and handle to the parent.
  LRESULT NotifyParent(UINT code);
  // The same for a larger record that starts with its NMHDR; header's fields are filled in here.
  LRESULT NotifyParent(NMHDR& header, UINT code);
  // Sends WM_COMMAND with this control's id, the code and its handle to the parent.
  LRESULT CommandParent(UINT code);

  // Marks the whole window for painting; see the contract above.
  void Invalidate(BOOL erase = TRUE);
  // Paints now when the window is marked.
  void UpdateWindow();
  const mfc::PaintRecord& GetPaintRecord() const { return paint_; }
  // The window's rectangle in screen coordinates.
  void GetWindowRect(RECT* rect) const;
  void ScreenToClient(RECT* rect) const;
  void ClientToScreen(RECT* rect) const;
  void ScreenToClient(POINT* point) const;
  void ClientToScreen(POINT* point) const;
  // The font the window's text is drawn in, owned by the caller; nullptr is the default font.
  void SetFont(CFont* font, BOOL redraw = TRUE);
  CFont* GetFont() const { return font_; }
  // The big (TRUE) or small (FALSE) icon, owned by the caller; returns the one set before.
  HICON__* SetIcon(HICON__* icon, BOOL big);
  HICON__* GetIcon(BOOL big) const { return big ? bigIcon_ : smallIcon_; }

  // Runs the message map; called by the queue and by SendMessage.
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);

 protected:
  using MessageHandler = std::function<LRESULT(WPARAM, LPARAM)>;
  using CommandHandler = std::function<void()>;
  using NotifyHandler = std::function<LRESULT(NMHDR&)>;

  void OnMessage(UINT message, MessageHandler handler) { messages_[message] = std::move(handler); }
  void OnCommand(UINT id, CommandHandler handler) { commands_[id] = std::move(handler); }
  void OnNotify(UINT code, UINT id, NotifyHandler handler) { notifies_[{code, id}] = std::move(handler); }
  // WM_COMMAND from control id with notification code (EN_CHANGE, CBN_SELCHANGE, ...).
  void OnControl(UINT code, UINT id, CommandHandler handler) { controls_[{code, id}] = std::move(handler); }
  bool handlesCommand(UINT id) const { return commands_.contains(id); }
  bool handlesMessage(UINT message) const { return messages_.contains(message); }

  // A top-level window owned by owner (nullptr: none), for dialogs; otherwise as Create.
  BOOL CreateOwned(const std::string& text, const RECT& rect, CWnd* owner, DWORD style);

  // A message still queued when the window went: frees the record its lParam or wParam owns.
  virtual void OnPostedMessageDropped(const MSG&) {}

 private:
  friend class CWinThread;
  friend class CPaintDC;
  friend class CClientDC;
  BOOL createWindow(const std::string& text, const RECT& rect, CWnd* parent, CWnd* owner, UINT id,
                    DWORD style);
  void destroyChildren();
  void detach();
  POINT screenOrigin() const;

  HWND hwnd_ = nullptr;
  CWnd* parent_ = nullptr;
  CWnd* owner_ = nullptr;
  std::vector<CWnd*> children_;
  std::vector<CWnd*> owned_;
  UINT id_ = 0;
  DWORD style_ = 0;
  std::string text_;
  BOOL enabled_ = TRUE;
  BOOL visible_ = TRUE;
  BOOL iconic_ = FALSE;
  BOOL checked_ = FALSE;
  BOOL topmost_ = FALSE;
  RECT rect_{};
  CMenu* menu_ = nullptr;
  mfc::PaintRecord paint_;
  CFont* font_ = nullptr;
  HICON__* bigIcon_ = nullptr;
  HICON__* smallIcon_ = nullptr;
  std::map<UINT, MessageHandler> messages_;
  std::map<UINT, CommandHandler> commands_;
  std::map<std::pair<UINT, UINT>, NotifyHandler> notifies_;
  std::map<std::pair<UINT, UINT>, CommandHandler> controls_;
};
