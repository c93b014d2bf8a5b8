/*
 * Shows the restart notice and reports its closing to the configuration window. The window
 * publishes its handle in g_hRestartWnd from WM_CREATE to WM_DESTROY; WM_USER_RESTART_FINISH then
 * switches the notice to success and enables Close.
 */
#include "hubdesk/ui/restart_dlg.h"

#include "hubdesk/core/debug_log.h"
#include "hubdesk/ui/dialog_support.h"
#include "hubdesk/ui/server_config.h"

namespace {

DialogTemplate restartTemplate() {
  return DialogTemplate{
      "",
      0,
      0,
      0,
      224,
      70,
      {
          {ControlKind::Button, IDCANCEL, "Close", BS_PUSHBUTTON | WS_TABSTOP, 87, 49, 50, 14},
          {ControlKind::Static, IDC_RESTART_NOTICE, "Please wait... The server is restarting now...",
           SS_CENTER, 7, 7, 210, 36},
      }};
}

}  // namespace

CRestartDlg::CRestartDlg() : CDialog(restartTemplate()) {
  BindControl(IDC_RESTART_NOTICE, notice_);
  BindControl(IDCANCEL, close_);
  OnMessage(WM_CREATE, [this](WPARAM, LPARAM) {
    g_hRestartWnd = GetSafeHwnd();
    return LRESULT{0};
  });
  OnMessage(WM_DESTROY, [this](WPARAM, LPARAM) {
    if (g_hRestartWnd == GetSafeHwnd()) g_hRestartWnd = nullptr;
    return LRESULT{0};
  });
  OnMessage(WM_USER_RESTART_FINISH, [this](WPARAM, LPARAM) {
    OnRestartFinish();
    return LRESULT{0};
  });
  // A modeless dialog's cancel hides it.
  OnCommand(IDCANCEL, [this] {
    // Posted rather than sent, so hiding this dialog does not wait for the configuration window to
    // handle the message.
    PostMessageW(g_hConfigWnd, WM_USER_RESTART_CLOSED, 0, 0);
    ShowWindow(FALSE);
  });
}

void CRestartDlg::ApplyLanguageTexts() {
  notice_.SetWindowText(LanguageText("txt_Restart_PleaseWait") + "\n\n" +
                        LanguageText("txt_Restart_RestartNow"));
  close_.SetWindowText(LanguageText("txt_Close"));
}

void CRestartDlg::OnRestartFinish() {
  DebugLog("OnRestartFinish\n");
  // The waiting text has an empty line between its two parts; the leading break puts the success
  // text at that middle line when neither part wraps.
  notice_.SetWindowText("\n" + LanguageText("txt_Restart_Success"));
  close_.EnableWindow(TRUE);
}
