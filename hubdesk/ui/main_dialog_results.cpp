// The main window's handling of command results and login results.
#include <memory>

#include "hubdesk/core/debug_log.h"
#include "hubdesk/core/settings_file.h"
#include "hubdesk/ui/command_results.h"
#include "hubdesk/ui/dialog_support.h"
#include "hubdesk/ui/general_configuration.h"
#include "hubdesk/ui/hub_desk_dlg.h"
#include "hubdesk/ui/main_dialog.h"
#include "hubdesk/ui/server_config.h"
#include "platform/mfc/message_box.h"

LRESULT CLumoraHubDeskDlg::CmdCallpack(WPARAM code, LPARAM lParam) {
  const std::unique_ptr<CCmdResult> record(reinterpret_cast<CCmdResult*>(lParam));
  const CmdResultPlan plan = PlanCmdResult(static_cast<int>(code), record.get());
  // At exit no box holds up the shut-down: the give-back's failures go to the log only.
  if (plan.messageText != nullptr && !m_bShuttingDown)
    MessageBox(this, GetLanguageTexts().GetString(plan.messageText, "VALUE"), m_strTitle);
  // The request window hears only its own connect's results (WM_USER_REQUEST_CONNECT_RESULT).
  if (plan.hideIncomingRequest && m_pReceiveRequestDlg != nullptr && m_pReceiveRequestDlg->IsWindowVisible())
    m_pReceiveRequestDlg->ShowWindow(FALSE);
  if (plan.runWiaScanSheet) {
    DebugLog("[hx] CmdCallpack SCANNER_TRY_CONNECT .\n");
    m_workers.RunNetworkScanWizard(record->serverIp, record->deviceNo);
  }
  if (plan.endScanSheet) m_workers.EndNetworkScanWizardAfterFailure();
  if (plan.updateButtonStates) UpdateButtonStates(record->serverIp, record->deviceNo);
  if (plan.clearScanFlag) m_bScanInProgress = false;
  if (plan.giveScannerBack)
    m_workers.QueueCommand(
        new CDisconnectDeviceCmd(record->serverIp, record->deviceNo, 1, WM_USER_CMD_RESULT));
  if (plan.redraw) Invalidate();
  return 0;
}

LRESULT CLumoraHubDeskDlg::OnServerConfigData(WPARAM code, LPARAM lParam) {
  const std::unique_ptr<CServerConfigData> record(reinterpret_cast<CServerConfigData*>(lParam));
  if (const char* key = LoginResultText(static_cast<int>(code)); key != nullptr) {
    MessageBox(this, GetLanguageTexts().GetString(key, "VALUE"), m_strTitle);
    return 0;
  }
  if (record == nullptr || m_pConfigDlg == nullptr || m_pGeneralConfigDlg == nullptr) return 0;
  if (record->general == nullptr || record->tcpip == nullptr) {
    DebugLog("[hx] login result without its configuration blocks\n");
    return 0;
  }
  m_pConfigDlg->InitConfiguration(record->identify);
  CentreOnScreen(*m_pConfigDlg);
  m_pConfigDlg->ShowWindow(TRUE);
  m_pGeneralConfigDlg->ShowSettings(record->serverIp, *record->general, *record->tcpip);
  // Below the tabs, inside the tab control's display area; PlaceInTab shows the page.
  m_pGeneralConfigDlg->PlaceInTab(m_pConfigDlg->GetTab());
  return 0;
}
