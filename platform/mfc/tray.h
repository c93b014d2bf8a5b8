#pragma once
/*
 * The notification area as state: Shell_NotifyIconW adds, changes and removes icons, and a test (or a
 * renderer) reads them and plays the user's mouse on them.
 *
 * Promises: an icon is known by its window and id. NIM_ADD fails for an icon already there, NIM_MODIFY
 * and NIM_DELETE for one that is not. The flags say which fields are taken (NIF_MESSAGE, NIF_ICON,
 * NIF_TIP); the tip is read up to its terminator and never past its 128 units. Thread-safe.
 * A mouse message on an icon is posted to its window as the callback message, wParam the icon id and
 * lParam the mouse message, with the cursor moved onto the icon (the icons sit in a row at the screen's
 * bottom right, 24 pixels apart); an icon whose window is gone goes away instead, as the shell drops it.
 * Does not: read the size field, show balloons, or keep icons across processes.
 */
#include <optional>
#include <string>
#include <vector>

#include "platform/mfc/messages.h"

struct HICON__;
using HICON = HICON__*;

constexpr DWORD NIM_ADD = 0x0;
constexpr DWORD NIM_MODIFY = 0x1;
constexpr DWORD NIM_DELETE = 0x2;

constexpr UINT NIF_MESSAGE = 0x1;
constexpr UINT NIF_ICON = 0x2;
constexpr UINT NIF_TIP = 0x4;

// The mouse messages a tray icon reports.
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
constexpr UINT WM_RBUTTONDOWN = 0x0204;

struct NOTIFYICONDATAW {
  DWORD cbSize;
  HWND hWnd;
  UINT uID;
  UINT uFlags;
  UINT uCallbackMessage;
  HICON hIcon;
  WCHAR szTip[128];
};

BOOL Shell_NotifyIconW(DWORD message, const NOTIFYICONDATAW* data);

namespace tray {

struct Icon {
  HWND window;
  UINT id;
  UINT callbackMessage;
  HICON icon;
  std::u16string tip;
};

// The icons shown, in the order added.
std::vector<Icon> icons();
std::optional<Icon> find(HWND window, UINT id);
// The user's mouse on an icon; FALSE when there is no such icon or its window is gone.
BOOL mouse(HWND window, UINT id, UINT mouseMessage);

}  // namespace tray
