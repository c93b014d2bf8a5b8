/*
 * Brings the main window up in two stages. WM_CREATE reads the settings into program-wide
 * variables, creates the hidden dialogs, checks for a running instance and starts the workers;
 * OnInitDialog then builds the visible controls, menu and pictures. The order matters: the workers
 * need the settings and the print notice's window, and an instance that gives way must do so
 * before any worker starts. Returning -1 from the first stage makes the window's creation fail.
 * Messages dropped from the queue have their heap payloads freed here.
 */
#include "hubdesk/ui/main_dialog.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include "hubdesk/core/app_listener.h"
#include "hubdesk/core/commands.h"
#include "hubdesk/core/debug_log.h"
#include "hubdesk/core/driver_api.h"
#include "hubdesk/core/local_interfaces.h"
#include "hubdesk/core/program_state.h"
#include "hubdesk/core/registry_values.h"
#include "hubdesk/core/settings_file.h"
#include "hubdesk/core/settings_values.h"
#include "hubdesk/core/udp_sockets.h"
#include "platform/win32/thread.h"

// Has to be set before the main window is created, because OnCreate reads it.
bool g_bStartMinimized = false;

namespace {

constexpr char kSection[] = "HUBDESKSETTING";

std::string programSetting(const char* key) {
  return GetSettings().GetString(key, kSection, true);
}

// The setting's pairs in memory order; pairs that are missing leave their bytes zero.
GUID masterBusGuid(const std::string& text) {
  if (std::optional<GUID> whole = ParseMasterBusGuid(text)) return *whole;
  // Fallback when the text does not parse as a whole GUID. "A1,B2" gives read = 2, so bytes 0 and
  // 1 become A1 and B2 and the other fourteen stay zero. Text without a readable first pair gives
  // 0 or -1, and the loop copies nothing.
  unsigned values[16] = {};
  const int read = std::sscanf(
      text.c_str(), "%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X",
      &values[0], &values[1], &values[2], &values[3], &values[4], &values[5], &values[6], &values[7],
      &values[8], &values[9], &values[10], &values[11], &values[12], &values[13], &values[14], &values[15]);
  GUID guid{};
  auto* bytes = reinterpret_cast<uint8_t*>(&guid);
  for (int i = 0; i < read && i < 16; ++i) bytes[i] = static_cast<uint8_t>(values[i]);
  return guid;
}

// Runs a second time in MFP mode, after the language selection, so that texts and settings are set
// up again for that mode.
void initSettingsAndLanguage() {
  CLanguageFile& texts = GetLanguageTexts();
  texts.SetBaseName(kLanguageBaseName);
  GetSettings().Init(kSettingsName);
  DebugLog("%s\n", texts.GetLanguage().c_str());
}

}  // namespace

// The message maps are filled before the window exists, so WM_CREATE already finds OnCreate. The
// workers are held by reference and must outlive the dialog.
CLumoraHubDeskDlg::CLumoraHubDeskDlg(HubDeskWorkers& workers, CWnd* owner)
    : CDialog(owner), m_workers(workers) {
  SetWindowText("Hub Desk");
  m_hIcon = LoadIconResource(kIconResource);
  OnMessage(WM_CREATE, [this](WPARAM, LPARAM) { return OnCreate(); });
  MapTreeMessages();
  MapLayoutMessages();
  MapCommands();
  MapRequests();
}

// Owned dialogs go first, while their owner's window still exists, and the icons last, when no
// window of this dialog can be showing them.
CLumoraHubDeskDlg::~CLumoraHubDeskDlg() {
  DestroyModelessDialogs();
  m_beacon.withdraw();
  if (GetSafeHwnd() != nullptr) DestroyWindow();
  for (HICON icon : {m_hTrayIcon, m_hSmallIcon, m_hIcon})
    if (icon != nullptr) DestroyIcon(icon);
}

// The modeless dialogs are owned windows: they go with (and before) their owner.
void CLumoraHubDeskDlg::DestroyModelessDialogs() {
  // The general page comes before the configuration dialog that owns it. The null and handle
  // checks allow a repeated call: OnCreate uses this when it gives way to another instance, and
  // the destructor calls it again.
  CWnd* owned[] = {m_pGeneralConfigDlg.get(),  m_pConfigDlg.get(), m_pSendRequestDlg.get(),
                   m_pReceiveRequestDlg.get(), m_pMsgBox.get(),    m_pPrintNotice.get()};
  for (CWnd* dialog : owned) {
    if (dialog != nullptr && dialog->GetSafeHwnd() != nullptr) dialog->DestroyWindow();
  }
}

