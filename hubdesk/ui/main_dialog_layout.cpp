// The main window's tray icon, placement, sizes and language texts.
#include <algorithm>

#include "hubdesk/core/debug_log.h"
#include "hubdesk/core/program_state.h"
#include "hubdesk/core/registry_values.h"
#include "hubdesk/core/settings_file.h"
#include "hubdesk/core/settings_values.h"
#include "hubdesk/ui/main_dialog.h"
#include "platform/mfc/screen.h"
#include "platform/sysroot/utf16.h"
#include "platform/win32/thread.h"

namespace {

// Runs the visible side of the main window: it restores and saves the placement, switches between
// window and tray icon, and fills menus, buttons and message strings from the language texts.
// MapLayoutMessages ties window messages to these methods. LoadProgramIcon fills m_nid, which
// AddTrayIcon and RemoveTrayIcon hand to the shell, so it has to run before them.
// ApplyLanguageTexts sets the captions first, then has AdjustLayoutForLanguage measure them, and
// applies the brand's hidden buttons last.
constexpr char kSection[] = "HUBDESKSETTING";
constexpr char kTexts[] = "VALUE";
constexpr UINT kTrayIconId = 1;

// GetString takes the key first and the section second, the reverse of the usual section-then-key
// order.
std::string text(const char* key) {
  return GetLanguageTexts().GetString(key, kTexts);
}

}  // namespace

// The icon is loaded from a file without LR_SHARED, so the caller owns the handle and has to
// destroy it. A file that can't be loaded gives null.
HICON LoadProgramLogo() {
  return static_cast<HICON>(
      LoadImage(nullptr, mfc::ResourcePath("ZEV_logo.ico"), IMAGE_ICON, 16, 16, LR_LOADFROMFILE));
}

// The order of the entries is a contract: SetMenuTexts and ApplyBrandMenuTexts address them by
// position (System 0, Tools 1, Help 2). The English captions stand until SetMenuTexts replaces
// them.
std::unique_ptr<CMenu> LoadMainMenu() {
  auto menu = std::make_unique<CMenu>();
  menu->CreateMenu();
  auto system = std::make_unique<CMenu>();
  system->CreatePopupMenu();
  system->AppendMenu(MF_STRING, ID_SYSTEM_EXIT, "Exit");
  auto tools = std::make_unique<CMenu>();
  tools->CreatePopupMenu();
  tools->AppendMenu(MF_STRING, ID_TOOLS_CONFIGURE, "Configure");
  tools->AppendMenu(MF_STRING, ID_TOOLS_PRINTER_LIST, "Printer List");
  auto help = std::make_unique<CMenu>();
  help->CreatePopupMenu();
  help->AppendMenu(MF_STRING, ID_HELP_ABOUT, "About");
  // The bar takes over the three popups here, so the local pointers are empty afterwards; later
  // access goes through GetSubMenu.
  menu->AppendMenu(std::move(system), "System");
  menu->AppendMenu(std::move(tools), "Tools");
  menu->AppendMenu(std::move(help), "Help");
  return menu;
}

// Open has to stay at position 0 and Exit at 1, because OnTrayNotify overwrites both by position
// with the language texts.
std::unique_ptr<CMenu> LoadTrayMenu() {
  auto menu = std::make_unique<CMenu>();
  menu->CreatePopupMenu();
  menu->AppendMenu(MF_STRING, ID_TRAY_OPEN, "Open");
  menu->AppendMenu(MF_STRING, ID_TRAY_EXIT, "Exit");
  return menu;
}

