#include "hubdesk/ui/msg_box.h"

#include "hubdesk/ui/dialog_support.h"
#include "hubdesk/ui/server_config.h"

CMsgBox::CMsgBox() {
  OnMessage(WM_CREATE, [this](WPARAM, LPARAM) {
    g_hMsgBoxWnd = GetSafeHwnd();
    CreateControl(band_, this, IDC_MSG_BAND, "", DialogUnits(0, 0, 223, 40));
    band_.ShowWindow(FALSE);  // a layout rectangle only
    CreateControl(first_, this, IDC_MSG_FIRST, "Static", DialogUnits(10, 52, 203, 24));
    CreateControl(second_, this, IDC_MSG_SECOND, "Static", DialogUnits(10, 82, 203, 36));
    return LRESULT{0};
  });
  OnMessage(WM_DESTROY, [this](WPARAM, LPARAM) {
    if (g_hMsgBoxWnd == GetSafeHwnd()) g_hMsgBoxWnd = nullptr;
    return LRESULT{0};
  });
  OnMessage(WM_USER_CLOSE_MESSAGE_BOX, [this](WPARAM, LPARAM) {
    ShowWindow(FALSE);
    return LRESULT{0};
  });
  OnCommand(IDCANCEL, [this] { ShowWindow(FALSE); });
}

BOOL CMsgBox::CreateModeless() {
  if (!Create("", DialogUnits(0, 0, 223, 127), nullptr, IDD_MSG_BOX)) return FALSE;
  OnInitDialog();
  ShowWindow(FALSE);
  return TRUE;
}

void CMsgBox::SetTexts(const std::string& first, const std::string& second) {
  first_.SetWindowText(first);
  second_.SetWindowText(second);
}
