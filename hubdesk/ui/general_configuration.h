#pragma once
// The general page of the server configuration dialog: the server box's name, the address it was
// reached at, and DHCP or a static address with its mask. It reports its fields on request and tells
// the configuration dialog when the user edits.
#include <memory>
#include <vector>

#include "hubdesk/ui/server_config.h"
#include "platform/mfc/dialog.h"

constexpr UINT IDD_GENERAL_CONFIG = 336;
constexpr UINT IDC_SERVER_NAME = 1002;
constexpr UINT IDC_CURRENT_IP = 1086;
constexpr UINT IDC_DHCP = 1087;
constexpr UINT IDC_STATIC_IP = 1088;
constexpr UINT IDC_IP_LABEL = 1089;
constexpr UINT IDC_IP_ADDRESS = 1090;
constexpr UINT IDC_SUBNET_MASK = 1091;
constexpr UINT IDC_MASK_LABEL = 1092;

extern int g_bDhcp;

class CGeneralConfiguration : public CDialog {
 public:
  CGeneralConfiguration();
  // Creates the hidden page as a child of the configuration dialog's tab control.
  BOOL CreatePage(CWnd* tab);
  void ShowSettings(const std::string& ipText, const GeneralConfigBlock& general,
                    const TcpIpConfigBlock& tcpip);
  void ApplyLanguageTexts();
  // Fills the tab's display area (both rectangles in the tab control's coordinates) and shows the page.
  void PlaceInTab(const RECT& tabClient, const RECT& firstItem);
  // A key pressed in the name or an address field makes Apply and Restore available.
  BOOL PreTranslateMessage(MSG* message);

 protected:
  void OnPostedMessageDropped(const MSG& message) override;

 private:
  void showChoice(bool dhcp, bool labelsToo);
  void collect(LPARAM forPoll);
  void onConfigData(GeneralConfigBlock* general, TcpIpConfigBlock* tcpip);

  CWnd& item(UINT id) { return *GetDlgItem(id); }

  std::vector<std::unique_ptr<CWnd>> controls_;
};
