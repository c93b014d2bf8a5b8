#include "hubdesk/ui/send_request_dlg.h"

#include <mutex>

#include "hubdesk/core/commands.h"
#include "hubdesk/core/debug_log.h"
#include "hubdesk/core/program_state.h"
#include "hubdesk/core/server_model.h"
#include "platform/mfc/message_box.h"
#include "platform/win32/win32_error.h"

namespace {

DialogTemplate sendRequestTemplate() {
  DialogTemplate dialog{
      "",
      0,
      0,
      0,
      290,
      132,
      {
          {ControlKind::Static, IDC_REQUEST_DESCRIPTION, "", SS_CENTER, 8, 6, 274, 22},
          {ControlKind::Button, IDC_REQUEST_PICTURE, "", BS_GROUPBOX, 8, 34, 60, 60, true},
          {ControlKind::Button, IDC_REQUEST_YES, "", BS_DEFPUSHBUTTON | WS_TABSTOP, 172, 108, 52, 16},
          {ControlKind::Button, IDC_REQUEST_CANCEL, "", BS_PUSHBUTTON | WS_TABSTOP, 230, 108, 52, 16},
      }};
  AddRequestDetailRows(dialog.items);
  return dialog;
}

}  // namespace

CSendRequestDlg::CSendRequestDlg(CWnd* owner, HubDeskWorkers& workers)
    : CRequestDialog(sendRequestTemplate(), owner, workers) {
  BindControl(IDC_REQUEST_DESCRIPTION, m_description);
  BindControl(IDC_REQUEST_PICTURE, m_picture);
  OnCommand(IDC_REQUEST_YES, [this] { OnBnClickedYes(); });
  OnCommand(IDC_REQUEST_CANCEL, [this] { OnBnClickedCancel(); });
  OnCommand(IDCANCEL, [this] { OnBnClickedCancel(); });
  OnMessage(WM_USER_REQUEST_RESULT, [this](WPARAM handedOver, LPARAM) {
    // The retry timer's refusal names no device: one for an earlier request's device is not ours.
    if (handedOver != 1 && !RefusalIsOurs()) {
      DebugLog("[hx] refusal for another request ignored\n");
      return LRESULT{0};
    }
    return OnRequestResponse(handedOver);
  });
  OnMessage(WM_PAINT, [this](WPARAM, LPARAM) {
    PaintPicture(m_strPicture, m_picture);
    return LRESULT{0};
  });
  OnMessage(WM_DESTROY, [this](WPARAM, LPARAM) {
    if (g_hSendRequestWnd == GetSafeHwnd()) g_hSendRequestWnd = nullptr;
    return LRESULT{0};
  });
}

BOOL CSendRequestDlg::OnInitDialog() {
  m_icon.SetOn(*this);
  g_hSendRequestWnd = GetSafeHwnd();
  ApplyConfirmTexts();
  ApplyRequestTexts();
  return TRUE;
}

void CSendRequestDlg::ApplyRequestTexts() {
  SetItemText(IDC_REQUEST_USER_LABEL, LanguageText("txt_RemoteUser"));
  SetItemText(IDC_REQUEST_SERVER_LABEL, LanguageText("txt_Server"));
  SetItemText(IDC_REQUEST_DEVICE_LABEL, LanguageText("txt_Device"));
  SetItemText(IDC_REQUEST_YES, LanguageText("txt_OK"));
  SetItemText(IDC_REQUEST_CANCEL, LanguageText("txt_Cancel"));
  for (UINT id : {IDC_REQUEST_DESCRIPTION, IDC_REQUEST_USER, IDC_REQUEST_SERVER, IDC_REQUEST_DEVICE}) {
    // Every request passes here: a control's entry is made once and keeps the description's colour
    // of the state it is in.
    if (ColourOf(static_cast<int>(id)) == nullptr) SetTextColour(static_cast<int>(id), kRequestBlue);
  }
}

void CSendRequestDlg::ApplyConfirmTexts() {
  m_bWaitingForResponse = false;
  SetWindowText(LanguageText("txt_Confirmation"));
  m_description.SetWindowText(LanguageText("txt_RequestDescriptionConfirm"));
  SetDescriptionColour(kRequestBlue);
  if (CWnd* yes = GetDlgItem(IDC_REQUEST_YES)) yes->ShowWindow(TRUE);
  SetItemText(IDC_REQUEST_CANCEL, LanguageText("txt_Cancel"));
  m_strPicture = "SendRequestDlg.png";
}

