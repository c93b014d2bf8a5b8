#pragma once
/*
 * The request window: asks the computer that holds a device to hand it over, waits for the answer and
 * shows it. Made once, hidden, by the main window; every request reuses it.
 *
 * States: confirmation (Yes shown) -> waiting (the request was sent) -> answered (green or red, the
 * button reads Close). Cancel while waiting withdraws the request; Cancel otherwise only hides. A request
 * for another device while one waits withdraws the waiting one first; for the same device it keeps
 * waiting. Answers belong to the device asked for: its own connect's result (AnswerOwnConnect), or a
 * refusal (WM_USER_REQUEST_RESULT) while that device's request is marked stopped or the device is gone.
 */
#include <string>

#include "hubdesk/ui/request_dialog.h"

constexpr UINT IDD_SEND_REQUEST = 315;
constexpr UINT IDC_REQUEST_DESCRIPTION = 1032;
constexpr UINT IDC_REQUEST_CANCEL = 1039;
constexpr UINT IDC_REQUEST_YES = 1040;
constexpr UINT IDC_REQUEST_PICTURE = 1042;

// The result message of the request command, and so of the connect that follows it: the main window
// answers the request window from these results only (CCmdResult as WM_USER_CMD_RESULT carries).
constexpr UINT WM_USER_REQUEST_CONNECT_RESULT = WM_USER + 42;

class CSendRequestDlg : public CRequestDialog {
 public:
  static constexpr UINT IDD = IDD_SEND_REQUEST;
  CSendRequestDlg(CWnd* owner, HubDeskWorkers& workers);

  // Fills the window for this device and sends the request at once when the address is complete.
  void ShowRequest(const std::string& serverIp, const std::string& deviceNo, const std::string& remoteUser,
                   const std::string& server, const std::string& device);
  // A result of the connect that followed a request (1 handed over, 0 refused): taken when it is for
  // the device this window asked for.
  void AnswerOwnConnect(const std::string& serverIp, const std::string& deviceNo, int handedOver);

  bool m_bWaitingForResponse = false;
  std::string m_strServerIp;
  std::string m_strDeviceNo;
  std::string m_strPicture;  // in the program's res folder

 protected:
  BOOL OnInitDialog() override;

 private:
  void ApplyRequestTexts();
  void ApplyConfirmTexts();
  void SetDescriptionColour(COLORREF colour);
  void OnBnClickedYes();
  void OnBnClickedCancel();
  // Marks the waiting request stopped and sends its withdrawal.
  void Withdraw();
  // Whether a refusal without a device is this window's: its device's request stopped, or the device gone.
  bool RefusalIsOurs() const;
  LRESULT OnRequestResponse(WPARAM handedOver);
  void ShowAddressError();

  CStatic m_description;
  CButton m_picture;
};