LRESULT CLumoraHubDeskDlg::OnCreate() {
  initSettingsAndLanguage();

  g_bMfpMode = false;
  g_strCompany = programSetting("company");
  if (g_strCompany == "Pellarin") {
    g_bMfpMode = SettingNumber(programSetting("MFP")) > 0;
    if (g_bMfpMode) {
      // The user's files now live in the MFP folder.
      GetLanguageTexts().SelectLanguage();
      DebugLog("%s\n", GetLanguageTexts().GetLanguage().c_str());
      initSettingsAndLanguage();
    }
  }
  // Only the exact text "0" stops a minimized start; a missing value or "00" lets it go on.
  // Leaving at this point needs no clean-up, as g_hMainWnd is not set and no dialog or worker
  // exists yet.
  if (g_bStartMinimized && GetSettings().GetString("AutoRun", kSection) == "0") return -1;

  g_hMainWnd = GetSafeHwnd();
  g_discoveryPort = GetDiscoveryPort(GetSettings());
  DebugLog("-----------------------------%d\n", static_cast<int>(g_discoveryPort));
  MasterBusGUID = masterBusGuid(programSetting("masterBus"));
  m_bAutoConnectDevice = SettingNumber(programSetting("autoconnectdevice")) > 0;
  // Needs exactly 1, unlike the neighbouring switches, which accept any positive number: a value
  // of 2 turns on auto-connect but not this listener.
  g_bAppListenerEnabled = SettingNumber(programSetting("APP")) == 1;
  m_bRunCompanionClient = SettingNumber(programSetting("runaircradleruvuzazuz")) > 0;
  m_strComputerName = GetComputerName();

  m_pSendRequestDlg = std::make_unique<CSendRequestDlg>(this, m_workers);
  m_pSendRequestDlg->CreateModeless();
  m_pReceiveRequestDlg = std::make_unique<CRecieveRequestDlg>(this, m_workers);
  m_pReceiveRequestDlg->CreateModeless();
  m_pConfigDlg = std::make_unique<CHubDeskDlg>(this);
  m_pConfigDlg->CreateModeless();
  // Created after the configuration dialog because it takes that dialog as owner and its tab
  // control for CreateModeless.
  m_pGeneralConfigDlg = std::make_unique<CGeneralConfiguration>(m_pConfigDlg.get());
  m_pGeneralConfigDlg->CreateModeless(&m_pConfigDlg->GetTab());
  // The auto-connect printer dialog runs modally when its command asks for it.
  m_pMsgBox = std::make_unique<CMsgBox>();
  m_pMsgBox->CreateModeless();
  m_pPrintNotice = std::make_unique<CPrintNotice>();
  m_pPrintNotice->CreateModeless();
  DebugLog("1\n");

  // Asked before StartWorkers, so a second instance never runs threads beside the first. The
  // dialogs made above are destroyed and g_hMainWnd is cleared, since this window is about to fail
  // its creation.
  if (ActivateRunningInstance()) {
    DestroyModelessDialogs();
    g_hMainWnd = nullptr;
    return -1;
  }
  DebugLog("2\n");

  m_bNetworkReady = true;
  StartWorkers();
  DebugLog("3\n");

  m_hSmallIcon = LoadProgramLogo();
  SetIcon(m_hSmallIcon, FALSE);
  return 0;
}

// Counts each worker that reports a running thread: with the app listener switched off and the
// rest started, the count is 4.
void CLumoraHubDeskDlg::StartWorkers() {
  m_nWorkersStarted = 0;
  if (m_workers.StartUdpListener()) ++m_nWorkersStarted;
  if (g_bAppListenerEnabled && m_workers.StartAppListener(m_strComputerName)) ++m_nWorkersStarted;
  if (m_workers.StartExecuteThread()) ++m_nWorkersStarted;
  // Queued only after StartExecuteThread, which makes the command port. The command belongs to the
  // queue from here on and must not be touched again.
  m_workers.QueueCommand(new CIntiSocketUDPListener(false));
  if (m_workers.StartPrintWatcher(m_pPrintNotice->GetSafeHwnd())) ++m_nWorkersStarted;
  if (m_workers.StartDriverListener()) ++m_nWorkersStarted;
  if (m_bRunCompanionClient) m_workers.StartCompanionProgram();
}