void CSendRequestDlg::SetDescriptionColour(COLORREF colour) {
  if (ColourOf(IDC_REQUEST_DESCRIPTION) == nullptr) return;
  SetTextColour(IDC_REQUEST_DESCRIPTION, colour);
  UseDescriptionFont(m_description);
}

void CSendRequestDlg::ShowRequest(const std::string& serverIp, const std::string& deviceNo,
                                  const std::string& remoteUser, const std::string& server,
                                  const std::string& device) {
  if (m_bWaitingForResponse) {
    // Asked again for the device it waits for: the request is out already.
    if (serverIp == m_strServerIp && deviceNo == m_strDeviceNo) return;
    // Another device: the waiting request is withdrawn, so its retries end and its answer is not
    // taken for the new one.
    Withdraw();
  }
  m_strServerIp = serverIp;
  m_strDeviceNo = deviceNo;
  ApplyRequestTexts();
  ApplyConfirmTexts();
  SetItemText(IDC_REQUEST_USER, remoteUser);
  SetItemText(IDC_REQUEST_SERVER, server);
  SetItemText(IDC_REQUEST_DEVICE, device);
  Invalidate();
  if (!serverIp.empty() && !deviceNo.empty()) {
    OnBnClickedYes();
  } else {
    ShowAddressError();
  }
}

void CSendRequestDlg::ShowAddressError() {
  MessageBox(this, LanguageText("txt_RequestedDeviceError"), LanguageText("txt_Error"), MB_OK);
}

void CSendRequestDlg::OnBnClickedYes() {
  if (m_strServerIp.empty() || m_strDeviceNo.empty()) {
    ShowAddressError();
    return;
  }
  if (CWnd* yes = GetDlgItem(IDC_REQUEST_YES)) yes->ShowWindow(FALSE);
  m_description.SetWindowText(LanguageText("txt_RequestDescription"));
  SetWindowText(LanguageText("txt_WaitForRequestResponse"));
  m_bWaitingForResponse = true;
  {
    // A stop mark left from an earlier request of this device would let another request's refusal
    // pass for this one's until the command below runs and clears it.
    std::lock_guard lock(g_csServerList);
    SetDeviceRequestStopped(m_strServerIp, m_strDeviceNo, 0);
  }
  m_workers.QueueCommand(
      new CRequestDeviceCmd(m_strServerIp, m_strDeviceNo, 1, "", WM_USER_REQUEST_CONNECT_RESULT));
}

void CSendRequestDlg::Withdraw() {
  {
    // The connect-retry timer reads the mark under the same lock and stops retrying.
    std::lock_guard lock(g_csServerList);
    SetDeviceRequestStopped(m_strServerIp, m_strDeviceNo, 1);
  }
  m_workers.QueueCommand(new CRequestDeviceCmd(m_strServerIp, m_strDeviceNo, 3, "", WM_USER_CMD_RESULT));
  m_bWaitingForResponse = false;
}

void CSendRequestDlg::OnBnClickedCancel() {
  if (m_bWaitingForResponse) Withdraw();
  ShowWindow(FALSE);
}

void CSendRequestDlg::AnswerOwnConnect(const std::string& serverIp, const std::string& deviceNo,
                                       int handedOver) {
  if (serverIp != m_strServerIp || deviceNo != m_strDeviceNo) return;
  OnRequestResponse(static_cast<WPARAM>(handedOver));
}

bool CSendRequestDlg::RefusalIsOurs() const {
  std::lock_guard lock(g_csServerList);
  const CDevice* device = FindDevice(m_strServerIp, m_strDeviceNo);
  return device == nullptr || device->requestStopped != 0;
}

LRESULT CSendRequestDlg::OnRequestResponse(WPARAM handedOver) {
  if (handedOver == 1) {
    m_strPicture = "SendRequestDlgYes.png";
    SetDescriptionColour(kRequestGreen);
    m_description.SetWindowText(LanguageText("txt_DeviceConnected"));
    DebugLog("%s\n", m_description.GetWindowText().c_str());
    DebugLog("[%d] GetLastError(): %d\n", 209, static_cast<int>(GetLastError()));
  } else {
    m_strPicture = "SendRequestDlgNo.png";
    SetDescriptionColour(kRequestRed);
    // Nobody refused a device that left its server: that is told as a device that cannot be used.
    m_description.SetWindowText(
        LanguageText(handedOver == REQUEST_DEVICE_GONE ? "txt_RequestedDeviceError" : "txt_RequestRejected"));
  }
  SetItemText(IDC_REQUEST_CANCEL, LanguageText("txt_Close"));
  SetWindowText(LanguageText("txt_GetTheResponse"));
  m_bWaitingForResponse = false;
  Invalidate(TRUE);
  return 0;
}
