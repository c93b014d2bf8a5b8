// The CWnd members of painting that need no queue: screen coordinates, the font and the icons.
#include "platform/mfc/wnd.h"

// The sum of the corners up the parent chain: a child at (10, 5) in a top-level window at (100,
// 50) starts at (110, 55) on the screen.
POINT CWnd::screenOrigin() const {
  POINT origin{rect_.left, rect_.top};
  for (const CWnd* up = parent_; up != nullptr; up = up->parent_) {
    origin.x += up->rect_.left;
    origin.y += up->rect_.top;
  }
  return origin;
}

void CWnd::GetWindowRect(RECT* rect) const {
  if (rect == nullptr) return;
  POINT origin = screenOrigin();
  *rect = RECT{origin.x, origin.y, origin.x + rect_.Width(), origin.y + rect_.Height()};
}

void CWnd::ScreenToClient(RECT* rect) const {
  if (rect == nullptr) return;
  POINT origin = screenOrigin();
  *rect = RECT{rect->left - origin.x, rect->top - origin.y, rect->right - origin.x, rect->bottom - origin.y};
}

void CWnd::ClientToScreen(RECT* rect) const {
  if (rect == nullptr) return;
  POINT origin = screenOrigin();
  *rect = RECT{rect->left + origin.x, rect->top + origin.y, rect->right + origin.x, rect->bottom + origin.y};
}

// Stores the pointer alone, so the font must outlive its use by the window.
void CWnd::SetFont(CFont* font, BOOL redraw) {
  font_ = font;
  if (redraw) Invalidate();
}

// Hands back the icon the slot held before, or null; neither icon is destroyed here.
HICON__* CWnd::SetIcon(HICON__* icon, BOOL big) {
  HICON__*& slot = big ? bigIcon_ : smallIcon_;
  HICON__* previous = slot;
  slot = icon;
  return previous;
}
