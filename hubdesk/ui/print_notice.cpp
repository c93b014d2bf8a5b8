/*
 * Places the notice and takes ownership of each posted text record, so that the handled and the
 * dropped path both free it.
 */
#include "hubdesk/ui/print_notice.h"

#include <memory>

#include "hubdesk/ui/print_listener.h"
#include "platform/mfc/screen.h"

CPrintNotice::CPrintNotice() {
  OnMessage(WM_USER_SHOW_PRINT_NOTICE, [this](WPARAM, LPARAM record) {
    std::unique_ptr<PrintNoticeTexts> texts(reinterpret_cast<PrintNoticeTexts*>(record));
    if (!texts) return LRESULT{0};
    SetTexts(texts->first, texts->second);
    // On a 1920 by 1080 screen this gives 1670 and 830.
    const int left = GetSystemMetrics(SM_CXSCREEN) - kCornerOffset;
    const int top = GetSystemMetrics(SM_CYSCREEN) - kCornerOffset;
    // Above every other window without taking the focus from the person's work, then raised.
    SetWindowPos(HWND_TOPMOST, left, top, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW | SWP_NOACTIVATE);
    SetForegroundWindow(GetSafeHwnd());
    return LRESULT{0};
  });
}

void CPrintNotice::OnPostedMessageDropped(const MSG& message) {
  // Other messages carry something else in lParam, which must not be deleted as a record.
  if (message.message == WM_USER_SHOW_PRINT_NOTICE)
    delete reinterpret_cast<PrintNoticeTexts*>(message.lParam);
}
