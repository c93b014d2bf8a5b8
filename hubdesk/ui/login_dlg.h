#pragma once
// The administrator's login to a server box: the name and password go to the configuration fetch,
// which closes this dialog and reports to the main dialog.
#include <cstdint>
#include <string>

#include "hubdesk/ui/dialog_support.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/dialog.h"

constexpr UINT IDD_LOGIN = 334;
constexpr UINT IDB_LOGIN = 340;
constexpr UINT IDC_LOGIN_USER = 1002;
constexpr UINT IDC_LOGIN_PASSWORD = 1077;
constexpr UINT IDC_LOGIN_PICTURE = 1097;
constexpr UINT IDC_LOGIN_WAIT = 1107;

class CLoginDlg : public CDialog {
 public:
  explicit CLoginDlg(CWnd* owner = nullptr);
  ~CLoginDlg() override;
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

  CButton ok_, cancel_;
  CEdit user_, password_;
  CStatic userLabel_, passwordLabel_, picture_, wait_;
  HBITMAP bitmap_ = nullptr;
  uint64_t fetch_ = 0;  // the ticket of the fetch this dialog started
  SmallProgramIcon icon_;
};
