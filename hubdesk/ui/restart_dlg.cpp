#include "hubdesk/ui/restart_dlg.h"

#include "hubdesk/core/debug_log.h"
#include "hubdesk/ui/dialog_support.h"
#include "hubdesk/ui/server_config.h"

CRestartDlg::CRestartDlg() {
  OnMessage(WM_CREATE, [this](WPARAM, LPARAM) {
    g_hRestartWnd = GetSafeHwnd();
    CreateControl(notice_, this, IDC_RESTART_NOTICE, "Please wait... The server is restarting now...",
                  DialogUnits(7, 7, 210, 36));
    CreateControl(close_, this, IDCANCEL, "Close", DialogUnits(86, 49, 50, 14));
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
  OnCommand(IDCANCEL, [this] {
    PostMessageW(g_hConfigWnd, WM_USER_RESTART_CLOSED, 0, 0);
    ShowWindow(FALSE);
  });
}

BOOL CRestartDlg::CreateModeless() {
  if (!Create("", DialogUnits(0, 0, 224, 70), nullptr, IDD_RESTART)) return FALSE;
  ShowWindow(FALSE);
  return TRUE;
}

void CRestartDlg::ApplyLanguageTexts() {
  notice_.SetWindowText(LanguageText("txt_Restart_PleaseWait") + "\n\n" +
                        LanguageText("txt_Restart_RestartNow"));
  close_.SetWindowText(LanguageText("txt_Close"));
}

void CRestartDlg::OnRestartFinish() {
  DebugLog("OnRestartFinish\n");
  notice_.SetWindowText("\n" + LanguageText("txt_Restart_Success"));
  close_.EnableWindow(TRUE);
}
