#pragma once
// The incoming-request dialog: another computer asks for a device this one holds.
#include "hubdesk/ui/modeless_dialog.h"

class CRecieveRequestDlg : public CModelessDialog {
 public:
  static constexpr UINT IDD = 320;
  explicit CRecieveRequestDlg(CWnd* owner) : CModelessDialog(IDD, owner) {}
};
