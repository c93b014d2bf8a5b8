#pragma once
// The restart wait: shown after a configuration write while the server box restarts; its Close comes
// back when the wait thread reports the end of the wait, and closes the configuration dialog too.
#include "platform/mfc/controls.h"
#include "platform/mfc/dialog.h"

constexpr UINT IDD_RESTART = 337;
constexpr UINT IDC_RESTART_NOTICE = 1094;

class CRestartDlg : public CDialog {
 public:
  CRestartDlg();
  void ApplyLanguageTexts();

 private:
  void OnRestartFinish();

  CStatic notice_;
  CButton close_;
};
