#include "hubdesk/ui/login_dlg.h"

#include "hubdesk/ui/config_threads.h"
#include "hubdesk/ui/dialog_support.h"
#include "hubdesk/ui/server_config.h"
#include "platform/mfc/message_box.h"

CLoginDlg::CLoginDlg(CWnd* owner) : CDialog(owner) {
  SetWindowText("Login");
  MoveWindow(DialogUnits(0, 0, 235, 90));
  OnMessage(WM_CREATE, [this](WPARAM, LPARAM) {
    CreateControl(ok_, this, IDOK, "OK", DialogUnits(120, 69, 50, 14));
    CreateControl(cancel_, this, IDCANCEL, "Cancel", DialogUnits(177, 69, 50, 14));
    CreateControl(user_, this, IDC_LOGIN_USER, "", DialogUnits(125, 14, 100, 13));
    CreateControl(password_, this, IDC_LOGIN_PASSWORD, "", DialogUnits(125, 34, 100, 13));
    CreateControl(userLabel_, this, 1078, "Administrator:", DialogUnits(62, 16, 60, 10));
    CreateControl(passwordLabel_, this, 1079, "Password: ", DialogUnits(62, 36, 60, 10));
    CreateControl(picture_, this, 1097, "", DialogUnits(10, 10, 42, 42));
    CreateControl(wait_, this, IDC_LOGIN_WAIT, "Static", DialogUnits(62, 53, 160, 10));
    wait_.ShowWindow(FALSE);
    return LRESULT{0};
  });
  OnMessage(WM_DESTROY, [this](WPARAM, LPARAM) {
    if (g_hLoginWnd == GetSafeHwnd()) g_hLoginWnd = nullptr;
    return LRESULT{0};
  });
  OnCommand(IDOK, [this] { OnLogin(); });
  OnMessage(WM_USER_LOGIN_DONE, [this](WPARAM, LPARAM) {
    CGetConfigThread::GetInstance().Join();  // it posted this as its last step but one
    EndDialog(IDOK);
    return LRESULT{0};
  });
}

BOOL CLoginDlg::OnInitDialog() {
  g_hLoginWnd = GetSafeHwnd();
  g_strLoginIdentify = identify;
  g_strLoginServerIp = serverIp;
  user_.SetWindowText("");
  password_.SetWindowText("");
  ApplyLanguageTexts();
  return FALSE;  // the focus is in the name
}

void CLoginDlg::ApplyLanguageTexts() {
  SetWindowText(LanguageText("txt_Login_Title") + " " + serverName);
  userLabel_.SetWindowText(LanguageText("txt_Login_Admin"));
  passwordLabel_.SetWindowText(LanguageText("txt_Login_Pwd"));
  wait_.SetWindowText(LanguageText("txt_Login_Wait"));
  ok_.SetWindowText(LanguageText("txt_OK"));
  cancel_.SetWindowText(LanguageText("txt_Cancel"));
}

void CLoginDlg::setWaiting(bool waiting) {
  wait_.ShowWindow(waiting);
  for (CWnd* control : {&user_, &password_, &ok_, &cancel_}) control->EnableWindow(!waiting);
}

void CLoginDlg::OnLogin() {
  g_strLoginUser = user_.GetWindowText();
  WipeString(g_strLoginPassword);
  g_strLoginPassword = password_.GetWindowText();
  if (g_strLoginUser.empty()) {
    WipeString(g_strLoginPassword);
    MessageBox(this, "Administrator is empty !", "Login", MB_OK);
    return;
  }
  if (g_strLoginPassword.empty()) {
    MessageBox(this, "Password is empty !", "Login", MB_OK);
    return;
  }
  // The typed password leaves the edit with the copy handed to the worker.
  WipeString(const_cast<std::string&>(password_.GetWindowText()));
  if (!CGetConfigThread::GetInstance().StartThread(CGetConfigThread::Mode::Login)) {
    WipeString(g_strLoginPassword);
    MessageBox(this, "The login could not be started. Please try again.", "Login", MB_OK);
    return;
  }
  setWaiting(true);
}