void CLumoraHubDeskDlg::MapLayoutMessages() {
  OnMessage(WM_SIZE, [this](WPARAM, LPARAM) {
    LayoutTree();
    return 0;
  });
  OnMessage(WM_GETMINMAXINFO, [](WPARAM, LPARAM l) {
    auto* info = reinterpret_cast<MINMAXINFO*>(l);
    // Keeps the window from being dragged smaller than the size RestoreWindowPlacement falls back
    // to.
    if (info != nullptr) info->ptMinTrackSize = POINT{kMinWidth, kMinHeight};
    return 0;
  });
  OnMessage(WM_PAINT, [this](WPARAM, LPARAM) {
    OnPaint();
    return 0;
  });
  OnMessage(WM_QUERYDRAGICON, [this](WPARAM, LPARAM) { return reinterpret_cast<LRESULT>(m_hIcon); });
  OnMessage(WM_ACTIVATE, [](WPARAM w, LPARAM) {
    // The state is in the low word; the high word tells whether the window is minimised, so
    // comparing the whole value would miss some activations.
    if (LOWORD(w) == WA_ACTIVE || LOWORD(w) == WA_CLICKACTIVE) SetForegroundWindow(g_hMainWnd);
    return 0;
  });
  OnMessage(WM_USER_TRAY_NOTIFY, [this](WPARAM w, LPARAM l) {
    OnTrayNotify(w, l);
    return 0;
  });
  OnMessage(WM_USER_LANGUAGE_CHANGED, [this](WPARAM, LPARAM) {
    ApplyLanguageTexts();
    return 0;
  });
  OnMessage(WM_USER_SHOW_INSTANCE, [this](WPARAM, LPARAM) {
    ShowFromTray();
    return 0;
  });
  // Every control on white; the network notice in red, opaque.
  for (UINT kind = CTLCOLOR_MSGBOX; kind <= CTLCOLOR_STATIC; ++kind) {
    // The seven control colour messages are consecutive, in the order of the CTLCOLOR_ constants:
    // 0x0132 + 0 is the message box one and 0x0132 + 6 = 0x0138 the static one.
    OnMessage(WM_CTLCOLORMSGBOX + kind, [this](WPARAM w, LPARAM l) {
      CDC* dc = CDC::FromHandle(reinterpret_cast<HDC>(w));
      if (dc != nullptr && reinterpret_cast<HWND>(l) == m_networkNotice.GetSafeHwnd()) {
        // Colours are stored as 0x00BBGGRR, so 0x0000FF is red and not blue.
        dc->SetTextColor(0x0000FF);
        dc->SetBkColor(0xFFFFFF);
        dc->SetBkMode(OPAQUE);
      }
      // The system paints the control's background with this brush and does not free it, so it has
      // to be a member that outlives the call.
      return reinterpret_cast<LRESULT>(static_cast<HBRUSH>(m_whiteBrush));
    });
  }
  // Enter in a dialog sends IDOK, which by MFC's default ends the dialog; the empty handler takes
  // the place of that default.
  OnCommand(IDOK, [] {});
  // Esc and the close box arrive as IDCANCEL, so both send the window to the tray instead of
  // ending the program.
  OnCommand(IDCANCEL, [this] { OnIdcancel(); });
  OnCommand(IDCLOSE, [] { DebugLog("OnIdclose.\n"); });
  OnCommand(ID_TRAY_OPEN, [this] { ShowFromTray(); });
}

// The tree fills the client area below the button band (all of it for the brand without buttons), so
// its bottom edge stays inside the window.
void CLumoraHubDeskDlg::LayoutTree() {
  // WM_SIZE can arrive while the dialog is being created, before the tree control exists.
  if (m_tree.GetSafeHwnd() == nullptr) return;
  const RECT client = GetClientRect();
  const int top = g_strCompany == "Tamberly" ? 0 : kButtonBand;
  // With a client area lower than the button band, the maximum gives the tree a height of zero
  // instead of a bottom edge above its top.
  m_tree.MoveWindow(RECT{0, top, client.right, std::max<LONG>(top, client.bottom)});
}

void CLumoraHubDeskDlg::OnPaint() {
  // Constructed before the early return on purpose: it validates the update region, and without
  // that WM_PAINT would be sent again and again.
  CPaintDC dc(this);
  if (!IsIconic() || m_hIcon == nullptr) return;
  const RECT client = GetClientRect();
  // Centres the icon, rounding an odd remainder up: a client width of 37 and an icon of 32 give
  // (37 - 32 + 1) / 2 = 3.
  const int x = (client.Width() - GetSystemMetrics(SM_CXICON) + 1) / 2;
  const int y = (client.Height() - GetSystemMetrics(SM_CYICON) + 1) / 2;
  dc.DrawIcon(x, y, m_hIcon);
}

