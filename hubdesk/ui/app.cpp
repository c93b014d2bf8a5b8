/*
 * Scans the whole command line before making the main dialog, then runs it modally and returns
 * FALSE so that MFC starts no message loop afterwards.
 */
#include "hubdesk/ui/app.h"

#include "hubdesk/core/debug_log.h"
#include "hubdesk/ui/main_dialog.h"

BOOL CLumoraHubDeskApp::InitInstance() {
  ranMainDialog_ = false;
  g_bStartMinimized = false;
  for (const std::string& argument : m_args) {
    if (argument == "-mini") g_bStartMinimized = true;
    if (argument.find("RestartByRestartManager") != std::string::npos) {
      DebugLog("NOOOOOOOOOOOOOO\n");
      return FALSE;
    }
  }
  CWinApp::InitInstance();
  CLumoraHubDeskDlg dialog(workers_);
  m_pMainWnd = &dialog;
  ranMainDialog_ = true;
  if (onMainDialog) onMainDialog(dialog);
  dialog.DoModal();
  // The dialog is a local, so the pointer is cleared before it is destroyed.
  m_pMainWnd = nullptr;
  return FALSE;
}
