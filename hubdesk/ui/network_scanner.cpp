/*
 * Routes scan requests either to a modal TWAIN dialog or to the shared WIA scan manager, which
 * starts the jobs and holds the wizard sheet.
 */
#include "hubdesk/ui/network_scanner.h"

#include "hubdesk/core/commands.h"
#include "hubdesk/ui/twain_dlg.h"
#include "hubdesk/ui/wia_scan.h"
#include "hubdesk/ui/wia_wizard.h"

bool IsTwainScannerVendor(const std::string& vendorId) {
  // The comparison is exact and case-sensitive, so "04e8" would not match.
  return vendorId == "04E8" || vendorId == "0482" || vendorId == "04DD";
}

intptr_t RunTwainScanDialog(CWnd* owner, const std::string& manufacturer, const std::string& product) {
  CTwainDlg dialog(owner);
  dialog.m_strTitle = manufacturer + " " + product;
  return dialog.DoModal();
}

void StartNetworkScan(const std::string& wiaDeviceId, const std::string& serverIp,
                      const std::string& deviceNo) {
  // Allocated on the heap because the job outlives this call; the pointer goes to the manager and
  // is not deleted here.
  auto* record = new CCmdResult;
  record->kind = SCANNER_TRY_CONNECT;
  record->ok = 1;
  record->serverIp = serverIp;
  record->deviceNo = deviceNo;
  GetWiaScanManager().StartWiaScan(wiaDeviceId, record);
}

void RunNetworkScanWizard(const std::string& serverIp, const std::string& deviceNo) {
  GetWiaScanManager().RunWiaScanSheet(serverIp, deviceNo);
}

void EndNetworkScanWizardAfterFailure() {
  CWIAPropertySheet* sheet = GetWiaScanManager().GetSheet();
  // The sheet object can exist without a live or visible window, so all three conditions must hold
  // before EndDialog.
  if (sheet != nullptr && IsWindow(sheet->GetSafeHwnd()) && sheet->IsWindowVisible())
    sheet->EndDialog(kScanSheetFailed);
}
