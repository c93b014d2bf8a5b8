#pragma once
/*
 * Hub Desk's application object: reads the command line and runs the main dialog modally; the program
 * ends when that run returns.
 *
 * Promises: "-mini" (exactly) sets g_bStartMinimized; an argument containing "RestartByRestartManager"
 * ends the program before any window is made, wherever it stands. InitInstance always answers FALSE.
 */
#include <functional>
#include <string>
#include <vector>

#include "hubdesk/ui/hubdesk_workers.h"
#include "platform/mfc/win_app.h"

class CLumoraHubDeskDlg;

class CLumoraHubDeskApp : public CWinApp {
 public:
  explicit CLumoraHubDeskApp(HubDeskWorkers& workers = CoreWorkers()) : workers_(workers) {}

  using CWinApp::InitInstance;
  BOOL InitInstance() override;

  // Called with the main dialog before its modal run, for a caller that shows or watches it.
  std::function<void(CLumoraHubDeskDlg&)> onMainDialog;
  // Whether the main dialog was made (and run) by the last InitInstance.
  bool ranMainDialog() const { return ranMainDialog_; }

 private:
  HubDeskWorkers& workers_;
  bool ranMainDialog_ = false;
};
