// The main window's user commands: button states, the tree's clicks and context menus, Configure,
// Connect, Disconnect, the auto-connect popup, Exit and the companion program's restart.
#include <arpa/inet.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <string>

#include "hubdesk/core/commands.h"
#include "hubdesk/core/debug_log.h"
#include "hubdesk/core/installed_driver_probe.h"
#include "hubdesk/core/program_state.h"
#include "hubdesk/core/settings_file.h"
#include "hubdesk/ui/about_message_dlg.h"
#include "hubdesk/ui/exit_message_dlg.h"
#include "hubdesk/ui/login_dlg.h"
#include "hubdesk/ui/main_dialog.h"
#include "hubdesk/ui/url_opener.h"
#include "hubdesk/ui/network_scanner.h"
#include "hubdesk/ui/preference_dlg.h"
#include "hubdesk/ui/printer_dialogs.h"
#include "hubdesk/ui/section_name.h"
#include "platform/mfc/gdi.h"
#include "platform/mfc/message_box.h"
#include "platform/mfc/screen.h"
#include "platform/win32/shell.h"

namespace {

bool isBrandWithScannerTexts() {
  return g_strCompany == "ZE-BRIX" || g_strCompany == "OSTVIK";
}

std::string text(const char* key) {
  return GetLanguageTexts().GetString(key, "VALUE");
}

// Four decimal numbers of at most 255 joined by dots, and nothing else: the only text that becomes
// the host of the configuration page's address.
bool isDottedQuad(const std::string& address) {
  in_addr parsed{};
  return inet_pton(AF_INET, address.c_str(), &parsed) == 1;
}

}  // namespace

namespace {

struct MenuItem {
  UINT id;
  const char* key;  // the language text
  UINT picture;     // the bitmap resource shown beside it
};

// A menu picture, loaded once and kept for the program's life, since menu items only refer to it;
// nullptr while its file cannot be read.
HBITMAP menuPicture(UINT resource) {
  static auto* loaded = new std::map<UINT, std::unique_ptr<CBitmap>>;
  std::unique_ptr<CBitmap>& picture = (*loaded)[resource];
  if (picture == nullptr) {
    auto fresh = std::make_unique<CBitmap>();
    if (!fresh->LoadBitmap(resource)) return nullptr;
    picture = std::move(fresh);
  }
  return *picture;
}

// A popup menu of these commands with their language texts, each with its picture as its checked and
// unchecked bitmap.
std::unique_ptr<CMenu> popupMenu(std::initializer_list<MenuItem> items) {
  auto menu = std::make_unique<CMenu>();
  menu->CreatePopupMenu();
  for (const MenuItem& item : items) {
    menu->AppendMenu(MF_STRING, item.id, text(item.key));
    HBITMAP picture = menuPicture(item.picture);
    menu->SetMenuItemBitmaps(item.id, MF_BYCOMMAND, picture, picture);
  }
  return menu;
}

}  // namespace

std::unique_ptr<CMenu> LoadServerMenu() {
  return popupMenu({{ID_MENU_CONFIGURE_SERVER, "txt_Main_Configure", 359}});
}

std::unique_ptr<CMenu> LoadDeviceMenu() {
  return popupMenu({{ID_MENU_CONNECT, "txt_Main_Connect", 360},
                    {ID_MENU_DISCONNECT, "txt_Main_Disconnect", 361},
                    {ID_MENU_REQUEST, "txt_Main_Request", 363},
                    {ID_MENU_ADD_AUTO, "txt_Main_AddAuto", 364},
                    {ID_MENU_DELETE_AUTO, "txt_Main_DelAuto", 365},
                    {ID_MENU_NETWORK_SCAN, "txt_Main_NetworkScan", 362}});
}

std::unique_ptr<CMenu> LoadAutoPopupMenu() {
  return popupMenu(
      {{ID_MENU_ADD_AUTO, "txt_Main_AddAuto", 357}, {ID_MENU_DELETE_AUTO, "txt_Main_DelAuto", 358}});
}

