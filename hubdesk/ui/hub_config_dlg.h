#pragma once
// The server configuration dialog of a server box in another subnet.
#include "hubdesk/ui/modeless_dialog.h"

class CHubDeskDlg : public CModelessDialog {
 public:
  static constexpr UINT IDD = 335;
  explicit CHubDeskDlg(CWnd* owner) : CModelessDialog(IDD, owner) {}
};
