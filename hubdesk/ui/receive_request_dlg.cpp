/*
 * Shows one incoming device request at a time in a reusable window and turns the person's answer
 * into a queued command. ShowRequest stores the server address, device number and requester in
 * three members; Accept and Reject build their commands from these, and Withdrawn compares against
 * them, so they must describe the request on screen. The answers go to the workers' queue and the
 * window hides at once, without waiting for a result.
 */
#include "hubdesk/ui/receive_request_dlg.h"

#include "hubdesk/core/commands.h"
#include "hubdesk/core/debug_log.h"
#include "hubdesk/core/program_state.h"
#include "hubdesk/core/settings_file.h"
#include "hubdesk/ui/send_request_dlg.h"

HWND g_hReceiveRequestWnd = nullptr;

namespace {

DialogTemplate receiveRequestTemplate() {
  DialogTemplate dialog{
      "",
      0,
      0,
      0,
      290,
      150,
      {
          {ControlKind::Static, IDC_RECEIVE_DESCRIPTION, "", SS_CENTER, 8, 6, 274, 22},
          {ControlKind::Button, IDC_RECEIVE_PICTURE, "", BS_GROUPBOX, 8, 34, 60, 60, true},
          {ControlKind::Static, IDC_RECEIVE_WARNING, "", SS_CENTER, 8, 100, 274, 20},
          {ControlKind::Button, IDC_RECEIVE_ACCEPT, "", BS_DEFPUSHBUTTON | WS_TABSTOP, 172, 126, 52, 16},
          {ControlKind::Button, IDC_RECEIVE_REJECT, "", BS_PUSHBUTTON | WS_TABSTOP, 230, 126, 52, 16},
      }};
  // The shared rows use the space between the description and the warning: the third row starts at
  // y 74 and its label ends at 90, clear of the warning at 100.
  AddRequestDetailRows(dialog.items);
  return dialog;
}

}  // namespace

CRecieveRequestDlg::CRecieveRequestDlg(CWnd* owner, HubDeskWorkers& workers)
    : CRequestDialog(receiveRequestTemplate(), owner, workers) {
  BindControl(IDC_RECEIVE_DESCRIPTION, m_description);
  BindControl(IDC_RECEIVE_PICTURE, m_picture);
  OnCommand(IDC_RECEIVE_ACCEPT, [this] { OnBnClickedAccept(); });
  // The two buttons have ids of their own, so the dialog's standard IDOK and IDCANCEL commands are
  // bound separately to the same handlers.
  OnCommand(IDOK, [this] { OnBnClickedAccept(); });
  OnCommand(IDC_RECEIVE_REJECT, [this] { OnBnClickedReject(); });
  OnCommand(IDCANCEL, [this] { OnBnClickedReject(); });
  OnMessage(WM_PAINT, [this](WPARAM, LPARAM) {
    PaintPicture("RecieveRequestDlg.png", m_picture);
    return LRESULT{0};
  });
  OnMessage(WM_DESTROY, [this](WPARAM, LPARAM) {
    // Clears the global only while it still holds this window's handle, so a handle published by
    // another window would survive.
    if (g_hReceiveRequestWnd == GetSafeHwnd()) g_hReceiveRequestWnd = nullptr;
    return LRESULT{0};
  });
}

BOOL CRecieveRequestDlg::OnInitDialog() {
  m_icon.SetOn(*this);
  g_hReceiveRequestWnd = GetSafeHwnd();
  // Must be taken before the first ApplyReceiveTexts, which can move the control; otherwise the
  // German or Russian place would later be restored as the template's.
  m_descriptionRect = m_description.GetWindowRect();
  return TRUE;
}

