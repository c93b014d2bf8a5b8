/*
 * Gives the dialogs one object through which the program's background threads are started, handed
 * work and shut down. The state lives in one singleton context per thread, and some events and the
 * command port are also published in globals. A start function makes the thread's events or port
 * first and the thread last, with the context as its parameter. Shutting down has two halves:
 * ClearWorkerRunFlags, the Stop functions and QueueExecuteThreadQuit tell threads to end, and
 * JoinWorkers then waits for them, so it has to come after the others.
 */
#include "hubdesk/core/app_listener.h"
#include "hubdesk/core/command_queue.h"
#include "hubdesk/core/debug_log.h"
#include "hubdesk/core/driver_api.h"
#include "hubdesk/core/driver_listener.h"
#include "hubdesk/core/firewall_exceptions.h"
#include "hubdesk/core/udp_listener.h"
#include "hubdesk/ui/air_cradle_client.h"
#include "hubdesk/ui/hubdesk_workers.h"
#include "hubdesk/ui/network_scanner.h"
#include "hubdesk/ui/print_listener.h"
#include "hubdesk/ui/wia_scan.h"
#include "platform/win32/completion_port.h"
#include "platform/win32/event.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/thread.h"
#include "platform/win32/waitable_object.h"
#include "platform/win32/win32_error.h"

namespace {

class Workers final : public HubDeskWorkers {
 public:
  bool StartUdpListener() override {
    CUDPListener& listener = CUDPListener::GetInstance();
    // False has two meanings for the caller: the listener was started before, which is not logged,
    // or its thread could not be created, which is.
    if (listener.thread != nullptr) return false;
    // Manual-reset and unsignalled at first: once set, it releases every wait until it is reset.
    // The quit event below is auto-reset instead, so one set releases a single wait.
    listener.runEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The global holds the same handle as the context, not a duplicate, so closing either one ends
    // both.
    g_hUDPListenerEvent = listener.runEvent;
    listener.quitEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    listener.thread = CreateThread(nullptr, 0, UDPListenerThread, &listener, 0, nullptr);
    if (listener.thread == nullptr) DebugLog("[UDPListener] CreateThread Error : %u\n", GetLastError());
    return listener.thread != nullptr;
  }

  bool StartAppListener(const std::string& computerName) override {
    CAppListener& listener = CAppListener::GetInstance();
    if (listener.thread != nullptr) return false;
    listener.startEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_hAppListenerEvent = listener.startEvent;
    listener.quitEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    listener.thread = CreateThread(nullptr, 0, AppListenerThread, &listener, 0, nullptr);
    if (listener.thread == nullptr) {
      DebugLog("[AppListener] CreateThread Error : %u\n", GetLastError());
      return false;
    }
    listener.computerName = computerName;
    return true;
  }

  bool StartExecuteThread() override {
    CExecuteThread& execute = CExecuteThread::GetInstance();
    if (execute.thread != nullptr) return false;
    // INVALID_HANDLE_VALUE without an existing port makes a port tied to no file, which serves
    // purely as a queue. The 2 allows two threads to run on it at once, though a single thread is
    // created here.
    g_hCommandPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 2);
    // Failure is a null handle here, not INVALID_HANDLE_VALUE.
    if (g_hCommandPort == nullptr) {
      DebugLog("[ExecuteThread] CreateIoCompletionPort Error : %u\n", GetLastError());
      return false;
    }
    // Stored before the thread is created, because the thread gets this context and may look for
    // the port as soon as it runs.
    execute.completionPort = g_hCommandPort;
    execute.thread = CreateThread(nullptr, 0, ExecuteThread, &execute, 0, nullptr);
    if (execute.thread == nullptr) DebugLog("[CExecuteThread] CreateThread Error : %u\n", GetLastError());
    return execute.thread != nullptr;
  }

  bool StartPrintWatcher(HWND noticeWindow) override {
    CPrintListener& watcher = CPrintListener::GetInstance();
    if (watcher.GetThread() != nullptr) return false;
    // Set before Start, so that the watcher has its window from the beginning.
    watcher.SetNoticeWindow(noticeWindow);
    return watcher.Start();
  }

  bool StartDriverListener() override {
    CDriverListenerThread& listener = CDriverListenerThread::GetInstance();
    if (listener.thread != nullptr) return false;
    listener.thread = CreateThread(nullptr, 0, DriverListenerThread, &listener, 0, nullptr);
    if (listener.thread == nullptr)
      DebugLog("[DriverListenerThread] CreateThread Error : %u\n", GetLastError());
    return listener.thread != nullptr;
  }

