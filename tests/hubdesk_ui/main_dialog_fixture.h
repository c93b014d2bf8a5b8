#pragma once
// The main dialog headless: a fresh sysroot with the program's resource files, workers that record
// what the dialog starts and queues, and the dialog created the way its modal run creates it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hubdesk/core/command_queue.h"
#include "hubdesk/core/program_resources.h"
#include "hubdesk/ui/hubdesk_workers.h"
#include "hubdesk/ui/main_dialog.h"
#include "tests/hubdesk_core/hubdesk_fixture.h"

class RecordingWorkers : public HubDeskWorkers {
 public:
  bool StartUdpListener() override { return started("udp-listener"); }
  bool StartAppListener(const std::string& computerName) override {
    appComputerName = computerName;
    return started("app-listener");
  }
  bool StartExecuteThread() override { return started("execute-thread"); }
  bool StartPrintWatcher(HWND) override { return started("print-watcher"); }
  bool StartDriverListener() override { return started("driver-listener"); }
  void StartCompanionProgram() override { calls.push_back("companion-program"); }
  bool QueueCommand(CCommand* command) override;
  void UpdatePrintData(const std::string& serverMac, const std::string& deviceNo, const std::string& printer,
                       const std::string& ip, bool connected) override {
    calls.push_back("update-print-data " + serverMac + " " + deviceNo + " " + printer + " " + ip + " " +
                    (connected ? "1" : "0"));
  }
  void AddPrintData(const std::string& deviceKey, const std::string& serverMac, const std::string& deviceNo,
                    const std::string& printer, const std::string& ip, int seconds) override {
    calls.push_back("add-print-data " + deviceKey + " " + serverMac + " " + deviceNo + " " + printer + " " +
                    ip + " " + std::to_string(seconds));
  }
  void RemovePrintData(const std::string& deviceKey) override {
    calls.push_back("remove-print-data " + deviceKey);
  }
  void StartNetworkScan(const std::string& wiaDeviceId, const std::string& ip,
                        const std::string& deviceNo) override {
    calls.push_back("start-scan " + wiaDeviceId + " " + ip + " " + deviceNo);
  }
  void RunNetworkScanWizard(const std::string& ip, const std::string& deviceNo) override {
    calls.push_back("scan-wizard " + ip + " " + deviceNo);
  }
  void EndNetworkScanWizardAfterFailure() override { calls.push_back("end-scan-wizard"); }
  HANDLE StartFirewallExceptions(const std::string& brand, uint16_t port) override {
    calls.push_back("firewall " + brand + " " + std::to_string(port));
    return nullptr;
  }
  int EjectDevice(const std::string& vid, const std::string& pid, const std::string& serial) override {
    calls.push_back("eject " + vid + " " + pid + " " + serial);
    return ejectResult;
  }
  void ClearWorkerRunFlags() override { calls.push_back("clear-run-flags"); }
  bool WaitForQueuedCommands(DWORD) override {
    calls.push_back("wait-for-queued");
    return true;
  }
  void ClientExit() override { calls.push_back("client-exit"); }
  void StopUdpListener() override { calls.push_back("stop-udp-listener"); }
  void QueueExecuteThreadQuit() override { calls.push_back("queue-quit"); }
  void StopAppListener() override { calls.push_back("stop-app-listener"); }
  void StopCompanionProgram() override { calls.push_back("stop-companion-program"); }
  void JoinWorkers() override { calls.push_back("join-workers"); }

  std::vector<std::string> calls;
  std::vector<std::unique_ptr<CCommand>> queued;
  std::vector<std::string> failing;  // workers whose start fails
  std::string appComputerName;
  int ejectResult = 0;  // what EjectDevice answers

 private:
  bool started(const std::string& name);
};

// Opens the protected steps of the dialog's modal run to the tests.
class TestMainDialog : public CLumoraHubDeskDlg {
 public:
  using CLumoraHubDeskDlg::CLumoraHubDeskDlg;
  using CLumoraHubDeskDlg::OnInitDialog;
};

class MainDialogTest : public HubDeskTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes a key of the program copy of the settings (before the dialog is made).
  static void setProgramSetting(const std::string& key, const std::string& value);
  // Writes a key of the user copy.
  static void setUserSetting(const std::string& key, const std::string& value,
                             const std::string& section = "HUBDESKSETTING");
  // Creates the dialog as DoModal does (Create, then OnInitDialog); false when creation was refused.
  bool open();
  // Dispatches what is queued for the thread.
  void pump() { thread_->PumpPending(); }
  // Posts a tree message with a record to the dialog and dispatches it.
  void post(UINT message, const CTreeNodeInfo& info);

  // Records of the model's messages.
  static CTreeNodeInfo serverRecord(const std::string& name, const std::string& ip,
                                    const std::string& location = "1");
  static CTreeNodeInfo deviceRecord(const std::string& name, const std::string& ip,
                                    const std::string& deviceText, const std::string& deviceNo,
                                    const std::string& owner = "", int lockType = 0);

  std::unique_ptr<CWinThread> thread_;
  RecordingWorkers workers_;
  std::unique_ptr<TestMainDialog> dialog_;
};
