#pragma once
// The request dialog: asks the holder of a device to hand it over.
#include "hubdesk/ui/modeless_dialog.h"

class CSendRequestDlg : public CModelessDialog {
 public:
  static constexpr UINT IDD = 315;
  explicit CSendRequestDlg(CWnd* owner) : CModelessDialog(IDD, owner) {}
};
