#pragma once
/*
 * The request window: asks the computer that holds a device to hand it over, waits for the answer and
 * shows it. Made once, hidden, by the main window; every request reuses it.
 *
 * States: confirmation (Yes shown) -> waiting (the request was sent) -> answered (green or red, the
 * button reads Close). Cancel while waiting withdraws the request; Cancel otherwise only hides.
 */
#include <string>

#include "hubdesk/ui/request_dialog.h"

constexpr UINT IDD_SEND_REQUEST = 315;
constexpr UINT IDC_REQUEST_DESCRIPTION = 1032;
constexpr UINT IDC_REQUEST_CANCEL = 1039;
constexpr UINT IDC_REQUEST_YES = 1040;
constexpr UINT IDC_REQUEST_PICTURE = 1042;

class CSendRequestDlg : public CRequestDialog {
 public:
  static constexpr UINT IDD = IDD_SEND_REQUEST;
  CSendRequestDlg(CWnd* owner, HubDeskWorkers& workers);

  // Fills the window for this device and sends the request at once when the address is complete.
  void ShowRequest(const std::string& serverIp, const std::string& deviceNo, const std::string& remoteUser,
                   const std::string& server, const std::string& device);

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
  LRESULT OnRequestResponse(WPARAM handedOver);
  void ShowAddressError();

  CStatic m_description;
  CButton m_picture;
};
