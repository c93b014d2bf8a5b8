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
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_GETMINMAXINFO = 0x0024;
constexpr UINT WM_NOTIFY = 0x004E;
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
