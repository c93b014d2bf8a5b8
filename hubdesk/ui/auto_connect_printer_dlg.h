/*
 * A thin modeless dialog that only passes its number, 341, and its owner to the base class.
 */
#pragma once
// The auto-connect printer dialog.
#include "hubdesk/ui/modeless_dialog.h"

class CAutoConnectPrinterDlg : public CModelessDialog {
 public:
  static constexpr UINT IDD = 341;
  explicit CAutoConnectPrinterDlg(CWnd* owner) : CModelessDialog(IDD, owner) {}
};