void CLumoraHubDeskDlg::MapCommands() {
  OnCommand(IDC_BTN_CONFIGURE, [this] { OnConfigure(); });
  OnCommand(ID_MENU_CONFIGURE_SERVER, [this] { OnConfigure(); });
  OnCommand(IDC_BTN_AUTO, [this] { OnAutoConnectPopup(); });
  OnCommand(IDC_BTN_CONNECT, [this] { OnConnect(); });
  OnCommand(ID_MENU_CONNECT, [this] { OnConnect(); });
  OnCommand(IDC_BTN_DISCONNECT, [this] { OnDisconnect(); });
  OnCommand(ID_MENU_DISCONNECT, [this] { OnDisconnect(); });
  OnCommand(IDC_BTN_NETWORK_SCAN, [this] { OnNetworkScan(); });
  OnCommand(ID_MENU_NETWORK_SCAN, [this] { OnNetworkScan(); });
  OnCommand(ID_MENU_ADD_AUTO, [this] { OnAddAutoConnectPrinter(); });
  OnCommand(ID_MENU_DELETE_AUTO, [this] { OnDeleteAutoConnectPrinter(); });
  OnCommand(ID_SYSTEM_EXIT, [this] { OnExit(); });
  OnCommand(ID_TRAY_EXIT, [this] { OnExit(); });
  OnCommand(ID_TOOLS_CONFIGURE, [this] { OnPreferences(); });
  OnCommand(ID_TOOLS_PRINTER_LIST, [this] { OnAutoConnectPrinterList(); });
  OnCommand(ID_HELP_ABOUT, [this] { OnAbout(); });
  OnCommand(ID_TOOLS_DOCK_SCAN, [this] {
    if (m_bRunCompanionClient) m_workers.StartCompanionProgram();
  });
  OnNotify(NM_CLICK, IDC_TREE, [this](NMHDR&) -> LRESULT {
    OnTreeClick();
    return 0;
  });
  OnNotify(NM_RCLICK, IDC_TREE, [this](NMHDR&) -> LRESULT {
    OnTreeRightClick();
    return 0;
  });
  OnMessage(WM_USER_CMD_RESULT, [this](WPARAM code, LPARAM record) { return CmdCallpack(code, record); });
  OnMessage(WM_USER_SERVER_CONFIG_DATA,
            [this](WPARAM code, LPARAM record) { return OnServerConfigData(code, record); });
  OnMessage(WM_USER_DISCONNECT_ALL_DEVICE, [this](WPARAM, LPARAM) { return OnDisconnectAllDeviceDone(); });
  OnMessage(WM_USER_THREAD_EXIT, [this](WPARAM, LPARAM) { return OnThreadExit(); });
  OnMessage(WM_DESTROY, [this](WPARAM, LPARAM) -> LRESULT {
    OnDestroy();
    return 0;
  });
}

void CLumoraHubDeskDlg::UpdateButtonStates(const std::string& serverIp, const std::string& deviceNo) {
  auto enable = [this](UINT id, bool on) { Button(id).EnableWindow(on ? TRUE : FALSE); };
  if (serverIp.empty() && (deviceNo == "-1" || deviceNo == "-2")) {
    enable(IDC_BTN_CONFIGURE, deviceNo == "-1");
    for (UINT id : {IDC_BTN_AUTO, IDC_BTN_CONNECT, IDC_BTN_DISCONNECT, IDC_BTN_REQUEST, IDC_BTN_NETWORK_SCAN})
      enable(id, false);
    if (isBrandWithScannerTexts()) ApplyBrandMenuTexts(0);
    return;
  }
  std::string className, owner;
  int lockType = 0;
  bool scannerDriver = false;
  {
    std::lock_guard lock(g_csServerList);
    CDevice* device = FindDevice(serverIp, deviceNo);
    if (device == nullptr) return;
    className = device->className;
    owner = device->owner;
    lockType = device->deviceLockType;
    if (isBrandWithScannerTexts()) scannerDriver = !GetDeviceScannerDriver(serverIp, deviceNo).empty();
  }
  enable(IDC_BTN_CONFIGURE, false);
  enable(IDC_BTN_AUTO, className == "MFP" || className == "PRINTER");
  const bool mine = owner == m_strComputerName;
  const bool othersManual = !owner.empty() && !mine && lockType == 2;
  enable(IDC_BTN_CONNECT, !mine);
  enable(IDC_BTN_DISCONNECT, mine);
  enable(IDC_BTN_REQUEST, othersManual);
  enable(IDC_BTN_NETWORK_SCAN, className == "MFP" || className == "SCANNER");
  if (isBrandWithScannerTexts()) ApplyBrandMenuTexts(scannerDriver ? 2 : 1);
}

