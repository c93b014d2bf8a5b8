#include "hubdesk/core/app_listener.h"
#include "hubdesk/core/command_queue.h"
#include "hubdesk/core/debug_log.h"
#include "hubdesk/core/driver_listener.h"
#include "hubdesk/core/firewall_exceptions.h"
#include "hubdesk/core/udp_listener.h"
#include "hubdesk/ui/hubdesk_workers.h"
#include "hubdesk/ui/print_listener.h"
#include "platform/win32/completion_port.h"
#include "platform/win32/event.h"
#include "platform/win32/thread.h"
#include "platform/win32/win32_error.h"

// The notice window (the program's message box), named when it is made.
extern HWND g_hMsgBoxWnd;

namespace {

class Workers final : public HubDeskWorkers {
 public:
  bool StartUdpListener() override {
    CUDPListener& listener = CUDPListener::GetInstance();
    if (listener.thread != nullptr) return false;
    listener.runEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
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
    g_hCommandPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 2);
    if (g_hCommandPort == nullptr) {
      DebugLog("[ExecuteThread] CreateIoCompletionPort Error : %u\n", GetLastError());
      return false;
    }
    execute.completionPort = g_hCommandPort;
    execute.thread = CreateThread(nullptr, 0, ExecuteThread, &execute, 0, nullptr);
    if (execute.thread == nullptr) DebugLog("[CExecuteThread] CreateThread Error : %u\n", GetLastError());
    return execute.thread != nullptr;
  }

  bool StartPrintWatcher() override {
    CPrintListener& watcher = CPrintListener::GetInstance();
    if (watcher.GetThread() != nullptr) return false;
    watcher.SetNoticeWindow(g_hMsgBoxWnd);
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

  void StartCompanionProgram() override {}

  bool QueueCommand(CCommand* command) override { return PostCommand(command); }

  void UpdatePrintData(const std::string& serverMac, const std::string& deviceNo,
                       const std::string& printerName, const std::string& ip, bool connected) override {
    CPrintListener::GetInstance().UpdatePrintData(serverMac, deviceNo, printerName, ip, connected);
  }

  HANDLE StartFirewallExceptions(const std::string& brand, uint16_t port) override {
    return ::StartFirewallExceptions(brand, port);
  }
};

}  // namespace

HubDeskWorkers& CoreWorkers() {
  static Workers workers;
  return workers;
}