  void StartCompanionProgram() override { CAirCradleClient::GetInstance().Start(); }

  bool QueueCommand(CCommand* command) override { return PostCommand(command); }

  void UpdatePrintData(const std::string& serverMac, const std::string& deviceNo,
                       const std::string& printerName, const std::string& ip, bool connected) override {
    CPrintListener::GetInstance().UpdatePrintData(serverMac, deviceNo, printerName, ip, connected);
  }
  void AddPrintData(const std::string& deviceKey, const std::string& serverMac, const std::string& deviceNo,
                    const std::string& printerName, const std::string& ip,
                    int disconnectTimeSeconds) override {
    CPrintListener::GetInstance().AddPrintData(deviceKey, serverMac, deviceNo, printerName, ip,
                                               disconnectTimeSeconds);
  }
  void RemovePrintData(const std::string& deviceKey) override {
    CPrintListener::GetInstance().RemovePrintData(deviceKey);
  }

  void StartNetworkScan(const std::string& wiaDeviceId, const std::string& serverIp,
                        const std::string& deviceNo) override {
    ::StartNetworkScan(wiaDeviceId, serverIp, deviceNo);
  }
  void RunNetworkScanWizard(const std::string& serverIp, const std::string& deviceNo) override {
    ::RunNetworkScanWizard(serverIp, deviceNo);
  }
  void EndNetworkScanWizardAfterFailure() override { ::EndNetworkScanWizardAfterFailure(); }

  HANDLE StartFirewallExceptions(const std::string& brand, uint16_t port) override {
    return ::StartFirewallExceptions(brand, port);
  }

  int EjectDevice(const std::string& vid, const std::string& pid, const std::string& serial) override {
    return DriverAPI::ejectDevice(vid, pid, serial);
  }

  void ClearWorkerRunFlags() override {
    CPrintListener::GetInstance().Stop();
    // This only clears the flag and does not wait for the thread. JoinWorkers waits for it without
    // a time-out, so the flag must be cleared before that call.
    CDriverListenerThread::GetInstance().run = 0;
  }

  bool WaitForQueuedCommands(DWORD timeout) override {
    // Without an execute thread there is nothing to wait for, and the answer is true at once. The
    // leading :: is needed: the plain name would find this member, which would then call itself.
    return CExecuteThread::GetInstance().thread == nullptr || ::WaitForQueuedCommands(timeout);
  }

  void ClientExit() override { DriverAPI::Abort(); }

  void StopUdpListener() override {
    // Cleared before Stop, so that code reading the global from then on finds null and not the
    // event of a listener that is ending. StopAppListener keeps the same order.
    g_hUDPListenerEvent = nullptr;
    CUDPListener::GetInstance().Stop();
  }

  void QueueExecuteThreadQuit() override {
    CExecuteThread& execute = CExecuteThread::GetInstance();
    // The request to quit is itself a command, posted the way QueueCommand posts the others. It
    // carries the address of the run flag, which stays valid because the context is a singleton.
    // Without a port nothing is posted.
    if (execute.completionPort != nullptr) PostCommand(new CQuitThreadCmd(&execute.run));
  }

  void StopAppListener() override {
    g_hAppListenerEvent = nullptr;
    CAppListener::GetInstance().Stop();
  }

  void StopCompanionProgram() override { CAirCradleClient::GetInstance().Stop(); }

  void JoinWorkers() override {
    // Both told of their end already; their handles stay with their contexts, which close them.
    for (HANDLE thread :
         {CExecuteThread::GetInstance().thread, CDriverListenerThread::GetInstance().thread}) {
      // A thread that was never started has a null handle and is skipped. A thread not told to end
      // beforehand would hold the caller here for good.
      if (thread != nullptr) WaitForSingleObject(thread, INFINITE);
    }
    CPrintListener::GetInstance().Join();
    // The scan worker too, bounded, while the program's services are still there: a teardown left to
    // the process's exit would wait on them after they are gone.
    DestroyWiaScanManager();
  }
};

}  // namespace

HubDeskWorkers& CoreWorkers() {
  // Built on the first call and shared by all callers. It has no data members, so whatever it
  // changes is in the singletons and globals.
  static Workers workers;
  return workers;
}
