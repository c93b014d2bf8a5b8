#include "hubdesk/ui/print_notice.h"

#include <memory>

#include "hubdesk/ui/print_listener.h"
#include "platform/mfc/screen.h"

CPrintNotice::CPrintNotice() {
  OnMessage(WM_USER_SHOW_PRINT_NOTICE, [this](WPARAM, LPARAM record) {
    std::unique_ptr<PrintNoticeTexts> texts(reinterpret_cast<PrintNoticeTexts*>(record));
    if (!texts) return LRESULT{0};
    SetTexts(texts->first, texts->second);
    const RECT now = GetWindowRect();
    const LONG left = GetSystemMetrics(SM_CXSCREEN) - kCornerOffset;
    const LONG top = GetSystemMetrics(SM_CYSCREEN) - kCornerOffset;
    MoveWindow(RECT{left, top, left + (now.right - now.left), top + (now.bottom - now.top)});
    ShowWindow(TRUE);
    return LRESULT{0};
  });
}

void CPrintNotice::OnPostedMessageDropped(const MSG& message) {
  if (message.message == WM_USER_SHOW_PRINT_NOTICE)
    delete reinterpret_cast<PrintNoticeTexts*>(message.lParam);
}