void CLumoraHubDeskDlg::BuildDeviceContextMenu(HTREEITEM item, int depth, CMenu& menu) {
  if (depth == 0) {
    UpdateButtonStates("", "-1");
    return;
  }
  std::string serverIp, deviceNo, className, owner;
  int lockType = 0;
  bool autoConnectPrinter = false;
  {
    std::lock_guard treeLock(m_treeLock);
    std::lock_guard lock(g_csServerList);
    CServer* server = ServerOfItem(item);
    CDevice* device = DeviceOfItem(item);
    if (server == nullptr || device == nullptr) return;
    serverIp = server->ip;
    deviceNo = device->deviceNo;
    className = device->className;
    owner = device->owner;
    lockType = device->deviceLockType;
    autoConnectPrinter = device->autoConnectPrinter;
  }
  UpdateButtonStates(serverIp, deviceNo);
  // Highest position first, so that the positions still to go stay where they were.
  if (isBrandWithScannerTexts() || (className != "MFP" && className != "SCANNER"))
    menu.DeleteMenu(5, MF_BYPOSITION);
  if (className == "MFP" || className == "PRINTER") {
    menu.DeleteMenu(autoConnectPrinter ? 3 : 4, MF_BYPOSITION);
  } else {
    menu.DeleteMenu(4, MF_BYPOSITION);
    menu.DeleteMenu(3, MF_BYPOSITION);
  }
  const bool mine = owner == m_strComputerName;
  if (!(!owner.empty() && !mine && lockType == 2 && !g_bMfpMode)) menu.DeleteMenu(2, MF_BYPOSITION);
  menu.DeleteMenu(mine ? 0 : 1, MF_BYPOSITION);
}

void CLumoraHubDeskDlg::OnTreeClick() {
  std::string serverIp, deviceNo;
  bool server = false;
  {
    std::lock_guard treeLock(m_treeLock);
    HTREEITEM item = m_tree.HitTest();
    if (item == nullptr) {
      m_tree.SelectItem(nullptr);
    } else if (GetTreeItemDepth(item) == 0) {
      server = true;
    } else {
      std::lock_guard lock(g_csServerList);
      CServer* found = ServerOfItem(item);
      CDevice* device = DeviceOfItem(item);
      if (found == nullptr || device == nullptr) {
        DebugLog("[hx] LButton: NULL device\n");
        return;
      }
      serverIp = found->ip;
      deviceNo = device->deviceNo;
    }
    if (item == nullptr) deviceNo = "-2";
  }
  if (server) {
    UpdateButtonStates("", "-1");
  } else {
    UpdateButtonStates(serverIp, deviceNo);
  }
}