// Prepares the tray record without showing anything. It may be called again: the earlier icon is
// destroyed before the new one is loaded, so one handle is held at a time.
void CLumoraHubDeskDlg::LoadProgramIcon() {
  m_nid = NOTIFYICONDATAW{};
  m_nid.cbSize = 956;
  m_nid.hWnd = GetSafeHwnd();
  m_nid.uID = kTrayIconId;
  // The flags tell the shell which fields count. The tip is announced here but filled in by
  // AddTrayIcon, when the title is known.
  m_nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  m_nid.uCallbackMessage = WM_USER_TRAY_NOTIFY;
  if (m_hTrayIcon != nullptr) DestroyIcon(m_hTrayIcon);
  m_hTrayIcon = LoadProgramLogo();
  m_nid.hIcon = m_hTrayIcon;
}

void CLumoraHubDeskDlg::AddTrayIcon() {
  // The tip is the window title of the moment, cut to what the record holds.
  const std::u16string tip = tethra::sysroot::utf8ToUtf16(m_strTitle).substr(0, 127);
  // Cleared first, so that a shorter title leaves no tail of the former one. With at most 127
  // units copied into the 128 of szTip, the text stays terminated.
  std::fill(std::begin(m_nid.szTip), std::end(m_nid.szTip), WCHAR{0});
  std::copy(tip.begin(), tip.end(), m_nid.szTip);
  m_nid.hWnd = GetSafeHwnd();
  // The flag changes on success alone; when the icon is already there the shell refuses a second
  // one and the flag keeps its value.
  if (Shell_NotifyIconW(NIM_ADD, &m_nid)) m_bTrayIconShown = true;
}

// The shell finds the icon by the window and id in m_nid. ShowFromTray and OnDestroy call this
// without asking whether an icon is shown; a refused removal leaves the flag as it was.
void CLumoraHubDeskDlg::RemoveTrayIcon() {
  if (Shell_NotifyIconW(NIM_DELETE, &m_nid)) m_bTrayIconShown = false;
}

void CLumoraHubDeskDlg::RestoreWindowPlacement() {
  const CSettingsFile& settings = GetSettings();
  int left = SettingNumber(settings.GetString("Left", kSection));
  int top = SettingNumber(settings.GetString("Top", kSection));
  int width = SettingNumber(settings.GetString("Width", kSection));
  int height = SettingNumber(settings.GetString("Height", kSection));
  // One unusable coordinate discards both: a saved Left of 0 with a Top of 200 centres the window
  // in both directions.
  if (left <= 0 || top <= 0) {
    left = (GetSystemMetrics(SM_CXSCREEN) - kMinWidth) / 2;
    top = (GetSystemMetrics(SM_CYSCREEN) - kMinHeight) / 2;
  }
  // Width and height are also replaced as a pair, so a saved size that is too small in one
  // direction loses the other value too.
  if (width < kMinWidth || height < kMinHeight) {
    width = kMinWidth;
    height = kMinHeight;
  }
  // The rectangle takes edges, not sizes: left 100 and width 600 give a right edge of 700.
  MoveWindow(RECT{left, top, left + width, top + height});
  ShowWindow(TRUE);
  // The entries go by button position, not by number: the fifth button takes 355 and the sixth
  // 353, so sorting the list would swap their pictures.
  static constexpr UINT kButtonPictures[6] = {331, 347, 349, 351, 355, 353};
  for (int i = 0; i < 6; ++i) {
    m_buttons[i].EnableWindow(FALSE);
    // A picture that is already loaded is kept, which lets this method run again. A failed load is
    // logged and the window still comes up.
    if (m_buttonBitmaps[i].GetSafeHandle() == nullptr && !m_buttonBitmaps[i].LoadBitmap(kButtonPictures[i]))
      DebugLog("button picture %u not loaded\n", kButtonPictures[i]);
    m_buttons[i].SetBitmap(m_buttonBitmaps[i]);
  }
  // Moving the window to the size it already has sends no WM_SIZE, so the tree is placed
  // explicitly.
  LayoutTree();
}