void CRecieveRequestDlg::ShowRequest(const std::string& serverIp, const std::string& deviceNo,
                                     const std::string& requester, const std::string& remoteUser,
                                     const std::string& server, const std::string& device) {
  // All three parts must match: a second computer asking for the same device is a different
  // request. A repeat of the shown request gets no rejection and merely refreshes the texts.
  const bool sameRequest =
      serverIp == m_strServerIp && deviceNo == m_strDeviceNo && requester == m_strRemoteIp;
  if (IsWindowVisible() && !sameRequest) {
    // One window, one answer: the request it shows is refused before the new one takes its place, so that
    // requester is not left waiting for ever.
    DebugLog("[ReceiveRequest] %s asked while %s waits: rejecting the earlier request\n", requester.c_str(),
             m_strRemoteIp.c_str());
    // Has to come before the assignments below, because Reject reads the members and would
    // otherwise refuse the new requester.
    Reject();
  }
  m_strServerIp = serverIp;
  m_strDeviceNo = deviceNo;
  m_strRemoteIp = requester;
  ApplyReceiveTexts();
  SetItemText(IDC_REQUEST_USER, remoteUser);
  SetItemText(IDC_REQUEST_SERVER, server);
  SetItemText(IDC_REQUEST_DEVICE, device);
  Invalidate();
}

void CRecieveRequestDlg::ApplyReceiveTexts() {
  SetWindowText(LanguageText("txt_ReplyRequest"));
  m_description.SetWindowText(LanguageText("txt_RemoteUserRequest"));
  UseDescriptionFont(m_description);
  SetItemText(IDC_REQUEST_USER_LABEL, LanguageText("txt_RemoteUser"));
  SetItemText(IDC_REQUEST_SERVER_LABEL, LanguageText("txt_Server"));
  SetItemText(IDC_REQUEST_DEVICE_LABEL, LanguageText("txt_Device"));
  SetItemText(IDC_RECEIVE_WARNING, LanguageText("txt_AcceptWarningMessage"));
  SetItemText(IDC_RECEIVE_ACCEPT, LanguageText("txt_Accept"));
  SetItemText(IDC_RECEIVE_REJECT, LanguageText("txt_Reject"));
  SetTextColour(IDC_RECEIVE_DESCRIPTION, kRequestGreen);
  for (UINT id : {IDC_REQUEST_USER, IDC_REQUEST_SERVER, IDC_REQUEST_DEVICE})
    SetTextColour(static_cast<int>(id), kRequestBlue);
  SetTextColour(IDC_RECEIVE_WARNING, kRequestRed);

  // Two languages need more room for the description.
  const std::string& language = GetLanguageTexts().GetLanguage();
  if (language == "DE" || language == "RU") {
    // German text gets the rectangle from (57, 18) to (357, 54), Russian the one from (57, 18) to
    // (417, 68).
    const int width = language == "DE" ? 300 : 360;
    // German wraps once in the description's font: two lines take 36 pixels.
    const int height = language == "DE" ? 36 : 50;
    m_description.MoveWindow(RECT{57, 18, 57 + width, 18 + height});
    m_description.ShowWindow(TRUE);
  } else {
    // A switch away from those languages gives the template's place back.
    m_description.MoveWindow(m_descriptionRect);
  }
}

void CRecieveRequestDlg::OnBnClickedAccept() {
  // Unlike the rejection, this command carries no requester address; it names just the server and
  // the device.
  m_workers.QueueCommand(new CDisconnectDeviceCmd(m_strServerIp, m_strDeviceNo, 2, WM_USER_CMD_RESULT));
  ShowWindow(FALSE);
}

void CRecieveRequestDlg::OnBnClickedReject() {
  Reject();
  ShowWindow(FALSE);
}

// Sends the answer but leaves hiding to the caller, since ShowRequest rejects the earlier request
// while the window stays up for the new one.
void CRecieveRequestDlg::Reject() {
  m_workers.QueueCommand(
      new CRequestDeviceCmd(m_strServerIp, m_strDeviceNo, 2, m_strRemoteIp, WM_USER_CMD_RESULT));
}

void CRecieveRequestDlg::Withdrawn(const std::string& serverIp, const std::string& deviceNo,
                                   const std::string& requester) {
  // Another requester's withdrawal leaves the shown request waiting for its answer.
  if (serverIp != m_strServerIp || deviceNo != m_strDeviceNo || requester != m_strRemoteIp) return;
  // The members keep their values after hiding. ShowRequest therefore also tests visibility, so
  // that a request already finished is not rejected when the next one arrives.
  ShowWindow(FALSE);
}