void CLumoraHubDeskDlg::OnTreeRightClick() {
  HTREEITEM item = nullptr;
  int depth = 0;
  {
    std::lock_guard treeLock(m_treeLock);
    item = m_tree.HitTest();
    if (item == nullptr) return;
    m_tree.SelectItem(item);
    depth = GetTreeItemDepth(item);
  }
  if (depth == 0) {
    m_contextMenu = LoadServerMenu();
  } else if (depth == 1) {
    m_contextMenu = LoadDeviceMenu();
  } else {
    return;
  }
  BuildDeviceContextMenu(item, depth, *m_contextMenu);
  // At the cursor: its place in the tree, taken as a place in the dialog's client area and moved down by
  // the button band the tree sits below, on the screen. The pick comes back as WM_COMMAND.
  POINT at{};
  GetCursorPos(&at);
  m_tree.ScreenToClient(&at);
  ClientToScreen(&at);
  at.y += kButtonBand;
  m_contextMenu->TrackPopupMenu(TPM_RIGHTBUTTON, at.x, at.y, this);
}

void CLumoraHubDeskDlg::OnAutoConnectPopup() {
  bool autoConnectPrinter = false;
  {
    std::lock_guard treeLock(m_treeLock);
    HTREEITEM item = m_tree.GetSelectedItem();
    if (item == nullptr) return;
    std::lock_guard lock(g_csServerList);
    CDevice* device = DeviceOfItem(item);
    if (device == nullptr) return;
    autoConnectPrinter = device->autoConnectPrinter;
  }
  m_contextMenu = LoadAutoPopupMenu();
  m_contextMenu->EnableMenuItem(ID_MENU_ADD_AUTO, autoConnectPrinter ? MF_GRAYED : MF_ENABLED);
  m_contextMenu->EnableMenuItem(ID_MENU_DELETE_AUTO, autoConnectPrinter ? MF_ENABLED : MF_GRAYED);
  // At the button's lower left corner, on the screen.
  const RECT& button = Button(IDC_BTN_AUTO).GetWindowRect();
  POINT corner{button.left, button.bottom};
  ClientToScreen(&corner);
  m_contextMenu->TrackPopupMenu(TPM_RIGHTBUTTON, corner.x, corner.y, this);
}

