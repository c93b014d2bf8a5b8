/*
 * Runs the page that shows and edits a server's name and address settings. Settings come in
 * through ShowSettings or as two heap blocks with WM_USER_GENERAL_CONFIG_DATA, and both ways end
 * in showBlocks. They go out when WM_USER_GENERAL_COLLECT makes collect read the controls into a
 * new record for the configuration dialog. Edits are announced separately, by a message that
 * carries no data.
 */
#include "hubdesk/ui/general_configuration.h"

#include <memory>

#include "hubdesk/core/debug_log.h"
#include "hubdesk/core/server_model.h"
#include "hubdesk/ui/dialog_support.h"
#include "platform/mfc/gdi.h"

// 1 for DHCP and 0 for a static address. It remembers the choice last shown, so that the radio
// button handlers can tell a real change from a repeated click.
int g_bDhcp = 0;

namespace {

// Positions are in dialog units, and the English texts are defaults that ApplyLanguageTexts
// replaces by control id. WS_GROUP on the DHCP button opens the radio group and on the address
// label ends it, which makes the two automatic radio buttons switch each other off.
DialogTemplate pageTemplate() {
  using K = ControlKind;
  return DialogTemplate{
      "",
      WS_CHILD,
      0,
      0,
      301,
      198,
      {
          {K::Button, 1082, "General Setting", BS_GROUPBOX, 7, 7, 287, 70},
          {K::Static, IDC_NAME_PICTURE, "", SS_BITMAP, 14, 20, 32, 32},
          {K::Static, 1098, "Network PCs use the following information to identify the server.", SS_LEFT, 52,
           18, 235, 18},
          {K::Static, 1083, "Server Name", SS_LEFT, 52, 42, 60, 10},
          {K::Edit, IDC_SERVER_NAME, "", ES_AUTOHSCROLL | WS_TABSTOP, 115, 40, 90, 13},
          {K::Static, 1100, "15 letters (max)", SS_LEFT, 210, 42, 80, 20},
          {K::Button, 1084, "TCP/IP Setting", BS_GROUPBOX, 7, 84, 287, 105},
          {K::Static, IDC_ADDRESS_PICTURE, "", SS_BITMAP, 14, 98, 32, 32},
          {K::Static, 1085, "IP Address :", SS_LEFT, 52, 97, 80, 10},
          {K::Static, IDC_CURRENT_IP, "0.0.0.0", SS_LEFT, 135, 97, 100, 10},
          {K::Button, IDC_DHCP, "DHCP", BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 52, 113, 200, 10},
          {K::Button, IDC_STATIC_IP, "Static IP", BS_AUTORADIOBUTTON, 52, 127, 200, 10},
          {K::Static, IDC_IP_LABEL, "IP Address :", SS_LEFT | WS_GROUP, 64, 144, 60, 10},
          {K::IPAddress, IDC_IP_ADDRESS, "", WS_TABSTOP, 130, 142, 100, 13},
          {K::Static, IDC_MASK_LABEL, "Submask :", SS_LEFT, 64, 162, 60, 10},
          {K::IPAddress, IDC_SUBNET_MASK, "", WS_TABSTOP, 130, 160, 100, 13},
      }};
}

struct TextKey {
  UINT id;
  const char* key;
};

// Pairs a control with the key of its text. A labelled control without a row here keeps its
// template text in every language; the current address has none because ShowSettings fills it.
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

CGeneralConfiguration::CGeneralConfiguration(CWnd* owner) : CDialog(pageTemplate(), owner) {
  BindControl(IDC_SERVER_NAME, name_);
  BindControl(IDC_CURRENT_IP, currentIp_);
  BindControl(IDC_IP_LABEL, ipLabel_);
  BindControl(IDC_MASK_LABEL, maskLabel_);
  BindControl(IDC_NAME_PICTURE, namePicture_);
  BindControl(IDC_ADDRESS_PICTURE, addressPicture_);
  BindControl(IDC_DHCP, dhcp_);
  BindControl(IDC_STATIC_IP, staticIp_);
  BindControl(IDC_IP_ADDRESS, ip_);
  BindControl(IDC_SUBNET_MASK, mask_);
  OnMessage(WM_CREATE, [this](WPARAM, LPARAM) {
    // Published while the window is being created, so it is set before OnInitDialog runs.
    g_hGeneralConfigWnd = GetSafeHwnd();
    return LRESULT{0};
  });
  OnMessage(WM_DESTROY, [this](WPARAM, LPARAM) {
    if (g_hGeneralConfigWnd == GetSafeHwnd()) g_hGeneralConfigWnd = nullptr;
    return LRESULT{0};
  });
  OnCommand(IDC_DHCP, [this] {
    // Compared before the value is overwritten: clicking the choice already in force posts
    // nothing. The static handler mirrors this.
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
    // The page owns both blocks from here and frees them when the handler ends. The sender must
    // have allocated them with new, must pass both, and must not use them after posting.
    std::unique_ptr<GeneralConfigBlock> generalBlock(reinterpret_cast<GeneralConfigBlock*>(general));
    std::unique_ptr<TcpIpConfigBlock> tcpipBlock(reinterpret_cast<TcpIpConfigBlock*>(tcpip));
    DebugLog("[hx] GeneralConfig Start\n");
    showBlocks(*generalBlock, *tcpipBlock);
    DebugLog("[hx] GeneralConfig free()\n");
    return LRESULT{0};
  });
}

CGeneralConfiguration::~CGeneralConfiguration() {
  // Destroyed here while the members still exist, because the WM_DESTROY handler uses this object,
  // and before the bitmaps go, because the picture controls still show them.
  if (GetSafeHwnd() != nullptr) DestroyWindow();
  for (HBITMAP picture : pictures_) {
    if (picture != nullptr) DeleteObject(picture);
  }
}

BOOL CGeneralConfiguration::OnInitDialog() {
  pictures_[0] = LoadBitmapResource(IDB_GENERAL_NAME);
  pictures_[1] = LoadBitmapResource(IDB_GENERAL_ADDRESS);
  // The control only displays the bitmap; the page keeps the handle and deletes it in its
  // destructor.
  namePicture_.SetBitmap(pictures_[0]);
  addressPicture_.SetBitmap(pictures_[1]);
  return TRUE;
}

void CGeneralConfiguration::ApplyLanguageTexts() {
  for (const TextKey& t : kTexts) SetDlgItemText(t.id, LanguageText(t.key));
}

// Sets both radio buttons and enables the address and mask fields for a static address only.
// labelsToo is true for a user's click; when settings are filled in it is false, and the two
// labels stay as they were.
void CGeneralConfiguration::showChoice(bool dhcp, bool labelsToo) {
  dhcp_.SetCheck(dhcp);
  staticIp_.SetCheck(!dhcp);
  ip_.EnableWindow(!dhcp);
  mask_.EnableWindow(!dhcp);
  if (labelsToo) {
    ipLabel_.EnableWindow(!dhcp);
    maskLabel_.EnableWindow(!dhcp);
  }
}

void CGeneralConfiguration::showBlocks(const GeneralConfigBlock& general, const TcpIpConfigBlock& tcpip) {
  name_.SetWindowText(ServerNameOf(general));
  // Any byte other than 1 counts as static, so the global holds just 0 or 1, as the handlers'
  // comparisons expect. Assigning it here posts nothing: loading settings is not an edit.
  g_bDhcp = tcpip[24] == 1 ? 1 : 0;
  showChoice(g_bDhcp == 1, false);
  ip_.SetWindowText(DottedAddressOf(tcpip, 0));
  mask_.SetWindowText(DottedAddressOf(tcpip, 4));
}

void CGeneralConfiguration::ShowSettings(const std::string& ipText, const GeneralConfigBlock& general,
                                         const TcpIpConfigBlock& tcpip) {
  ApplyLanguageTexts();
  currentIp_.SetWindowText(ipText);
  showBlocks(general, tcpip);
}

void CGeneralConfiguration::PlaceInTab(const RECT& tabClient, const RECT& firstItem) {
  // With a first tab at left 2 and bottom 21 in a 460 x 330 client area, the page covers 2, 22 to
  // 457, 328. It starts below the tab row and leaves the control's border visible.
  MoveWindow(RECT{firstItem.left, firstItem.bottom + 1, tabClient.right - 3, tabClient.bottom - 2});
  ShowWindow(TRUE);
}

void CGeneralConfiguration::PlaceInTab(const CTabCtrl& tab) {
  RECT item{};
  tab.GetItemRect(0, &item);
  PlaceInTab(tab.GetClientRect(), item);
}

void CGeneralConfiguration::collect(LPARAM forPoll) {
  auto* info = new CGeneralConfigInfo;
  info->serverName = name_.GetWindowText();
  info->ipAddress = ip_.GetWindowText();
  info->subnetMask = mask_.GetWindowText();
  // Taken from the button itself, not from g_bDhcp.
  info->dhcp = dhcp_.GetCheck() ? 1 : 0;
  // A forPoll of 1 answers a poll and any other value means apply. The record is handed over here
  // and must not be touched afterwards.
  PostRecord(g_hConfigWnd, forPoll == 1 ? WM_USER_GENERAL_POLL : WM_USER_GENERAL_APPLY, 0, info);
}

BOOL CGeneralConfiguration::PreTranslateMessage(MSG* message) {
  // The base class goes first and its answer is returned unchanged, so the check below only
  // watches and never swallows a key. It runs even for a key the base has handled.
  const BOOL handled = CDialog::PreTranslateMessage(message);
  if (message->message == WM_KEYDOWN) {
    for (const CWnd* field : {static_cast<const CWnd*>(&name_), static_cast<const CWnd*>(&ip_),
                              static_cast<const CWnd*>(&mask_)}) {
      // Any key counts, even one that leaves the text alone, such as an arrow key. Text set by the
      // program presses no key and so is not reported as an edit.
      if (message->hwnd == field->GetSafeHwnd()) postButtonsOn();
    }
  }
  return handled;
}

void CGeneralConfiguration::OnPostedMessageDropped(const MSG& message) {
  // For a dropped message the handler that would free the two blocks never runs, so they are freed
  // here. The types must match the ones that handler uses.
  if (message.message == WM_USER_GENERAL_CONFIG_DATA) {
    delete reinterpret_cast<GeneralConfigBlock*>(message.wParam);
    delete reinterpret_cast<TcpIpConfigBlock*>(message.lParam);
  }
}
