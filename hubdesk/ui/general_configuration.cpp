#include "hubdesk/ui/general_configuration.h"

#include "hubdesk/core/debug_log.h"
#include "hubdesk/core/server_model.h"
#include "hubdesk/ui/dialog_support.h"

int g_bDhcp = 0;

namespace {

struct ControlLayout {
  UINT id;
  const char* text;
  int x, y, width, height;
};

constexpr ControlLayout kLayout[] = {
    {1082, "General Setting", 7, 7, 287, 70},
    {1095, "", 14, 20, 32, 32},  // picture of the name part
    {1098, "Network PCs use the following information to identify the server.", 52, 18, 235, 18},
    {1083, "Server Name", 52, 40, 60, 10},
    {IDC_SERVER_NAME, "", 115, 38, 100, 13},
    {1100, "15 letters (max)", 220, 40, 70, 10},
    {1084, "TCP/IP Setting", 7, 84, 287, 105},
    {1096, "", 14, 98, 32, 32},  // picture of the address part
    {1085, "IP Address :", 52, 96, 60, 10},
    {IDC_CURRENT_IP, "0.0.0.0", 115, 96, 100, 10},
    {IDC_DHCP, "DHCP", 52, 112, 100, 10},
    {IDC_STATIC_IP, "Static IP", 52, 126, 100, 10},
    {IDC_IP_LABEL, "IP Address :", 64, 142, 60, 10},
    {IDC_IP_ADDRESS, "", 130, 140, 100, 13},
    {IDC_MASK_LABEL, "Submask :", 64, 160, 60, 10},
    {IDC_SUBNET_MASK, "", 130, 158, 100, 13},
};

struct TextKey {
  UINT id;
  const char* key;
};

constexpr TextKey kTexts[] = {
    {1082, "txt_ServerInfo_Panel"},     {1098, "txt_General_Text"},
    {1083, "txt_General_ServerName"},   {1100, "txt_General_15letters"},
    {1084, "txt_TCPIP_Panel"},          {1085, "txt_TCPIP_CurIP"},
    {IDC_DHCP, "txt_TCPIP_Radio_DHCP"}, {IDC_STATIC_IP, "txt_TCPIP_Radio_StaticIP"},
    {IDC_IP_LABEL, "txt_TCPIP_IPAddr"}, {IDC_MASK_LABEL, "txt_TCPIP_Submask"},
};

void postButtonsOn() {
  PostMessageW(g_hConfigWnd, WM_USER_CONFIG_BUTTONS, 0, 0);
}

}  // namespace

CGeneralConfiguration::CGeneralConfiguration() {
  OnMessage(WM_CREATE, [this](WPARAM, LPARAM) {
    g_hGeneralConfigWnd = GetSafeHwnd();
    for (const ControlLayout& c : kLayout) {
      controls_.push_back(std::make_unique<CWnd>());
      CreateControl(*controls_.back(), this, c.id, c.text, DialogUnits(c.x, c.y, c.width, c.height));
    }
    return LRESULT{0};
  });
  OnMessage(WM_DESTROY, [this](WPARAM, LPARAM) {
    if (g_hGeneralConfigWnd == GetSafeHwnd()) g_hGeneralConfigWnd = nullptr;
    return LRESULT{0};
  });
  OnCommand(IDC_DHCP, [this] {
    if (g_bDhcp == 0) postButtonsOn();
    g_bDhcp = 1;
    showChoice(true, true);
  });
  OnCommand(IDC_STATIC_IP, [this] {
    if (g_bDhcp == 1) postButtonsOn();
    g_bDhcp = 0;
    showChoice(false, true);
  });
  OnMessage(WM_USER_GENERAL_COLLECT, [this](WPARAM, LPARAM forPoll) {
    collect(forPoll);
    return LRESULT{0};
  });
  OnMessage(WM_USER_GENERAL_CONFIG_DATA, [this](WPARAM general, LPARAM tcpip) {
    onConfigData(reinterpret_cast<GeneralConfigBlock*>(general), reinterpret_cast<TcpIpConfigBlock*>(tcpip));
    return LRESULT{0};
  });
}

