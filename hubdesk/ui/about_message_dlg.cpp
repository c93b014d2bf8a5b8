#include "hubdesk/ui/about_message_dlg.h"

#include "hubdesk/core/program_state.h"
#include "hubdesk/ui/dialog_support.h"

CAboutMessageDlg::CAboutMessageDlg(CWnd* owner) : CDialog(owner) {
  MoveWindow(DialogUnits(0, 0, 215, 136));
  OnMessage(WM_CREATE, [this](WPARAM, LPARAM) {
    // Hidden group boxes: layout rectangles of the painting only.
    CreateControl(picture_, this, IDC_ABOUT_PICTURE, "", DialogUnits(7, 4, 200, 125));
    CreateControl(version_, this, IDC_ABOUT_VERSION, "", DialogUnits(102, 23, 105, 27));
    CreateControl(notice_, this, IDC_ABOUT_NOTICE, "", DialogUnits(27, 63, 174, 55));
    for (CWnd* box : {&picture_, &version_, &notice_}) box->ShowWindow(FALSE);
    return LRESULT{0};
  });
}

BOOL CAboutMessageDlg::OnInitDialog() {
  ApplyLanguageTexts();
  return TRUE;
}

void CAboutMessageDlg::ApplyLanguageTexts() {
  productVersion = ReadProductVersion(registryKey);
  driverVersion = ReadDriverVersion();
  SetWindowText(LanguageText("txt_AboutHubDesk"));
}

AboutPaintPlan CAboutMessageDlg::PlanPaint() const {
  AboutTexts texts{LanguageText("txt_SoftwareVersion"),
                   LanguageText("txt_DriverVersion"),
                   productVersion,
                   driverVersion,
                   LanguageText("txt_CopyRight1"),
                   LanguageText("txt_CopyRight2"),
                   LanguageText("txt_Website"),
                   LanguageText("txt_Email")};
  // The children's rectangles are already in client coordinates.
  return PlanAboutPaint(g_strCompany, picture_.GetWindowRect(), version_.GetWindowRect(),
                        notice_.GetWindowRect(), texts);
}
