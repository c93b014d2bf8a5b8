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
  virtual bool StartPrintWatcher() = 0;
  virtual bool StartDriverListener() = 0;
  // The companion program is a process, not a worker of this program: it is not counted.
  virtual void StartCompanionProgram() = 0;

  // Queues a command; the command is the queue's (or destroyed) afterwards.
  virtual bool QueueCommand(CCommand* command) = 0;

  // The print-job watcher's list; never called with the model lock held.
  virtual void UpdatePrintData(const std::string& serverMac, const std::string& deviceNo,
                               const std::string& printerName, const std::string& ip, bool connected) = 0;

  // The thread that adds the firewall exceptions (waited for at shut-down), or null.
  virtual HANDLE StartFirewallExceptions(const std::string& brand, uint16_t port) = 0;
};

// The program's workers.
HubDeskWorkers& CoreWorkers();
