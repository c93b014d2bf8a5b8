#pragma once
// The general page of the server configuration dialog.
#include "hubdesk/ui/modeless_dialog.h"

class CGeneralConfiguration : public CModelessDialog {
 public:
  static constexpr UINT IDD = 336;
  explicit CGeneralConfiguration(CWnd* owner) : CModelessDialog(IDD, owner) {}
};
