#pragma once
/*
 * The WIA scan worker: one manager per process that owns the scan wizard, the worker thread and its
 * events. A scan job runs in two steps, each started by the go event: the worker opens the scanner's
 * WIA device (after the remote scanner was connected) and shows the device dialog, then, once the
 * wizard's scan page is shown, transfers the picture into a BMP file while the page shows the progress.
 * Every outcome reaches the main window as a command result (WM_USER+1): 0 with the caller's
 * SCANNER_TRY_CONNECT record when the wizard may run, CMD_SCAN_DONE when the job is over,
 * CMD_SCAN_FAILED when the transfer failed; the main window then gives the scanner back.
 *
 * Threads: the user-interface thread writes the job's values before it sets the go event and the worker
 * reads them after the wait (under one lock); every WIA and COM call runs on the worker inside its
 * apartment; results travel only as posted messages whose records belong to the receiver. The pending
 * record is handed over exactly once. A transfer that reports nothing for kTransferTimeoutMs is given up
 * by the scan page: the job ends with CMD_SCAN_FAILED and whatever the hung transfer reports later is
 * dropped. Without a worker thread a scan request is answered at once and teardown does not wait.
 */
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "hubdesk/core/commands.h"
#include "platform/imaging/wia.h"
#include "platform/win32/window.h"

class CWIAPropertySheet;
class CWIASettingDlg;
class CWIAScanDlg;

// Scan progress to the scan page: wParam 0 with lParam the percent scanned, or wParam 1 with lParam 100
// once the picture file is written.
constexpr UINT WM_USER_SCAN_PROGRESS = WM_USER + 8;
// The wizard's result when the main window ended it after a failed transfer.
constexpr int kScanSheetFailed = 3;
// How long a transfer may go without any progress before the scan page gives it up.
constexpr ULONGLONG kTransferTimeoutMs = 120000;
// How long the teardown waits for the worker to end; one still inside a hung transfer is left behind.
constexpr DWORD kWorkerEndTimeoutMs = 3000;

class WiaScanManager {
 public:
  WiaScanManager();
  ~WiaScanManager();
  WiaScanManager(const WiaScanManager&) = delete;
  WiaScanManager& operator=(const WiaScanManager&) = delete;

  // Begins a scan job: the device identifier and the record (kind SCANNER_TRY_CONNECT, the scanner's
  // address) that comes back to the main window once the device is open. Takes the record.
  void StartWiaScan(const std::string& deviceId, CCmdResult* result);
  // Runs the wizard modally on the calling (user-interface) thread; always TRUE.
  BOOL RunWiaScanSheet(const std::string& serverIp, const std::string& deviceNo);
  // Ends the job's step sequence and reports the code to the main window.
  void PostWiaScanResult(int code);

  // The scan page starts the transfer: the picture goes to folder\name.bmp, progress to the window.
  void BeginTransfer(const std::string& folder, const std::string& name, HWND progressWindow);
  // The scan page gave up a transfer that stopped reporting: the job fails now, once.
  void AbandonTransfer();

  CWIAPropertySheet* GetSheet() const { return m_pSheet.get(); }
  CWIASettingDlg* GetSettingsPage() const { return m_pSettingsPage.get(); }
  CWIAScanDlg* GetScanPage() const { return m_pScanPage.get(); }
  bool IsDeviceOpen() const { return m_bDeviceOpen.load(); }
  bool HasWorker() const { return m_hThread != nullptr; }
  // Asks the worker to end and waits at most `timeout` ms (Win32 clock) for it; false when it did not
  // end, as a worker stuck in a transfer that was given up does not.
  bool StopWorker(DWORD timeout);

 private:
  friend DWORD WiaScanThread(void* manager);
  void RunWorker();
  void OpenStep();
  void TransferStep();

  HANDLE m_hGoEvent = nullptr;
  std::unique_ptr<CWIAPropertySheet> m_pSheet;
  std::unique_ptr<CWIASettingDlg> m_pSettingsPage;
  std::unique_ptr<CWIAScanDlg> m_pScanPage;
  std::unique_ptr<CCmdResult> m_pPendingResult;  // under m_lock
  std::string m_strDeviceId;                     // under m_lock
  std::atomic<bool> m_bDeviceOpen{false};
  std::string m_strServerIp;  // under m_lock
  std::string m_strDeviceNo;  // under m_lock
  HANDLE m_hThread = nullptr;
  HANDLE m_hQuitEvent = nullptr;
  HANDLE m_hEndedEvent = nullptr;

  std::mutex m_lock;
  std::string m_strFolder;          // under m_lock: the transfer's target
  std::string m_strName;            // under m_lock
  HWND m_hProgressWnd = nullptr;    // under m_lock
  bool m_bTransferPending = false;  // under m_lock: a started transfer has not been reported yet
  bool m_bTransferStep = false;     // under m_lock: the next go signal transfers (else opens the device)
};

// The process's manager, built on first use (thread-safe) and torn down when the program's workers end.
WiaScanManager& GetWiaScanManager();
// Tears the process's manager down now (the program's shut-down, with its other workers; tests); a later
// use builds a new one. A worker that does not end within kWorkerEndTimeoutMs keeps its manager, never
// freed, so that the hung call it sits in returns into live memory.
void DestroyWiaScanManager();

DWORD WiaScanThread(void* manager);

namespace WIAUtility {

// The worker's WIA objects; worker thread only.
extern IWiaDevMgr* g_pWiaDevMgr;
extern IWiaItem* g_pWiaRootItem;
extern IWiaItem** g_ppWiaItems;
extern LONG g_lWiaItemCount;

void InitWIA();
bool OpenWiaDevice(const std::string& deviceId);
bool TransferWiaImage(const std::string& folder, const std::string& name, HWND progressWindow);
// Releases the chosen items and the root item of the last opened device.
void ReleaseWiaItems();
// ReleaseWiaItems, then the device manager.
void ReleaseWia();

}  // namespace WIAUtility

namespace ScannerAPI {

// Turns WIA progress into WM_USER_SCAN_PROGRESS messages to the scan page.
class CWiaDataCallback final : public IWiaDataCallback {
 public:
  explicit CWiaDataCallback(HWND progressWindow);
  HRESULT QueryInterface(const IID& iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT BandedDataCallback(LONG message, LONG status, LONG percentComplete, LONG offset, LONG length,
                             LONG reserved, LONG bufferLength, BYTE* buffer) override;

 private:
  ~CWiaDataCallback() override;
  std::atomic<LONG> m_cRef{1};
  HWND m_hProgressWnd;
};

}  // namespace ScannerAPI
