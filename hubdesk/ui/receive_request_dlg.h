#pragma once
/*
 * The incoming-request window: another computer asks for a device this computer holds. Accept gives the
 * device back (disconnect with lock type 2) so the requester's retrying connect takes it; Reject answers
 * the requester. Enter accepts; Escape and the close box reject. Made once, hidden, by the main window.
 *
 * A request that arrives while another is shown does not replace it silently: the shown requester is
 * answered with a rejection first. A withdrawn request only hides the window, and only when it is the
 * request shown; no rejection is sent, since it could cancel a newer request of the same requester.
 */
#include <string>

#include "hubdesk/ui/request_dialog.h"

constexpr UINT IDD_RECEIVE_REQUEST = 320;
constexpr UINT IDC_RECEIVE_WARNING = 1043;
constexpr UINT IDC_RECEIVE_PICTURE = 1044;
constexpr UINT IDC_RECEIVE_DESCRIPTION = 1045;
constexpr UINT IDC_RECEIVE_ACCEPT = 1046;
constexpr UINT IDC_RECEIVE_REJECT = 1047;

// The window's handle while it exists; the main window reaches it through it.
extern HWND g_hReceiveRequestWnd;

class CRecieveRequestDlg : public CRequestDialog {
 public:
  static constexpr UINT IDD = IDD_RECEIVE_REQUEST;
  CRecieveRequestDlg(CWnd* owner, HubDeskWorkers& workers);

  // Fills the window for this request; does not show it.
  void ShowRequest(const std::string& serverIp, const std::string& deviceNo, const std::string& requester,
                   const std::string& remoteUser, const std::string& server, const std::string& device);
  // A requester withdrew this request: when it is the one shown, hide without answering.
  void Withdrawn(const std::string& serverIp, const std::string& deviceNo, const std::string& requester);

  std::string m_strServerIp;
  std::string m_strDeviceNo;
  std::string m_strRemoteIp;

 protected:
  BOOL OnInitDialog() override;

 private:
  void ApplyReceiveTexts();
  void OnBnClickedAccept();
  void OnBnClickedReject();
  void Reject();

  CStatic m_description;
  CButton m_picture;
  RECT m_descriptionRect{};  // the template's, for the languages that keep it
};
