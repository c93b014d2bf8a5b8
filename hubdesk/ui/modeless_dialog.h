#pragma once
// A modeless dialog of Hub Desk: made hidden, as its template is, when the main window is created, and
// shown by the feature that uses it. Its owner is the main window; it is top-level unless made inside
// another dialog.
#include "platform/mfc/dialog.h"

class CModelessDialog : public CDialog {
 public:
  CModelessDialog(UINT templateId, CWnd* owner) : CDialog(owner), templateId_(templateId) {}

  // Creates the window hidden and initialises it; `parent` null makes it top-level.
  BOOL CreateModeless(CWnd* parent = nullptr) {
    if (!Create(GetWindowText(), GetWindowRect(), parent, 0)) return FALSE;
    ShowWindow(FALSE);
    OnInitDialog();
    return TRUE;
  }
  UINT TemplateId() const { return templateId_; }

 private:
  UINT templateId_;
};