BOOL CGeneralConfiguration::CreatePage(CWnd* tab) {
  if (!Create("", DialogUnits(0, 0, 301, 198), tab, IDD_GENERAL_CONFIG)) return FALSE;
  ShowWindow(FALSE);
  return TRUE;
}

void CGeneralConfiguration::ApplyLanguageTexts() {
  for (const TextKey& t : kTexts) item(t.id).SetWindowText(LanguageText(t.key));
}

void CGeneralConfiguration::showChoice(bool dhcp, bool labelsToo) {
  item(IDC_DHCP).SetCheck(dhcp);
  item(IDC_STATIC_IP).SetCheck(!dhcp);
  item(IDC_IP_ADDRESS).EnableWindow(!dhcp);
  item(IDC_SUBNET_MASK).EnableWindow(!dhcp);
  if (labelsToo) {
    item(IDC_IP_LABEL).EnableWindow(!dhcp);
    item(IDC_MASK_LABEL).EnableWindow(!dhcp);
  }
}

void CGeneralConfiguration::ShowSettings(const std::string& ipText, const GeneralConfigBlock& general,
                                         const TcpIpConfigBlock& tcpip) {
  ApplyLanguageTexts();
  item(IDC_SERVER_NAME).SetWindowText(ServerNameOf(general));
  item(IDC_CURRENT_IP).SetWindowText(ipText);
  g_bDhcp = tcpip[24] == 1 ? 1 : 0;
  showChoice(g_bDhcp == 1, false);
  item(IDC_IP_ADDRESS).SetWindowText(DottedAddressOf(tcpip, 0));
  item(IDC_SUBNET_MASK).SetWindowText(DottedAddressOf(tcpip, 4));
}

void CGeneralConfiguration::PlaceInTab(const RECT& tabClient, const RECT& firstItem) {
  MoveWindow(RECT{firstItem.left, firstItem.bottom + 1, tabClient.right - 3, tabClient.bottom - 2});
  ShowWindow(TRUE);
}

void CGeneralConfiguration::collect(LPARAM forPoll) {
  auto* info = new CGeneralConfigInfo;
  info->serverName = item(IDC_SERVER_NAME).GetWindowText();
  info->ipAddress = item(IDC_IP_ADDRESS).GetWindowText();
  info->subnetMask = item(IDC_SUBNET_MASK).GetWindowText();
  info->dhcp = item(IDC_DHCP).GetCheck() ? 1 : 0;
  PostRecord(g_hConfigWnd, forPoll == 1 ? WM_USER_GENERAL_POLL : WM_USER_GENERAL_APPLY, 0, info);
}

void CGeneralConfiguration::onConfigData(GeneralConfigBlock* general, TcpIpConfigBlock* tcpip) {
  std::unique_ptr<GeneralConfigBlock> generalOwner(general);
  std::unique_ptr<TcpIpConfigBlock> tcpipOwner(tcpip);
  DebugLog("[hx] GeneralConfig Start\n");
  item(IDC_SERVER_NAME).SetWindowText(ServerNameOf(*general));
  g_bDhcp = (*tcpip)[24] == 1 ? 1 : 0;
  showChoice(g_bDhcp == 1, false);
  item(IDC_IP_ADDRESS).SetWindowText(DottedAddressOf(*tcpip, 0));
  item(IDC_SUBNET_MASK).SetWindowText(DottedAddressOf(*tcpip, 4));
  DebugLog("[hx] GeneralConfig free()\n");
}

BOOL CGeneralConfiguration::PreTranslateMessage(MSG* message) {
  if (message->message == WM_KEYDOWN) {
    for (UINT id : {IDC_SERVER_NAME, IDC_IP_ADDRESS, IDC_SUBNET_MASK}) {
      if (message->hwnd == item(id).GetSafeHwnd()) postButtonsOn();
    }
  }
  return FALSE;
}

void CGeneralConfiguration::OnPostedMessageDropped(const MSG& message) {
  if (message.message == WM_USER_GENERAL_CONFIG_DATA) {
    delete reinterpret_cast<GeneralConfigBlock*>(message.wParam);
    delete reinterpret_cast<TcpIpConfigBlock*>(message.lParam);
  }
}
