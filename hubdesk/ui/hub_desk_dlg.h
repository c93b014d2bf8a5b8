#pragma once
// The server configuration dialog: validates the general page's fields, writes the server box's name
// and TCP/IP settings, and shows the restart wait. While it is open a poll of the page enables Restore
// once the address or mask differs from the one first shown.
#include <memory>
#include <string>

#include "hubdesk/ui/dialog_support.h"
#include "hubdesk/ui/restart_dlg.h"
#include "hubdesk/ui/server_config.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/dialog.h"

constexpr UINT IDD_HUBDESK_CONFIG = 335;
constexpr UINT IDC_CONFIG_TAB = 1080;
constexpr UINT IDC_RESTORE = 1093;

class CHubDeskDlg : public CDialog {
 public:
  explicit CHubDeskDlg(CWnd* owner = nullptr);
  ~CHubDeskDlg() override;
  // Creates the hidden dialog, its tab control and the hidden restart wait.
  BOOL CreateModeless() { return Create(GetOwner()); }
  // Prepares the dialog for the server box with this identify and starts the poll; the caller then
  // centres and shows it.
  void InitConfiguration(const std::string& identify);
  void ApplyLanguageTexts();

  CTabCtrl& GetTab() { return m_tab; }
  CRestartDlg& GetRestartDlg() { return *m_pRestartDlg; }

  std::string identify;
  std::string serverName, ipAddress, subnetMask;
  int dhcp = 0;
  std::string baselineIp, baselineMask;

 protected:
  BOOL OnInitDialog() override;
  void OnPostedMessageDropped(const MSG& message) override;

 private:
  void OnApply();
  void OnGeneralApply(CGeneralConfigInfo* record);
  void OnGeneralPoll(CGeneralConfigInfo* record);
  void OnRestore();
  void OnClose();
  void enableButtons(BOOL apply, BOOL restore, BOOL close);

  std::unique_ptr<CRestartDlg> m_pRestartDlg;
  CTabCtrl m_tab;
  CButton apply_, restore_, close_;
  SmallProgramIcon icon_;
};