// Runs early in the shut-down, while the window still exists. A minimised window reports positions
// such as -32000; RestoreWindowPlacement rejects those as not positive and centres the window.
void CLumoraHubDeskDlg::SaveWindowPlacement() {
  const RECT& rect = GetWindowRect();
  const CSettingsFile& settings = GetSettings();
  settings.WriteString("Left", kSection, std::to_string(rect.left));
  settings.WriteString("Top", kSection, std::to_string(rect.top));
  settings.WriteString("Width", kSection, std::to_string(rect.Width()));
  settings.WriteString("Height", kSection, std::to_string(rect.Height()));
}

// The window is hidden, not destroyed, so its handle goes on receiving the tray icon's messages.
void CLumoraHubDeskDlg::OnIdcancel() {
  DebugLog("OnIdcancel.\n");
  ShowWindow(FALSE);
  AddTrayIcon();
}

// The one way back from the tray, shared by the menu's Open, the double click and the message
// WM_USER_SHOW_INSTANCE.
void CLumoraHubDeskDlg::ShowFromTray() {
  ShowWindow(TRUE);
  RemoveTrayIcon();
}

// The shell passes the mouse message in the second parameter, under the callback message set in
// LoadProgramIcon.
void CLumoraHubDeskDlg::OnTrayNotify(WPARAM, LPARAM mouseMessage) {
  if (mouseMessage == WM_LBUTTONDBLCLK) {
    if (!IsWindowVisible()) {
      SetForegroundWindow(g_hMainWnd);
      ShowFromTray();
    }
  } else if (mouseMessage == WM_RBUTTONDOWN) {
    // Built anew at each right click, so it shows the current language without being touched by
    // ApplyLanguageTexts. The member keeps the menu alive after this method returns, until the
    // next click replaces it.
    m_trayMenu = LoadTrayMenu();
    m_trayMenu->ModifyMenu(0, MF_BYPOSITION | MF_STRING, ID_TRAY_OPEN, text("txt_OpenHD"));
    m_trayMenu->ModifyMenu(1, MF_BYPOSITION | MF_STRING, ID_TRAY_EXIT, text("txt_Exit"));
    // The pick comes back as WM_COMMAND: Open (ID_TRAY_OPEN) here, Exit with the commands.
    POINT cursor{};
    GetCursorPos(&cursor);
    m_trayMenu->TrackPopupMenu(TPM_RIGHTBUTTON, cursor.x, cursor.y, this);
  }
}

// Works purely by position and therefore expects a menu from LoadMainMenu. It can be applied
// repeatedly to the same menu, which happens at each language change.
void CLumoraHubDeskDlg::SetMenuTexts(CMenu& menu) {
  menu.ModifyMenu(0, MF_BYPOSITION | MF_STRING | MF_POPUP, 0, text("txt_System"));
  menu.ModifyMenu(1, MF_BYPOSITION | MF_STRING | MF_POPUP, 0, text("txt_Tools"));
  menu.ModifyMenu(2, MF_BYPOSITION | MF_STRING | MF_POPUP, 0, text("txt_About"));
  if (CMenu* system = menu.GetSubMenu(0); system != nullptr)
    system->ModifyMenu(0, MF_BYPOSITION | MF_STRING, ID_SYSTEM_EXIT, text("txt_Exit"));
  if (CMenu* tools = menu.GetSubMenu(1); tools != nullptr) {
    tools->ModifyMenu(0, MF_BYPOSITION | MF_STRING, ID_TOOLS_CONFIGURE, text("txt_Tools_Configure"));
    tools->ModifyMenu(1, MF_BYPOSITION | MF_STRING, ID_TOOLS_PRINTER_LIST, text("txt_Tools_PrinterList"));
    if (g_strCompany == "Tamberly") {
      // On a second pass the entry is already at position 2 and gets a new text; inserting without
      // this test would add another one at every language change.
      if (tools->GetMenuItemID(2) == ID_TOOLS_DOCK_SCAN) {
        tools->ModifyMenu(2, MF_BYPOSITION | MF_STRING, ID_TOOLS_DOCK_SCAN, text("txt_Tools_DockScan"));
      } else {
        tools->InsertMenu(2, MF_BYPOSITION | MF_STRING, ID_TOOLS_DOCK_SCAN, text("txt_Tools_DockScan"));
      }
    }
  }
  if (CMenu* help = menu.GetSubMenu(2); help != nullptr)
    help->ModifyMenu(0, MF_BYPOSITION | MF_STRING, ID_HELP_ABOUT, text("txt_About"));
}

