#pragma once
/*
 * What the main dialog starts and calls outside its window: the worker threads of the core services,
 * the queue of commands, the print-job watcher's list, the companion program and the firewall
 * exceptions. The program's one (CoreWorkers) does it for real; tests hand the dialog one that records.
 *
 * Each Start answers whether a thread of its own now runs, so the shut-down waits for exactly the
 * workers that were started. A failure is written to the debug output with the system's error code.
 */
#include <cstdint>
#include <string>

#include "platform/win32/win32_types.h"

class CCommand;

class HubDeskWorkers {
 public:
  virtual ~HubDeskWorkers() = default;

  virtual bool StartUdpListener() = 0;
  // The companion-application port; its computer name is filled after a successful start.
  virtual bool StartAppListener(const std::string& computerName) = 0;
  // Makes the command port (g_hCommandPort) and the execute thread.
  virtual bool StartExecuteThread() = 0;
  // The print-job watcher, posting its notices to `noticeWindow`.
  virtual bool StartPrintWatcher(HWND noticeWindow) = 0;
  virtual bool StartDriverListener() = 0;
  // The companion program is a process, not a worker of this program: it is not counted. A running
  // one is stopped and started again.
  virtual void StartCompanionProgram() = 0;

  // Queues a command; the command is the queue's (or destroyed) afterwards.
  virtual bool QueueCommand(CCommand* command) = 0;

  // The print-job watcher's list; never called with the model lock held.
  virtual void UpdatePrintData(const std::string& serverMac, const std::string& deviceNo,
                               const std::string& printerName, const std::string& ip, bool connected) = 0;
  // deviceKey: the printer's settings section (vendor-product-serial), which RemovePrintData unbinds.
  virtual void AddPrintData(const std::string& deviceKey, const std::string& serverMac,
                            const std::string& deviceNo, const std::string& printerName,
                            const std::string& ip, int disconnectTimeSeconds) = 0;
  virtual void RemovePrintData(const std::string& deviceKey) = 0;

  // The WIA scan worker: a job for the scanner whose connect (lock type 1) was just queued; it answers
  // with command results. The scan wizard for it, run modally; and its end after a failed transfer.
  virtual void StartNetworkScan(const std::string& wiaDeviceId, const std::string& serverIp,
                                const std::string& deviceNo) = 0;
  virtual void RunNetworkScanWizard(const std::string& serverIp, const std::string& deviceNo) = 0;
  virtual void EndNetworkScanWizardAfterFailure() = 0;

  // The thread that adds the firewall exceptions (waited for at shut-down), or null.
  virtual HANDLE StartFirewallExceptions(const std::string& brand, uint16_t port) = 0;

  // Ejects a mass-storage device from this computer first (DriverAPI::ejectDevice's results: 0 done,
  // -2 no device node, others failed).
  virtual int EjectDevice(const std::string& vid, const std::string& pid, const std::string& serial) = 0;
  // --- The shut-down, in its order; each does nothing for a worker that never started. ---
  // Clears the run flags of the print-job watcher and the driver listener, which then end on their own.
  virtual void ClearWorkerRunFlags() = 0;
  // Waits at most `timeout` ms until the commands queued so far have run; false when they had not.
  virtual bool WaitForQueuedCommands(DWORD timeout) = 0;
  // Tells the driver that this client leaves (its pending event read fails then).
  virtual void ClientExit() = 0;
  // Stops the UDP listener and waits for its thread.
  virtual void StopUdpListener() = 0;
  // Queues the execute thread's quit command behind everything queued.
  virtual void QueueExecuteThreadQuit() = 0;
  // Stops the companion-application listener and waits for its thread.
  virtual void StopAppListener() = 0;
  // Terminates the companion program and waits until it has ended.
  virtual void StopCompanionProgram() = 0;
  // Waits for the worker threads that announced their end (at the window's destruction).
  virtual void JoinWorkers() = 0;
};

// The program's workers.
HubDeskWorkers& CoreWorkers();
