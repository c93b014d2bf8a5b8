/*
 * Drives the configuration dialog by messages, so the work on the page and in the threads never
 * hands results over through direct calls. Apply posts a collect request to the general page,
 * whose answer comes back as a heap record; that record is validated, written to the server box in
 * two blocks, and followed by the restart wait. Poll records take a parallel path and only decide
 * whether Restore is offered. The window is hidden rather than destroyed on close, so
 * InitConfiguration must reset the per-session state each time before the dialog is shown.
 */
#include "hubdesk/ui/hub_desk_dlg.h"

#include "hubdesk/core/debug_log.h"
#include "hubdesk/ui/config_threads.h"
#include "platform/mfc/message_box.h"

namespace {

DialogTemplate configTemplate() {
  return DialogTemplate{
      "Hub Desk - Configuration",
      0,
      0,
      0,
      330,
      268,
      {
          {ControlKind::Button, IDOK, "Apply", BS_DEFPUSHBUTTON | WS_TABSTOP, 149, 247, 50, 14},
          {ControlKind::Tab, IDC_CONFIG_TAB, "", WS_TABSTOP, 7, 7, 316, 233},
          // Wide enough for the one long word of its German and Russian captions.
          {ControlKind::Button, IDC_RESTORE, "Restore", BS_PUSHBUTTON | WS_TABSTOP, 205, 247, 62, 14},
          {ControlKind::Button, IDCANCEL, "Close", BS_PUSHBUTTON | WS_TABSTOP, 273, 247, 50, 14},
      }};
}

}  // namespace

CHubDeskDlg::CHubDeskDlg(CWnd* owner) : CDialog(configTemplate(), owner) {
  BindControl(IDOK, apply_);
  BindControl(IDC_CONFIG_TAB, m_tab);
  BindControl(IDC_RESTORE, restore_);
  BindControl(IDCANCEL, close_);
  // The restart wait is created together with this window because OnGeneralApply and GetRestartDlg
  // dereference m_pRestartDlg without a null check.
  OnMessage(WM_CREATE, [this](WPARAM, LPARAM) {
    g_hConfigWnd = GetSafeHwnd();
    m_pRestartDlg = std::make_unique<CRestartDlg>();
    m_pRestartDlg->Create(this);
    return LRESULT{0};
  });
  OnMessage(WM_DESTROY, [this](WPARAM, LPARAM) {
    // The threads post to these windows: they end before the windows go.
    CGetIPControlDataThread::GetInstance().StopThread();
    CGetConfigThread::GetInstance().Join();
    CRestartThread::GetInstance().StopThreads();
    if (m_pRestartDlg) m_pRestartDlg->DestroyWindow();
    // Cleared only while it still names this window, so a handle stored by another instance
    // survives.
    if (g_hConfigWnd == GetSafeHwnd()) g_hConfigWnd = nullptr;
    return LRESULT{0};
  });
  OnCommand(IDOK, [this] { OnApply(); });
  OnCommand(IDC_RESTORE, [this] { OnRestore(); });
  OnCommand(IDCANCEL, [this] { OnClose(); });
  // Closing the restart wait closes this dialog too, so a finished Apply leaves neither on screen.
  OnMessage(WM_USER_RESTART_CLOSED, [this](WPARAM, LPARAM) {
    OnClose();
    return LRESULT{0};
  });
  // lParam carries ownership of a heap record: the handler called here must free it, on every
  // path.
  OnMessage(WM_USER_GENERAL_APPLY, [this](WPARAM, LPARAM record) {
    OnGeneralApply(reinterpret_cast<CGeneralConfigInfo*>(record));
    return LRESULT{0};
  });
  OnMessage(WM_USER_GENERAL_POLL, [this](WPARAM, LPARAM record) {
    OnGeneralPoll(reinterpret_cast<CGeneralConfigInfo*>(record));
    return LRESULT{0};
  });
  // wParam is an "off" flag: 1 disables Apply and Restore, 0 enables both. Close is left as it is.
  OnMessage(WM_USER_CONFIG_BUTTONS, [this](WPARAM off, LPARAM) {
    apply_.EnableWindow(off == 0);
    restore_.EnableWindow(off == 0);
    return LRESULT{0};
  });
}

// The window has to go while the members still live, since the WM_DESTROY handler uses
// m_pRestartDlg.
CHubDeskDlg::~CHubDeskDlg() {
  if (GetSafeHwnd() != nullptr) DestroyWindow();
}

BOOL CHubDeskDlg::OnInitDialog() {
  icon_.SetOn(*this);
  m_tab.InsertItem(0, LanguageText("txt_General_Tab"));
  return TRUE;
}

void CHubDeskDlg::InitConfiguration(const std::string& serverIdentify) {
  identify = serverIdentify;
  // Zero makes the next poll record the new baseline. It is set before the thread starts, so the
  // first record is not compared with the previous session's address.
  g_nIpPollCount = 0;
  baselineIp.clear();
  ApplyLanguageTexts();
  restore_.EnableWindow(FALSE);
  close_.EnableWindow(TRUE);
  // Without the poll Restore stays off until an edit.
  CGetIPControlDataThread::GetInstance().StartThread();
}