// Replaces the whole menu. Mode 0 leaves Tools without a scan entry, mode 1 offers the install
// text, and other values offer the scan text; the latter two also retitle the connect button.
void CLumoraHubDeskDlg::ApplyBrandMenuTexts(int mode) {
  auto menu = LoadMainMenu();
  if (CMenu* tools = menu->GetSubMenu(1); tools != nullptr) {
    tools->InsertMenu(2, MF_BYPOSITION | MF_STRING | MF_GRAYED, IDC_BTN_NETWORK_SCAN,
                      text("txt_Tools_ZBConnectScan"));
    if (mode == 0) {
      tools->DeleteMenu(2, MF_BYPOSITION);
    } else {
      tools->EnableMenuItem(2, MF_BYPOSITION | MF_ENABLED);
      tools->ModifyMenu(2, MF_BYPOSITION | MF_STRING, IDC_BTN_NETWORK_SCAN,
                        text(mode == 1 ? "txt_Tools_ZBConnectInstall" : "txt_Tools_ZBConnectScan"));
      Button(IDC_BTN_CONNECT)
          .SetWindowText(text(mode == 1 ? "txt_Main_ZBConnectInstall" : "txt_Main_ZBConnectScan"));
    }
  }
  SetMenuTexts(*menu);
  // The window gets the new menu before the assignment below frees the old one, so it is not left
  // with a destroyed menu.
  SetMenu(menu.get());
  m_menu = std::move(menu);
}

