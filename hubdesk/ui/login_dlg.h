#pragma once
// The administrator's login to a server box: the name and password go to the configuration fetch,
// which closes this dialog and reports to the main dialog.
#include <string>

#include "platform/mfc/dialog.h"

constexpr UINT IDD_LOGIN = 334;
constexpr UINT IDC_LOGIN_USER = 1002;
constexpr UINT IDC_LOGIN_PASSWORD = 1077;
constexpr UINT IDC_LOGIN_WAIT = 1107;

class CLoginDlg : public CDialog {
 public:
  explicit CLoginDlg(CWnd* owner = nullptr);
  void ApplyLanguageTexts();

  // Set by the caller before DoModal.
  std::string serverName;
  std::string serverIp;
  std::string identify;

 protected:
  BOOL OnInitDialog() override;

 private:
  void OnLogin();
  void setWaiting(bool waiting);

  CWnd ok_, cancel_, user_, password_, userLabel_, passwordLabel_, picture_, wait_;
};
