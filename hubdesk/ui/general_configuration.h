#pragma once
// The general page of the server configuration dialog: the server box's name, the address it was
// reached at, and DHCP or a static address with its mask. It reports its fields on request and tells
// the configuration dialog when the user edits.
#include "hubdesk/ui/server_config.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/dialog.h"

constexpr UINT IDD_GENERAL_CONFIG = 336;
constexpr UINT IDB_GENERAL_NAME = 338;
constexpr UINT IDB_GENERAL_ADDRESS = 339;
constexpr UINT IDC_SERVER_NAME = 1002;
constexpr UINT IDC_CURRENT_IP = 1086;
constexpr UINT IDC_DHCP = 1087;
constexpr UINT IDC_STATIC_IP = 1088;
constexpr UINT IDC_IP_LABEL = 1089;
constexpr UINT IDC_IP_ADDRESS = 1090;
constexpr UINT IDC_SUBNET_MASK = 1091;
constexpr UINT IDC_MASK_LABEL = 1092;
constexpr UINT IDC_NAME_PICTURE = 1095;
constexpr UINT IDC_ADDRESS_PICTURE = 1096;

extern int g_bDhcp;

class CGeneralConfiguration : public CDialog {
 public:
  explicit CGeneralConfiguration(CWnd* owner = nullptr);
  ~CGeneralConfiguration() override;
  // Creates the hidden page as a child of the configuration dialog's tab control.
  BOOL CreateModeless(CWnd* tab) { return Create(tab); }
  void ShowSettings(const std::string& ipText, const GeneralConfigBlock& general,
                    const TcpIpConfigBlock& tcpip);
  void ApplyLanguageTexts();
  // Fills the display area of the tab control (both rectangles in its coordinates) and shows the page.
  void PlaceInTab(const RECT& tabClient, const RECT& firstItem);
  void PlaceInTab(const CTabCtrl& tab);
  // A key pressed in the name or an address field makes Apply and Restore available.
  BOOL PreTranslateMessage(MSG* message) override;

 protected:
  BOOL OnInitDialog() override;
  void OnPostedMessageDropped(const MSG& message) override;

 private:
  void showChoice(bool dhcp, bool labelsToo);
  void showBlocks(const GeneralConfigBlock& general, const TcpIpConfigBlock& tcpip);
  void collect(LPARAM forPoll);

  CEdit name_;
  CStatic currentIp_, ipLabel_, maskLabel_, namePicture_, addressPicture_;
  CButton dhcp_, staticIp_;
  CIPAddressCtrl ip_, mask_;
  HBITMAP pictures_[2] = {};
};