void CLumoraHubDeskDlg::ApplyLanguageTexts() {
  // Comes first because the title is used below for the window, the beacon and the stored program
  // title, and later for message boxes and the tray tip.
  m_strTitle = text("txt_AppTitle");
  SetWindowText(m_strTitle);
  // Published under the new title, so a second start finds this window by it.
  m_beacon.withdraw();
  m_beacon.publish(GetSafeHwnd(), m_strTitle);

  const std::pair<UINT, const char*> buttons[] = {
      {IDC_BTN_CONFIGURE, "txt_Main_Configure"}, {IDC_BTN_AUTO, "txt_Main_Auto"},
      {IDC_BTN_CONNECT, "txt_Main_Connect"},     {IDC_BTN_DISCONNECT, "txt_Main_Disconnect"},
      {IDC_BTN_REQUEST, "txt_Main_Request"},     {IDC_BTN_NETWORK_SCAN, "txt_Main_NetworkScan"}};
  // The captions have to be in place before AdjustLayoutForLanguage, which reads them back from
  // the buttons to find the widths.
  for (const auto& [id, key] : buttons) Button(id).SetWindowText(text(key));

  WriteProgramTitle(BrandKeyPath(g_strCompany, g_bMfpMode), m_strTitle);

  if (g_strCompany == "ZE-BRIX" || g_strCompany == "OSTVIK") {
    ApplyBrandMenuTexts(0);
  } else if (m_menu != nullptr) {
    SetMenuTexts(*m_menu);
    SetMenu(m_menu.get());
  }

  // Members and keys are paired by index. The static_assert compares the counts alone, so a new
  // text has to go in at the same place in both lists or the strings after it shift.
  std::string* const members[] = {&m_strManualConnectBy,
                                  &m_strAutoConnectBy,
                                  &m_strAutoConnectPrinter,
                                  &m_strServerDiffSubnet1,
                                  &m_strServerDiffSubnet2,
                                  &m_strTipServerName,
                                  &m_strTipServerIP,
                                  &m_strTipModelName,
                                  &m_strTipMacAddr,
                                  &m_strTipFwVersion,
                                  &m_strTipDescription,
                                  &m_strTipManufacturer,
                                  &m_strTipProduct,
                                  &m_strTipOwner,
                                  &m_strTipType,
                                  &m_strTipAutoConnectP,
                                  &m_strErrLoadMasterBusFail,
                                  &m_strErrConnectFail,
                                  &m_strErrDisconnectFail,
                                  &m_strErrPrinterDriver,
                                  &m_strErrScannerDriver,
                                  &m_strLoginAlreadyLogin,
                                  &m_strLoginNameEmpty,
                                  &m_strLoginIncorrect,
                                  &m_strLoginAgain};
  const char* const keys[] = {"txt_Status_ManualConnectBy",
                              "txt_Status_AutoConnectBy",
                              "txt_Status_AutoConnectPrinter",
                              "txt_Status_ServerDiffSubnet1",
                              "txt_Status_ServerDiffSubnet2",
                              "txt_Tooltip_ServerName",
                              "txt_Tooltip_ServerIP",
                              "txt_Tooltip_ModelName",
                              "txt_Tooltip_MacAddr",
                              "txt_Tooltip_FwVerion",
                              "txt_Tooltip_Description",
                              "txt_Tooltip_Manufacturer",
                              "txt_Tooltip_Product",
                              "txt_Tooltip_Owner",
                              "txt_Tooltip_Type",
                              "txt_Tooltip_AutoConnectP",
                              "txt_Error_LoadMasterBusFail",
                              "txt_Error_ConnectFail",
                              "txt_Error_DisconnectFail",
                              "txt_Error_PrinterDriver",
                              "txt_Error_ScannerDriver",
                              "txt_Login_Err_AlreadyLogin",
                              "txt_Login_Err_NameEmpty",
                              "txt_Login_Err_Incorrect",
                              "txt_Login_Err_LoginAgain"};
  static_assert(std::size(members) == std::size(keys));
  for (size_t i = 0; i < std::size(keys); ++i) *members[i] = text(keys[i]);
  m_networkNotice.SetWindowText(text("txt_Error_NetworkNotReady"));

  // Has to precede the brand rules below: it shows all the buttons, so a button hidden earlier
  // would reappear.
  AdjustLayoutForLanguage();

  if (g_strCompany == "ZE-BRIX" || g_strCompany == "OSTVIK") {
    Button(IDC_BTN_NETWORK_SCAN).ShowWindow(FALSE);
  } else if (g_strCompany == "Tamberly") {
    for (CButton& button : m_buttons) button.ShowWindow(FALSE);
    LayoutTree();
  } else if (g_bMfpMode) {
    // The scanner button takes the request button's place.
    CButton& request = Button(IDC_BTN_REQUEST);
    CButton& scanner = Button(IDC_BTN_NETWORK_SCAN);
    request.ShowWindow(FALSE);
    const RECT place = request.GetWindowRect();
    scanner.MoveWindow(RECT{place.left, 0, place.left + scanner.GetWindowRect().Width(), kButtonBand});
  }
}

void CLumoraHubDeskDlg::AdjustLayoutForLanguage() {
  // Each button is as wide as its caption needs on at most two lines in the font it is drawn in, and no
  // narrower than 90 pixels; the buttons stand side by side, so the row fits the window in every
  // language.
  static constexpr int kNarrowest = 90;
  static constexpr int kWidest = 240;
  static constexpr int kMargin = 6;
  const int twoLines = 2 * mfc::MeasureText("Ag").height;
  int x = 0;
  for (CButton& button : m_buttons) {
    const std::string caption = button.GetWindowText();
    int width = kNarrowest;
    // Tries widths in steps of 5 and takes the first that fits. A single word 112 pixels wide
    // fails at 115, which leaves 109, and fits at 120, which leaves 114. A caption that fits
    // nowhere ends at 240.
    for (; width < kWidest; width += 5) {
      const mfc::TextExtent needed = mfc::MeasureText(caption, width - kMargin);
      if (needed.width <= width - kMargin && needed.height <= twoLines) break;
    }
    button.MoveWindow(RECT{x, 0, x + width, kButtonBand});
    button.ShowWindow(TRUE);
    x += width;
  }
}
