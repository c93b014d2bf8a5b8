#pragma once
// The program's modeless message box.
#include "hubdesk/ui/modeless_dialog.h"

class CMsgBox : public CModelessDialog {
 public:
  static constexpr UINT IDD = 368;
  explicit CMsgBox(CWnd* owner) : CModelessDialog(IDD, owner) {}
};