void CHubDeskDlg::ApplyLanguageTexts() {
  SetWindowText(LanguageText("txt_Tools_Configure") + " - " + LanguageText("txt_AppTitle"));
  restore_.SetWindowText(LanguageText("txt_Restore"));
  apply_.SetWindowText(LanguageText("txt_Apply"));
  close_.SetWindowText(LanguageText("txt_Close"));
}

void CHubDeskDlg::enableButtons(BOOL apply, BOOL restore, BOOL close) {
  apply_.EnableWindow(apply);
  restore_.EnableWindow(restore);
  close_.EnableWindow(close);
}

// Only asks for the fields; the writing happens in OnGeneralApply. The poll is stopped first
// because its records could turn Restore back on while all three buttons are meant to be off.
void CHubDeskDlg::OnApply() {
  CGetIPControlDataThread::GetInstance().StopThread();
  enableButtons(FALSE, FALSE, FALSE);
  // The page answers with WM_USER_GENERAL_APPLY.
  PostMessageW(g_hGeneralConfigWnd, WM_USER_GENERAL_COLLECT, 0, 0);
}

void CHubDeskDlg::OnGeneralApply(CGeneralConfigInfo* record) {
  {
    // Owns the record for this inner block only: the fields are copied to the members and the
    // record is freed before the message box can open.
    std::unique_ptr<CGeneralConfigInfo> info(record);
    serverName = info->serverName;
    ipAddress = info->ipAddress;
    subnetMask = info->subnetMask;
    dhcp = info->dhcp;
  }
  const std::string problem =
      ValidateGeneralConfig(CGeneralConfigInfo{serverName, ipAddress, subnetMask, dhcp});
  if (!problem.empty()) {
    MessageBox(this, problem, "Hub Desk", MB_OK);
    // Nothing was sent: the dialog stays usable.
    enableButtons(TRUE, TRUE, TRUE);
    return;
  }
  const GeneralConfigBlock general = BuildGeneralWrite(serverName);
  if (WriteConfigBlock(identify, CONFIG_CMD_SET_GENERAL, general)) DebugLog("SetGeneral OK.\n");
  const TcpIpConfigBlock tcpip = BuildTcpIpWrite(ipAddress, subnetMask, dhcp);
  if (WriteConfigBlock(identify, CONFIG_CMD_TCPIP, tcpip)) DebugLog("SetTCPIP OK.\n");

  CRestartDlg& wait = *m_pRestartDlg;
  wait.GetDlgItem(IDCANCEL)->EnableWindow(FALSE);
  wait.ApplyLanguageTexts();
  DebugLog("(CRestartThread::GetInstance()).StartThread();\n");
  // A wait that cannot start would never end: its Close is offered at once.
  if (!CRestartThread::GetInstance().StartThread()) wait.GetDlgItem(IDCANCEL)->EnableWindow(TRUE);
  CentreOnScreen(wait);
  wait.ShowWindow(TRUE);  // on top of the configuration dialog, which it belongs to
}

// While g_nIpPollCount is 0, a record only replaces the baseline. Later ones are compared with it,
// and a difference in either address or mask enables Restore. Nothing here disables it again, so
// typing the first address back leaves Restore on.
void CHubDeskDlg::OnGeneralPoll(CGeneralConfigInfo* record) {
  {
    std::unique_ptr<CGeneralConfigInfo> info(record);
    ipAddress = info->ipAddress;
    subnetMask = info->subnetMask;
  }
  if (g_nIpPollCount == 0) {
    baselineIp = ipAddress;
    baselineMask = subnetMask;
    return;
  }
  DebugLog("[1] %s     [2] %s", baselineIp.c_str(), ipAddress.c_str());
  if (ipAddress != baselineIp || subnetMask != baselineMask) restore_.EnableWindow(TRUE);
}

// Both buttons go off before the thread starts, so a second click cannot ask for another re-read.
// They come back here only if the start fails; otherwise WM_USER_CONFIG_BUTTONS with wParam 0 is
// the message that enables the pair.
void CHubDeskDlg::OnRestore() {
  apply_.EnableWindow(FALSE);
  restore_.EnableWindow(FALSE);
  if (!CGetConfigThread::GetInstance().StartThread(CGetConfigThread::Mode::Reread, identify)) {
    apply_.EnableWindow(TRUE);
    restore_.EnableWindow(TRUE);
  }
}

void CHubDeskDlg::OnClose() {
  CGetIPControlDataThread::GetInstance().StopThread();
  ShowWindow(FALSE);
}

// Frees the records of messages that never reach their handler. A new message that carries a heap
// pointer needs a case here as well, or its record leaks.
void CHubDeskDlg::OnPostedMessageDropped(const MSG& message) {
  if (message.message == WM_USER_GENERAL_APPLY || message.message == WM_USER_GENERAL_POLL) {
    delete reinterpret_cast<CGeneralConfigInfo*>(message.lParam);
  }
}