void CLumoraHubDeskDlg::OnConfigure() {
  std::string address, name, identify, location;
  {
    std::lock_guard treeLock(m_treeLock);
    HTREEITEM item = m_tree.GetSelectedItem();
    if (item == nullptr || GetTreeItemDepth(item) != 0) return;
    std::lock_guard lock(g_csServerList);
    // By the node's address, not its text: a name refreshed in the model must not lose the server.
    CServer* server = ServerOfItem(item);
    if (server == nullptr) return;
    address = server->ip;
    name = server->name;
    identify = server->identify;
    location = server->location;
  }
  if (location == "1") {
    // The address came from the network: only a dotted quad becomes the page's host, and the browser
    // is started without a shell.
    if (!isDottedQuad(address)) {
      DebugLog("[hx] Configure: not an address: %s\n", address.c_str());
      return;
    }
    const std::u16string url = u"http://" + std::u16string(address.begin(), address.end());
    ShellExecuteW(GetSafeHwnd(), u"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    // Without a browser the shell only records the address: the person would see nothing happen.
    if (UrlOpenerMissing()) MessageBox(this, NoUrlOpenerNotice("http://" + address), m_strTitle);
    m_tree.SetFocus();
    return;
  }
  DebugLog("[hx] identify:%s\n", identify.c_str());
  // Modal with no lock held: the values were copied above.
  CLoginDlg login(this);
  login.serverName = name;
  login.serverIp = address;
  login.identify = identify;
  login.DoModal();
}

bool CLumoraHubDeskDlg::SelectedDevice(SelectedDeviceValues& values) {
  std::lock_guard treeLock(m_treeLock);
  HTREEITEM item = m_tree.GetSelectedItem();
  if (item == nullptr || GetTreeItemDepth(item) != 1) return false;
  std::lock_guard lock(g_csServerList);
  CServer* server = ServerOfItem(item);
  CDevice* device = DeviceOfItem(item);
  if (server == nullptr || device == nullptr) return false;
  values.serverIp = server->ip;
  values.serverMac = server->mac;
  values.announceValue = server->announceValue;
  values.deviceNo = device->deviceNo;
  values.className = device->className;
  values.vid = device->vid;
  values.pid = device->pid;
  values.serial = device->serial;
  values.localPrinter = device->localPrinter;
  values.manufacturer = device->manufacturer;
  values.product = device->product;
  values.key2 = device->key2;
  values.autoConnectPrinter = device->autoConnectPrinter;
  return true;
}

void CLumoraHubDeskDlg::OnConnect() {
  SelectedDeviceValues device;
  if (!SelectedDevice(device)) return;
  // The message box runs with no lock held: the values it needs were copied above.
  if (device.className == "MASS STORAGE" && device.announceValue == 0) {
    MessageBox(this, "The mode is currently in Server mode, not Tethra mode.", m_strTitle);
    return;
  }
  m_workers.QueueCommand(new CConnectDeviceCmd(device.serverIp, device.deviceNo, 2, WM_USER_CMD_RESULT, 0));
  m_tree.SetFocus();
}

void CLumoraHubDeskDlg::OnDisconnect() {
  SelectedDeviceValues device;
  if (!SelectedDevice(device)) return;
  if (device.className == "MASS STORAGE") {
    const int result = m_workers.EjectDevice(device.vid, device.pid, device.serial);
    if (result != 0 && result != -2) {
      MessageBox(this, text("txt_Error_DisconnectFail"), m_strTitle);
      return;
    }
    DebugLog("[MainDisconnec] DriverAPI::ejectDevice OK\n");
  }
  if (device.autoConnectPrinter)
    m_workers.UpdatePrintData(device.serverMac, device.deviceNo, device.localPrinter, device.serverIp, false);
  m_workers.QueueCommand(new CDisconnectDeviceCmd(device.serverIp, device.deviceNo, 2, WM_USER_CMD_RESULT));
  m_tree.SetFocus();
}

namespace {

using DriverProbe = std::string (*)(const std::string& vid, const std::string& pid,
                                    const std::string& serial);

// The device's driver on this computer (`cached`: its scanner id or printer queue), probed once and kept
// in the model; empty when there is none. False when the model no longer has the device.
bool localDriverOf(const std::string& serverIp, const std::string& deviceNo, std::string CDevice::*cached,
                   DriverProbe probe, std::string& driver) {
  std::lock_guard lock(g_csServerList);
  CDevice* device = FindDevice(serverIp, deviceNo);
  if (device == nullptr) return false;
  if ((device->*cached).empty()) device->*cached = probe(device->vid, device->pid, device->serial);
  driver = device->*cached;
  return true;
}

void setAutoConnectMark(const std::string& serverIp, const std::string& deviceNo, bool bound) {
  std::lock_guard lock(g_csServerList);
  if (CDevice* device = FindDevice(serverIp, deviceNo); device != nullptr) device->autoConnectPrinter = bound;
}

}  // namespace

void CLumoraHubDeskDlg::OnNetworkScan() {
  if (m_bScanInProgress) return;
  SelectedDeviceValues device;
  if (!SelectedDevice(device)) return;
  std::string driver;
  {
    // Probed on every press: a scanner driver removed since the last one is not used.
    std::lock_guard lock(g_csServerList);
    if (FindDevice(device.serverIp, device.deviceNo) == nullptr) return;
    driver = GetDeviceScannerDriver(device.serverIp, device.deviceNo);
  }
  DebugLog("[hx][%d] scannerDriver:%s\n", 1967, driver.c_str());
  if (driver.empty()) {
    MessageBox(this, text("txt_Error_ScannerDriver"), m_strTitle);
    return;
  }
  if (IsTwainScannerVendor(device.vid)) {
    RunTwainScanDialog(this, device.manufacturer, device.product);
    return;
  }
  // The scanner is taken for the job (lock type 1); the scan worker reports back once it is open.
  m_bScanInProgress = true;
  m_workers.QueueCommand(new CConnectDeviceCmd(device.serverIp, device.deviceNo, 1, WM_USER_CMD_RESULT, 0));
  m_workers.StartNetworkScan(driver, device.serverIp, device.deviceNo);
}

void CLumoraHubDeskDlg::OnAddAutoConnectPrinter() {
  SelectedDeviceValues device;
  if (!SelectedDevice(device)) return;
  const std::string& section = device.key2;  // the printer's section: its vendor-product-serial key
  if (g_strCompany == "Pellarin") {
    // The list dialog binds the queue the person picks and adds it to the watcher itself.
    CPrinterListDlg list(this);
    list.deviceKey = section;
    list.serverIp = device.serverIp;
    list.product = device.product;
    list.serverMac = device.serverMac;
    list.deviceNo = device.deviceNo;
    if (list.DoModal() == IDOK) setAutoConnectMark(device.serverIp, device.deviceNo, true);
  } else {
    std::string printer;
    if (!localDriverOf(device.serverIp, device.deviceNo, &CDevice::localPrinter, GetLocalPrinterName,
                       printer))
      return;
    if (printer.empty()) {
      MessageBox(this, text("txt_Error_PrinterDriver"), m_strTitle);
      return;
    }
    // The key comes from the box: one that would name another section (or several) is not written.
    if (!IsSafeSectionName(section)) {
      DebugLog("[hx] printer key not usable as a section: %zu bytes\n", section.size());
      return;
    }
    GetSettings().WriteAutoConnectPrinter(section, "Shared", "30", device.serverIp, device.product, printer,
                                          device.serverMac);
    setAutoConnectMark(device.serverIp, device.deviceNo, true);
    m_workers.AddPrintData(section, device.serverMac, device.deviceNo, printer, device.serverIp, 30);
  }
  Invalidate();
  m_tree.SetFocus();
}

void CLumoraHubDeskDlg::OnDeleteAutoConnectPrinter() {
  SelectedDeviceValues device;
  if (!SelectedDevice(device)) return;
  const std::string& section = device.key2;  // the printer's section: its vendor-product-serial key
  setAutoConnectMark(device.serverIp, device.deviceNo, false);
  if (IsSafeSectionName(section)) {
    // The queue bound is the section's: one chosen from the printer list is not the device's own.
    CSettingsFile& settings = GetSettings();
    std::string queue = settings.GetString("PrinterDriver", section);
    if (queue.empty()) queue = device.localPrinter;
    settings.WriteAutoConnectPrinter(section, "Manual", "30", device.serverIp, device.product, queue,
                                     device.serverMac);
  } else {
    DebugLog("[hx] printer key not usable as a section: %zu bytes\n", section.size());
  }
  // Every watcher entry of the printer's section, however often and to whichever queue it was bound.
  m_workers.RemovePrintData(section);
  Invalidate();
  m_tree.SetFocus();
}

void CLumoraHubDeskDlg::OnExit() {
  CExitMessageDlg notice(this);
  notice.DoModal();
}

void CLumoraHubDeskDlg::OnPreferences() {
  // A changed language comes back as WM_USER_LANGUAGE_CHANGED once the dialog has ended.
  COpenUSBPreferenceDlg preferences(this);
  preferences.DoModal();
}

void CLumoraHubDeskDlg::OnAutoConnectPrinterList() {
  // A new instance each time, filled from the settings as they are now; an unbound printer comes back
  // as WM_USER_REMOVE_AUTO_CONNECT_PRINTER.
  CAutoConnectPrinterDlg printers(this);
  printers.DoModal();
}

std::string AboutRegistryKey() {
  const char* product = g_strCompany == "Pellarin" && g_bMfpMode ? "MFP Server Hub Desk" : "RUZ Uvuvar Udezav";
  return "Software\\" + g_strCompany + "\\" + product;
}

void CLumoraHubDeskDlg::OnAbout() {
  CAboutMessageDlg about(this);
  about.registryKey = AboutRegistryKey();
  about.DoModal();
}
