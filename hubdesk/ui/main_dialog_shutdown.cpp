// The main window's shut-down: every device this computer took is given back, the client leaves the
// driver, the workers are stopped, and the window goes once each worker that was started has ended.
#include <string>
#include <vector>

#include "hubdesk/core/app_listener.h"
#include "hubdesk/core/commands.h"
#include "hubdesk/core/debug_log.h"
#include "hubdesk/core/firewall_exceptions.h"
#include "hubdesk/ui/exit_message_dlg.h"
#include "hubdesk/ui/main_dialog.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/waitable_object.h"

int g_nThreadExitCount = 0;

namespace {

// How long the shut-down lets the queued disconnects run before the client leaves the driver. Given
// back one after another they take a moment; they wait longer only behind a request that hangs (a
// connect whose box does not answer the claim holds the driver's requests), which only the client's
// leaving ends: it stops every bus, and the boxes give back what each ended connection held. Inside
// the 3 s a stop signal allows.
constexpr DWORD kDisconnectWait = 500;
// How long the shut-down waits for the firewall-exceptions thread once told to stop.
constexpr DWORD kFirewallWait = 2000;

struct HeldDevice {
  std::string serverIp, deviceNo, className, vid, pid, serial;
};

}  // namespace

LRESULT CLumoraHubDeskDlg::OnDisconnectAllDeviceDone() {
  // The driver listener asks once more when the client has left; the shut-down runs once.
  if (m_bShuttingDown) return 0;
  m_bShuttingDown = true;
  DebugLog("OnDisconnectAllDeviceDone.\n");

  std::vector<HeldDevice> held;
  {
    std::lock_guard lock(g_csServerList);
    for (const auto& server : GetServerList()) {
      for (const auto& device : server->devices) {
        // Lock type 1 (a print job or a scan) is given back by its own path.
        if (device->deviceLockType != 2 || device->owner != m_strComputerName) continue;
        held.push_back(
            {server->ip, device->deviceNo, device->className, device->vid, device->pid, device->serial});
      }
    }
  }
  for (const HeldDevice& device : held) {
    if (device.className == "MASS STORAGE") {
      const int result = m_workers.EjectDevice(device.vid, device.pid, device.serial);
      // At exit the device goes back even when the system would not eject it.
      if (result == 0 || result == -2) {
        DebugLog("[DisconnectAllDevice] DriverAPI::ejectDevice OK\n");
      } else {
        DebugLog("[DisconnectAllDevice] Disconnect failed.");
      }
    }
    m_workers.QueueCommand(new CDisconnectDeviceCmd(device.serverIp, device.deviceNo, 2, WM_USER_CMD_RESULT));
  }

  SaveWindowPlacement();
  m_workers.ClearWorkerRunFlags();
  // The disconnects run before the client leaves: leaving ends every server connection.
  if (!m_workers.WaitForQueuedCommands(kDisconnectWait))
    DebugLog("[DisconnectAllDevice] disconnects still queued\n");
  m_workers.ClientExit();
  m_workers.StopUdpListener();
  m_workers.QueueCommand(new CTerminateSocketUDPListener);
  m_workers.QueueExecuteThreadQuit();
  if (g_bAppListenerEnabled) m_workers.StopAppListener();
  if (m_bRunCompanionClient) m_workers.StopCompanionProgram();
  if (m_hFirewallThread != nullptr) {
    // Its retries end at once; an answer that still does not come holds the exit no longer than this.
    StopFirewallExceptions(m_hFirewallThread, kFirewallWait);
    m_hFirewallThread = nullptr;
  }
  // Workers that ended before the shut-down were counted already; with none left, close at once.
  if (g_nThreadExitCount >= m_nWorkersStarted) CloseAfterShutDown();
  return 0;
}

LRESULT CLumoraHubDeskDlg::OnThreadExit() {
  ++g_nThreadExitCount;
  if (m_bShuttingDown && g_nThreadExitCount == m_nWorkersStarted) CloseAfterShutDown();
  return 0;
}

void CLumoraHubDeskDlg::CloseAfterShutDown() {
  // Sent, not posted: the notice goes with this window, and its exit thread is joined first.
  if (g_hExitWnd != nullptr) ::SendMessage(g_hExitWnd, WM_USER_EXIT_DIALOG_CLOSE, 0, 0);
  DestroyWindow();
}

void CLumoraHubDeskDlg::OnDestroy() {
  DestroyModelessDialogs();
  // A window refused at its creation started no worker.
  if (m_bShuttingDown) m_workers.JoinWorkers();
  {
    std::lock_guard lock(g_csServerList);
    for (const auto& server : GetServerList()) server->present = 0;
    RemoveAbsentServers(GetServerList());
  }
  RemoveTrayIcon();
}
