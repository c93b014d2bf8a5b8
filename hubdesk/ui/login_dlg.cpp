#include "hubdesk/ui/login_dlg.h"

#include "hubdesk/ui/config_threads.h"
#include "hubdesk/ui/server_config.h"
#include "platform/mfc/gdi.h"
#include "platform/mfc/message_box.h"
#include "hubdesk/ui/dialog_support.h"

namespace {

DialogTemplate loginTemplate() {
  using K = ControlKind;
  return DialogTemplate{
      "Login",
      0,
      0,
      0,
      235,
      90,
      {
          {K::Button, IDOK, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 120, 69, 50, 14},
          {K::Button, IDCANCEL, "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 177, 69, 50, 14},
          {K::Edit, IDC_LOGIN_USER, "", ES_AUTOHSCROLL | WS_TABSTOP, 125, 14, 100, 13},
          {K::Edit, IDC_LOGIN_PASSWORD, "", ES_AUTOHSCROLL | ES_PASSWORD | WS_TABSTOP, 125, 34, 100, 13},
          // Two lines high: the Russian caption wraps.
          {K::Static, 1078, "Administrator:", SS_LEFT, 62, 16, 60, 18},
          {K::Static, 1079, "Password: ", SS_LEFT, 62, 36, 60, 10},
          {K::Static, IDC_LOGIN_PICTURE, "", SS_BITMAP, 10, 10, 42, 42},
          {K::Static, IDC_LOGIN_WAIT, "Static", SS_LEFT, 62, 53, 160, 10, true},
      }};
}

}  // namespace

CLoginDlg::CLoginDlg(CWnd* owner) : CDialog(loginTemplate(), owner) {
  BindControl(IDOK, ok_);
  BindControl(IDCANCEL, cancel_);
  BindControl(IDC_LOGIN_USER, user_);
  BindControl(IDC_LOGIN_PASSWORD, password_);
  BindControl(1078, userLabel_);
  BindControl(1079, passwordLabel_);
  BindControl(IDC_LOGIN_PICTURE, picture_);
  BindControl(IDC_LOGIN_WAIT, wait_);
  OnMessage(WM_DESTROY, [this](WPARAM, LPARAM) {
    if (g_hLoginWnd == GetSafeHwnd()) g_hLoginWnd = nullptr;
    return LRESULT{0};
  });
  OnCommand(IDOK, [this] { OnLogin(); });
  OnMessage(WM_USER_LOGIN_DONE, [this](WPARAM, LPARAM) {
    // Only this login's fetch, which posted this as its last step but one: a re-read still waiting on a
    // silent box is not this dialog's to wait for.
    CGetConfigThread::GetInstance().JoinOne(fetch_);
    EndDialog(IDOK);
    return LRESULT{0};
  });
}

CLoginDlg::~CLoginDlg() {
  if (bitmap_ != nullptr) DeleteObject(bitmap_);
}

BOOL CLoginDlg::OnInitDialog() {
  g_hLoginWnd = GetSafeHwnd();
  icon_.SetOn(*this);
  // In the middle of the main window (of the screen while that is in the tray), not at the screen's corner.
  CentreOnOwner(*this, GetOwner());

  bitmap_ = LoadBitmapResource(IDB_LOGIN);
  picture_.SetBitmap(bitmap_);
  g_strLoginIdentify = identify;
  g_strLoginServerIp = serverIp;
  user_.SetWindowText("");
  password_.SetWindowText("");
  user_.SetFocus();
  password_.SetPasswordChar('*');
  ApplyLanguageTexts();
  return FALSE;  // the focus is set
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
  for (CWnd* control : {static_cast<CWnd*>(&user_), static_cast<CWnd*>(&password_), static_cast<CWnd*>(&ok_),
                        static_cast<CWnd*>(&cancel_)}) {
    control->EnableWindow(!waiting);
  }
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
  // The typed password leaves the edit (which overwrites it) with the one copy handed to the worker.
  password_.SetWindowText("");
  if (!CGetConfigThread::GetInstance().StartThread(CGetConfigThread::Mode::Login, identify, &fetch_)) {
    WipeString(g_strLoginPassword);
    MessageBox(this, "The login could not be started. Please try again.", "Login", MB_OK);
    return;
  }
  setWaiting(true);
}
