/*
 * Holds the notification icons in one locked list, in the order they were added. Shell_NotifyIconW
 * edits the list, icons and find hand out copies of it, and mouse turns a simulated click into a
 * posted message. An icon's place in the list also decides where the cursor lands, so removing one
 * shifts those after it.
 */
#include "platform/mfc/tray.h"

#include <algorithm>
#include <mutex>

#include "platform/mfc/screen.h"
#include "platform/win32/win32_error.h"

namespace tray {
namespace {

// Pixels from one icon of the notification area to the next.
constexpr int kIconPitch = 24;

struct Area {
  std::mutex lock;
  std::vector<Icon> icons;
};

Area& area() {
  // Allocated once and never freed, so the list stays usable while other static objects are being
  // destroyed.
  static Area& a = *new Area;
  return a;
}

// The caller must hold the lock, and may use the iterator only until the list changes or the lock
// is released.
std::vector<Icon>::iterator findLocked(HWND window, UINT id) {
  auto& icons = area().icons;
  return std::find_if(icons.begin(), icons.end(),
                      [&](const Icon& i) { return i.window == window && i.id == id; });
}

// Fields whose flag is clear keep their old value, which lets NIM_MODIFY change just the tip, for
// example.
void take(Icon& icon, const NOTIFYICONDATAW& data) {
  if (data.uFlags & NIF_MESSAGE) icon.callbackMessage = data.uCallbackMessage;
  if (data.uFlags & NIF_ICON) icon.icon = data.hIcon;
  if (data.uFlags & NIF_TIP) {
    const WCHAR* end = std::find(std::begin(data.szTip), std::end(data.szTip), u'\0');
    icon.tip.assign(std::begin(data.szTip), end);
  }
}

}  // namespace

std::vector<Icon> icons() {
  std::lock_guard lock(area().lock);
  return area().icons;
}

std::optional<Icon> find(HWND window, UINT id) {
  std::lock_guard lock(area().lock);
  auto it = findLocked(window, id);
  if (it == area().icons.end()) return std::nullopt;
  return *it;
}

BOOL mouse(HWND window, UINT id, UINT mouseMessage) {
  UINT callback = 0;
  {
    // The lock covers the lookup and the cursor move, and is released before the message is
    // posted.
    std::lock_guard lock(area().lock);
    auto it = findLocked(window, id);
    if (it == area().icons.end()) return FALSE;
    if (!IsWindow(window)) {
      area().icons.erase(it);
      return FALSE;
    }
    callback = it->callbackMessage;
    // The icons sit side by side at the screen's bottom right, in the order added; the mouse is on this one.
    const auto index = static_cast<int>(it - area().icons.begin());
    // Aims at the middle of the icon's 24-pixel cell, counting from the right: on a 1280 x 1024
    // screen the first icon gives (1268, 1012) and the second (1244, 1012).
    SetCursorPos(GetSystemMetrics(SM_CXSCREEN) - kIconPitch * (index + 1) + kIconPitch / 2,
                 GetSystemMetrics(SM_CYSCREEN) - kIconPitch / 2);
  }
  return PostMessageW(window, callback, id, static_cast<LPARAM>(mouseMessage));
}

}  // namespace tray

BOOL Shell_NotifyIconW(DWORD message, const NOTIFYICONDATAW* data) {
  if (data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard lock(tray::area().lock);
  auto it = tray::findLocked(data->hWnd, data->uID);
  bool present = it != tray::area().icons.end();
  switch (message) {
    case NIM_ADD:
      if (present || !IsWindow(data->hWnd)) return FALSE;
      // Starts with no callback, icon or tip, so whatever the flags leave out stays empty.
      tray::area().icons.push_back(tray::Icon{data->hWnd, data->uID, 0, nullptr, {}});
      tray::take(tray::area().icons.back(), *data);
      return TRUE;
    case NIM_MODIFY:
      if (!present) return FALSE;
      tray::take(*it, *data);
      return TRUE;
    case NIM_DELETE:
      if (!present) return FALSE;
      tray::area().icons.erase(it);
      return TRUE;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
}
