#include "platform/mfc/screen.h"

#include <mutex>
#include <optional>

#include "platform/win32/win32_error.h"

namespace {

struct Screen {
  int width = mfc::kHeadlessScreenWidth;
  int height = mfc::kHeadlessScreenHeight;
  RECT workArea{0, 0, mfc::kHeadlessScreenWidth, mfc::kHeadlessScreenHeight - mfc::kHeadlessTaskBarHeight};
};

std::mutex g_lock;
Screen g_screen;
std::optional<POINT> g_cursor;

}  // namespace

int GetSystemMetrics(int index) {
  std::lock_guard lock(g_lock);
  switch (index) {
    case SM_CXSCREEN:
      return g_screen.width;
    case SM_CYSCREEN:
      return g_screen.height;
    case SM_CXICON:
    case SM_CYICON:
      return 32;
    case SM_CXSMICON:
    case SM_CYSMICON:
      return 16;
    default:
      return 0;
  }
}

BOOL SystemParametersInfo(UINT action, UINT, void* data, UINT) {
  if (action != SPI_GETWORKAREA || data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard lock(g_lock);
  *static_cast<RECT*>(data) = g_screen.workArea;
  return TRUE;
}

BOOL GetCursorPos(POINT* point) {
  if (point == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard lock(g_lock);
  *point = g_cursor.value_or(POINT{g_screen.width / 2, g_screen.height / 2});
  return TRUE;
}

BOOL SetCursorPos(int x, int y) {
  std::lock_guard lock(g_lock);
  g_cursor = POINT{x, y};
  return TRUE;
}

namespace mfc {

void SetScreen(int width, int height, const RECT& workArea) {
  std::lock_guard lock(g_lock);
  g_screen = Screen{width, height, workArea};
}

void ResetScreen() {
  std::lock_guard lock(g_lock);
  g_screen = Screen{};
}

}  // namespace mfc