bool CLumoraHubDeskDlg::ActivateRunningInstance() {
  const std::string title = GetLanguageTexts().GetString("txt_AppTitle", "VALUE");
  // This window is published under its title only later, in the dialog's initialisation: whatever is
  // found is another instance.
  std::unique_ptr<window_finder::Found> running = window_finder::find(title);
  if (running == nullptr) return false;
  // A failed post counts as no running instance, so this one carries on starting instead of
  // leaving the user with no window.
  return running->post(WM_USER_SHOW_INSTANCE, 0, 0) != FALSE;
}

// Relies on OnCreate having filled g_strCompany, g_bMfpMode and g_discoveryPort. Controls and menu
// are made before ApplyLanguageTexts, which runs last, after the language call.
BOOL CLumoraHubDeskDlg::OnInitDialog() {
  // The controls of the dialog template.
  m_tree.Create("", RECT{0, kButtonBand, kMinWidth, kMinHeight}, this, IDC_TREE);
  const UINT buttonIds[6] = {IDC_BTN_CONFIGURE,  IDC_BTN_AUTO,    IDC_BTN_CONNECT,
                             IDC_BTN_DISCONNECT, IDC_BTN_REQUEST, IDC_BTN_NETWORK_SCAN};
  // Buttons stand side by side, 90 wide: index 2, Connect, spans 180 to 270, and all six end at
  // 540.
  for (int i = 0; i < 6; ++i) {
    m_buttons[i].Create("", RECT{i * 90, 0, i * 90 + 90, kButtonBand}, this, buttonIds[i],
                        BS_PUSHBUTTON | WS_TABSTOP);
  }
  m_networkNotice.Create("", RECT{10, kButtonBand + 10, kMinWidth - 10, kButtonBand + 40}, this,
                         IDC_NETWORK_NOTICE);
  m_networkNotice.ShowWindow(FALSE);
  m_font.CreateFont(14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "Verdana");
  m_networkNotice.SetFont(&m_font);
  m_whiteBrush.CreateSolidBrush(0xFFFFFF);
  m_menu = LoadMainMenu();
  SetMenu(m_menu.get());

  // The list keeps its own copy of each picture.
  m_imageList.Create(16, 16);
  // A picture's index is its place in this list: 342 gets 0, 346 gets 4 and 366 gets 5. Reordering
  // the ids would change the picture behind every index.
  for (UINT id : {342u, 343u, 344u, 345u, 346u, 366u, 367u}) {
    HICON icon = LoadIconResource(id, 16, 16);
    if (m_imageList.Add(icon) < 0) DebugLog("tree picture %u not loaded\n", id);
    if (icon != nullptr) DestroyIcon(icon);
  }
  m_tree.SetImageList(&m_imageList);

  RestoreWindowPlacement();
  LoadProgramIcon();
  m_hFirewallThread = m_workers.StartFirewallExceptions(g_strCompany, g_discoveryPort);
  FistTimeSetUserLanguage(g_strCompany, g_bMfpMode);
  ApplyLanguageTexts();
  return TRUE;
}

// Each case must delete with the type the sender allocated, because the message carries only a
// bare number.
void CLumoraHubDeskDlg::OnPostedMessageDropped(const MSG& message) {
  switch (message.message) {
    case WM_USER_ADD_SERVER_NODE:
    case WM_USER_REMOVE_SERVER_NODE:
    case WM_USER_ADD_DEVICE_NODE:
    case WM_USER_REMOVE_DEVICE_NODE:
    case WM_USER_UPDATE_DEVICE_NODE:
      delete reinterpret_cast<CTreeNodeInfo*>(message.lParam);
      break;
    case WM_USER_CMD_RESULT:
      delete reinterpret_cast<CCmdResult*>(message.lParam);
      break;
    case WM_USER_SERVER_CONFIG_DATA:
      delete reinterpret_cast<CServerConfigData*>(message.lParam);
      break;
    case WM_USER_RECEIVE_REQUEST:
      delete reinterpret_cast<CRemoteRequestInfo*>(message.lParam);
      break;
    // This message owns two strings, one in each parameter.
    case WM_USER_REMOVE_AUTO_CONNECT_PRINTER:
      delete reinterpret_cast<std::string*>(message.wParam);
      delete reinterpret_cast<std::string*>(message.lParam);
      break;
    default:
      break;
  }
}

// Never fails: an id that matches no button yields the first one, Configure, so callers should
// pass only ids from OnInitDialog's list.
CButton& CLumoraHubDeskDlg::Button(UINT id) {
  for (CButton& button : m_buttons) {
    if (button.GetDlgCtrlID() == id) return button;
  }
  return m_buttons[0];
}
