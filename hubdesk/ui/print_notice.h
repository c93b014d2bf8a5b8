#pragma once
/*
 * The print-job watcher's own notice window: a CMsgBox created hidden on the user-interface thread and
 * driven only by the messages the watcher posts to it. WM_USER_SHOW_PRINT_NOTICE sets the two texts of
 * its PrintNoticeTexts record (freed here, also when the window goes before the message is handled)
 * and shows the window topmost and in the foreground, its top-left corner 250 pixels left of the
 * screen's right edge and 250 pixels above its bottom edge, its size unchanged; WM_USER_CLOSE_MESSAGE_BOX
 * hides it (CMsgBox).
 */
#include "hubdesk/ui/msg_box.h"

class CPrintNotice : public CMsgBox {
 public:
  static constexpr int kCornerOffset = 250;

  CPrintNotice();

 protected:
  void OnPostedMessageDropped(const MSG& message) override;
};
