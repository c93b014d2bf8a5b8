#pragma once
/*
 * Window message numbers, notification codes and the records they carry, with the platform's values.
 *
 * Promises: the numbers are the platform's, so a message logged here reads as it would there. Records
 * passed by pointer in lParam (NMHDR, MINMAXINFO, CREATESTRUCT) live on the sender's stack for the
 * duration of the send. Does not: declare messages no window of the system handles.
 */
#include "platform/win32/window.h"

using LRESULT = intptr_t;
using UINT_PTR = uintptr_t;

constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_SETFOCUS = 0x0007;
constexpr UINT WM_KILLFOCUS = 0x0008;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_ACTIVATE = 0x0006;
constexpr UINT WM_QUERYDRAGICON = 0x0037;

// WM_ACTIVATE's low word of wParam.
constexpr WORD WA_INACTIVE = 0;
constexpr WORD WA_ACTIVE = 1;
constexpr WORD WA_CLICKACTIVE = 2;

// ShowWindow's commands beside hide (0) and show: SW_SHOWNORMAL (1, also TRUE) and SW_RESTORE bring a
// minimised window back; the two minimising ones minimise it; any other non-zero one only shows it.
constexpr int SW_SHOWMINIMIZED = 2;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_RESTORE = 9;
constexpr UINT WM_GETMINMAXINFO = 0x0024;
constexpr UINT WM_NOTIFY = 0x004E;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_KEYUP = 0x0101;
constexpr UINT WM_CHAR = 0x0102;
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_TIMER = 0x0113;

constexpr UINT USER_TIMER_MINIMUM = 10;

// WM_SIZE's wParam.
constexpr WPARAM SIZE_RESTORED = 0;
constexpr WPARAM SIZE_MINIMIZED = 1;
constexpr WPARAM SIZE_MAXIMIZED = 2;

// Common notification codes: negative numbers carried in an unsigned field.
constexpr UINT NM_CLICK = static_cast<UINT>(-2);
constexpr UINT NM_DBLCLK = static_cast<UINT>(-3);
constexpr UINT NM_RCLICK = static_cast<UINT>(-5);

// The keyboard messages: they pass the PreTranslateMessage of the target and its ancestors first.
constexpr UINT WM_KEYFIRST = WM_KEYDOWN;
constexpr UINT WM_KEYLAST = 0x0109;

// Virtual-key codes of WM_KEYDOWN's wParam.
constexpr WPARAM VK_BACK = 0x08;
constexpr WPARAM VK_TAB = 0x09;
constexpr WPARAM VK_RETURN = 0x0D;
constexpr WPARAM VK_SHIFT = 0x10;
constexpr WPARAM VK_ESCAPE = 0x1B;
constexpr WPARAM VK_SPACE = 0x20;
constexpr WPARAM VK_END = 0x23;
constexpr WPARAM VK_HOME = 0x24;
constexpr WPARAM VK_LEFT = 0x25;
constexpr WPARAM VK_UP = 0x26;
constexpr WPARAM VK_RIGHT = 0x27;
constexpr WPARAM VK_DOWN = 0x28;
constexpr WPARAM VK_DELETE = 0x2E;
// The punctuation keys' own codes: a key's character is not its code ('.' is 0x2E, the Delete key's).
constexpr WPARAM VK_OEM_1 = 0xBA;  // ';'
constexpr WPARAM VK_OEM_PLUS = 0xBB;
constexpr WPARAM VK_OEM_COMMA = 0xBC;
constexpr WPARAM VK_OEM_MINUS = 0xBD;
constexpr WPARAM VK_OEM_PERIOD = 0xBE;
constexpr WPARAM VK_OEM_2 = 0xBF;  // '/'
constexpr WPARAM VK_OEM_3 = 0xC0;  // '`'
constexpr WPARAM VK_OEM_4 = 0xDB;  // '['
constexpr WPARAM VK_OEM_5 = 0xDC;  // backslash
constexpr WPARAM VK_OEM_6 = 0xDD;  // ']'
constexpr WPARAM VK_OEM_7 = 0xDE;  // quote

// Window styles every window kind shares.
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_DISABLED = 0x08000000;
// Starts a group of controls (radio buttons); the next WS_GROUP control starts the following one.
constexpr DWORD WS_GROUP = 0x00020000;
// Tab moves the focus through the controls that carry it, in creation order.
constexpr DWORD WS_TABSTOP = 0x00010000;

// The standard buttons' command ids, also the codes a dialog ends with.
constexpr UINT IDOK = 1;
constexpr UINT IDCANCEL = 2;

// WM_COMMAND's notification code for a button press.
constexpr UINT BN_CLICKED = 0;

struct POINT {
  LONG x;
  LONG y;
};

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
  LONG Width() const { return right - left; }
  LONG Height() const { return bottom - top; }
  bool operator==(const RECT&) const = default;
};

struct NMHDR {
  HWND hwndFrom;
  uintptr_t idFrom;
  UINT code;
};

struct MINMAXINFO {
  POINT ptReserved;
  POINT ptMaxSize;
  POINT ptMaxPosition;
  POINT ptMinTrackSize;
  POINT ptMaxTrackSize;
};

struct CREATESTRUCT {
  HWND hwndParent;
  UINT id;
  RECT rect;
};

constexpr WORD LOWORD(uintptr_t value) {
  return static_cast<WORD>(value & 0xFFFF);
}
constexpr WORD HIWORD(uintptr_t value) {
  return static_cast<WORD>((value >> 16) & 0xFFFF);
}
constexpr LPARAM MAKELPARAM(WORD low, WORD high) {
  return static_cast<LPARAM>(static_cast<DWORD>(low) | (static_cast<DWORD>(high) << 16));
}
constexpr WPARAM MAKEWPARAM(WORD low, WORD high) {
  return static_cast<WPARAM>(static_cast<DWORD>(low) | (static_cast<DWORD>(high) << 16));
}
