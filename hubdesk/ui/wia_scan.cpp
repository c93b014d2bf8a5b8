/*
 * Scans a picture through WIA with a wizard sheet on the calling thread and one worker thread for
 * the device calls. StartWiaScan and BeginTransfer store a job under m_lock and set the go event;
 * the worker then opens the device or transfers a picture. Results go to the main window as posted
 * records, and a transfer the scan page has given up is not reported again by the worker. The WIA
 * pointers are globals without a lock, so the functions that use them belong on the worker's
 * thread. The worker has to end before its manager is destroyed.
 */
#include "hubdesk/ui/wia_scan.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "hubdesk/core/debug_log.h"
#include "hubdesk/core/program_state.h"
#include "hubdesk/core/server_model.h"
#include "hubdesk/core/settings_file.h"
#include "hubdesk/ui/picture_names.h"
#include "hubdesk/ui/wia_wizard.h"
#include "platform/mfc/message_box.h"
#include "platform/sysroot/utf16.h"
#include "platform/win32/event.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/thread.h"
#include "platform/win32/waitable_object.h"
#include "platform/win32/win32_error.h"

namespace {

// Guards both the current manager and the list of abandoned ones.
std::mutex managerLock;
std::unique_ptr<WiaScanManager> manager;
// Managers whose worker did not end in time: kept, never destroyed, until the process ends.
std::vector<WiaScanManager*>& abandoned = *new std::vector<WiaScanManager*>;

constexpr int kCreateDeviceAttempts = 3;
constexpr DWORD kCreateDeviceWaitMs = 1000;

}  // namespace

// ---- the manager ----

WiaScanManager::WiaScanManager()
    : m_pSheet(std::make_unique<CWIAPropertySheet>()),
      m_pSettingsPage(std::make_unique<CWIASettingDlg>(m_pSheet.get())),
      m_pScanPage(std::make_unique<CWIAScanDlg>(m_pSheet.get())) {
  // The order of the calls sets the page numbers: settings is page 0, where the wizard opens, and
  // scanning is page 1.
  m_pSheet->AddPage(m_pSettingsPage.get());
  m_pSheet->AddPage(m_pScanPage.get());
  m_pSheet->SetWizardMode();
  m_pSheet->SetActivePage(0);
  // The events reset themselves: one set lets one wait through. They are made before the thread,
  // which waits on them at once.
  m_hGoEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  m_hQuitEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  m_hEndedEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // If an event is missing, no worker starts. The other methods take a null m_hThread as the sign
  // of that and end a job immediately instead of waiting for a result.
  if (m_hGoEvent != nullptr && m_hQuitEvent != nullptr && m_hEndedEvent != nullptr) {
    m_hThread = CreateThread(nullptr, 0, WiaScanThread, this, 0, nullptr);
  }
  if (m_hThread == nullptr)
    DebugLog("[WIAUtility] CreateThread Error : %d\n", static_cast<int>(GetLastError()));
}

// The events are closed only after the worker has ended, since it waits on two of them and sets
// the third as it leaves.
WiaScanManager::~WiaScanManager() {
  StopWorker(INFINITE);
  for (HANDLE event : {m_hGoEvent, m_hQuitEvent, m_hEndedEvent}) {
    if (event != nullptr) CloseHandle(event);
  }
}

// False means that the worker is still running and may use the manager, which must then stay
// alive. After a success the handle is null, so a second call returns true at once.
bool WiaScanManager::StopWorker(DWORD timeout) {
  // Only a worker that was started can end; without one there is nothing to wait for.
  if (m_hThread == nullptr) return true;
  SetEvent(m_hQuitEvent);
  if (WaitForSingleObject(m_hEndedEvent, timeout) != WAIT_OBJECT_0) return false;
  // The ended event is its last act: the thread is leaving.
  WaitForSingleObject(m_hThread, INFINITE);
  CloseHandle(m_hThread);
  m_hThread = nullptr;
  return true;
}

// Takes ownership of the result record, which may be null; the server and device already stored
// are then kept.
void WiaScanManager::StartWiaScan(const std::string& deviceId, CCmdResult* result) {
  std::unique_ptr<CCmdResult> record(result);
  {
    std::lock_guard lock(m_lock);
    m_strDeviceId = deviceId;
    if (record) {
      m_strServerIp = record->serverIp;
      m_strDeviceNo = record->deviceNo;
    }
    // Without a worker the record stays in the local pointer and is freed on return.
    if (m_hThread != nullptr) m_pPendingResult = std::move(record);
    m_bTransferStep = false;
  }
  if (m_hThread == nullptr) {
    // No worker will ever take the job: it ends now, so the scanner is given back.
    PostWiaScanResult(CMD_SCAN_DONE);
    return;
  }
  // Set after the job is stored, so the worker never wakes to a half-written one.
  SetEvent(m_hGoEvent);
}

// Ends a job with a fresh record, addressed to the server and device stored last. Whether the scan
// went well is told by the code in wParam, while ok is 1 in each case. The record is handed to
// PostRecord and not freed here.
void WiaScanManager::PostWiaScanResult(int code) {
  auto* record = new CCmdResult;
  record->ok = 1;
  {
    std::lock_guard lock(m_lock);
    record->serverIp = m_strServerIp;
    record->deviceNo = m_strDeviceNo;
  }
  m_bDeviceOpen = false;
  PostRecord(g_hMainWnd, WM_USER_CMD_RESULT, static_cast<WPARAM>(code), record);
}

void WiaScanManager::BeginTransfer(const std::string& folder, const std::string& name, HWND progressWindow) {
  {
    std::lock_guard lock(m_lock);
    m_strFolder = folder;
    m_strName = name;
    m_hProgressWnd = progressWindow;
    // Pending only with a worker: without one the failure is posted below, and AbandonTransfer
    // must find nothing left to report.
    m_bTransferPending = m_hThread != nullptr;
    m_bTransferStep = true;
  }
  if (m_hThread == nullptr) {
    PostWiaScanResult(CMD_SCAN_FAILED);
    return;
  }
  SetEvent(m_hGoEvent);
}

// The pending flag decides who reports. This call and TransferStep both test and clear it under
// the lock, and the one that finds it set posts the result.
void WiaScanManager::AbandonTransfer() {
  {
    std::lock_guard lock(m_lock);
    if (!m_bTransferPending) return;
    m_bTransferPending = false;
  }
  DebugLog("[WIAUtility] transfer gave no sign of life: given up\n");
  PostWiaScanResult(CMD_SCAN_FAILED);
}

BOOL WiaScanManager::RunWiaScanSheet(const std::string& serverIp, const std::string& deviceNo) {
  {
    // The address is stored before the sheet opens, because a result posted while it runs is
    // addressed with it.
    std::lock_guard lock(m_lock);
    m_strServerIp = serverIp;
    m_strDeviceNo = deviceNo;
  }
  m_pSheet->ResetScanDefaults();
  const intptr_t result = m_pSheet->DoModal();
  // Only a cancelled sheet posts a result here; a failed one shows a message. TRUE comes back in
  // each case and does not tell whether there is a picture.
  if (result == IDCANCEL) {
    PostWiaScanResult(CMD_SCAN_DONE);
  } else if (result == kScanSheetFailed) {
    CLanguageFile& texts = GetLanguageTexts();
    MessageBox(nullptr, texts.GetString("txt_RequestedDeviceError", "VALUE"),
               texts.GetString("txt_Error", "VALUE"), MB_OK | MB_ICONERROR);
  }
  return TRUE;
}

// ---- the worker ----

DWORD WiaScanThread(void* manager) {
  static_cast<WiaScanManager*>(manager)->RunWorker();
  return 0;
}

void WiaScanManager::RunWorker() {
  // COM is set up on this thread and the interfaces are created here, so the device calls stay
  // here too.
  WIAUtility::InitWIA();
  const HANDLE events[2] = {m_hGoEvent, m_hQuitEvent};
  for (;;) {
    // When both events are set, the wait reports the lower index, so a job already handed over
    // runs before the worker quits.
    const DWORD which = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (which == WAIT_OBJECT_0) {
      // The step was chosen by whoever set the go event, so a job that ended meanwhile cannot turn a
      // transfer into a device opening.
      bool transfer = false;
      {
        std::lock_guard lock(m_lock);
        transfer = m_bTransferStep;
      }
      if (transfer) {
        TransferStep();
      } else {
        OpenStep();
      }
    } else if (which == WAIT_OBJECT_0 + 1) {
      break;
    }
  }
  // The interfaces have to be released while COM is still running on this thread.
  WIAUtility::ReleaseWia();
  CoUninitialize();
  SetEvent(m_hEndedEvent);
}

void WiaScanManager::OpenStep() {
  std::string deviceId;
  {
    // The id is copied so that the lock is not held while the device opens, which takes seconds
    // and may wait for the person.
    std::lock_guard lock(m_lock);
    deviceId = m_strDeviceId;
  }
  const bool opened = WIAUtility::OpenWiaDevice(deviceId);
  std::unique_ptr<CCmdResult> record;
  {
    std::lock_guard lock(m_lock);
    // The record is taken out for either outcome. After a failure it is freed here, because
    // PostWiaScanResult makes its own.
    record = std::move(m_pPendingResult);
  }
  if (opened) {
    // Set before the post, so the flag is already true when the main window handles the record.
    m_bDeviceOpen = true;
    if (record) PostRecord(g_hMainWnd, WM_USER_CMD_RESULT, CMD_OK, record.release());
    return;
  }
  WIAUtility::ReleaseWiaItems();
  PostWiaScanResult(CMD_SCAN_DONE);
}

void WiaScanManager::TransferStep() {
  std::string folder;
  std::string name;
  HWND progress = nullptr;
  {
    std::lock_guard lock(m_lock);
    folder = m_strFolder;
    name = m_strName;
    progress = m_hProgressWnd;
  }
  const bool transferred = WIAUtility::TransferWiaImage(folder, name, progress);
  // The items go after each transfer, whatever its outcome, so another picture needs the device
  // opened again.
  WIAUtility::ReleaseWiaItems();
  // The path is built exactly as the transfer builds it, so this names the file a failed transfer
  // may have left behind.
  if (!transferred) DropEmptyPicture(PicturePathOf(folder, name, "bmp"));
  {
    std::lock_guard lock(m_lock);
    if (!m_bTransferPending) {
      // The scan page gave this transfer up and the job has been reported already.
      DebugLog("[WIAUtility] late transfer result dropped\n");
      m_bDeviceOpen = false;
      return;
    }
    m_bTransferPending = false;
  }
  PostWiaScanResult(transferred ? CMD_SCAN_DONE : CMD_SCAN_FAILED);
}

// Made on first use. The reference holds until DestroyWiaScanManager; a call after that makes a
// new manager.
WiaScanManager& GetWiaScanManager() {
  std::lock_guard lock(managerLock);
  if (!manager) manager = std::make_unique<WiaScanManager>();
  return *manager;
}

void DestroyWiaScanManager() {
  std::unique_ptr<WiaScanManager> old;
  {
    std::lock_guard lock(managerLock);
    // Moved out under the lock but waited for outside it, so a slow worker does not block
    // GetWiaScanManager.
    old = std::move(manager);
  }
  if (old == nullptr || old->StopWorker(kWorkerEndTimeoutMs)) return;
  DebugLog("[WIAUtility] the scan worker did not end: left to the end of the process\n");
  std::lock_guard lock(managerLock);
  // Released from its pointer because the destructor would wait for the worker without a time
  // limit.
  abandoned.push_back(old.release());
}

// ---- WIA steps ----

namespace WIAUtility {

IWiaDevMgr* g_pWiaDevMgr = nullptr;
IWiaItem* g_pWiaRootItem = nullptr;
// The array comes from the device dialog, is allocated by COM and has g_lWiaItemCount entries,
// each holding a reference.
IWiaItem** g_ppWiaItems = nullptr;
LONG g_lWiaItemCount = 0;

namespace {

// A BSTR that is freed on every path.
struct ScopedBstr {
  explicit ScopedBstr(const std::string& text)
      : value(SysAllocString(tethra::sysroot::utf8ToUtf16(text).c_str())) {}
  ~ScopedBstr() { SysFreeString(value); }
  // A copy would free the same string twice.
  ScopedBstr(const ScopedBstr&) = delete;
  ScopedBstr& operator=(const ScopedBstr&) = delete;
  BSTR value;
};

// Takes the pointer by reference, so the global itself becomes null and a second call does
// nothing.
template <class Interface>
void ReleaseAndClear(Interface*& object) {
  if (object != nullptr) object->Release();
  object = nullptr;
}

}  // namespace

void InitWIA() {
  DebugLog("[hx] InitWIA start .\n");
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (g_pWiaDevMgr == nullptr) {
    // A failure leaves the pointer null, and OpenWiaDevice then refuses each job.
    if (CoCreateInstance(CLSID_WiaDevMgr, nullptr, CLSCTX_LOCAL_SERVER, &g_pWiaDevMgr) != S_OK)
      g_pWiaDevMgr = nullptr;
  } else {
    DebugLog("[WIAUtility] IWiaDevMgr already exists!\n");
  }
  DebugLog("[hx] InitWIA end .\n");
}

// The items are released before the array that holds them is freed. With everything already null
// and the count 0, a repeated call changes nothing.
void ReleaseWiaItems() {
  if (g_ppWiaItems != nullptr) {
    for (LONG i = 0; i < g_lWiaItemCount; ++i) ReleaseAndClear(g_ppWiaItems[i]);
    CoTaskMemFree(g_ppWiaItems);
    g_ppWiaItems = nullptr;
  }
  g_lWiaItemCount = 0;
  ReleaseAndClear(g_pWiaRootItem);
}

void ReleaseWia() {
  ReleaseWiaItems();
  ReleaseAndClear(g_pWiaDevMgr);
}

bool OpenWiaDevice(const std::string& deviceId) {
  if (g_pWiaDevMgr == nullptr || deviceId.empty()) return false;
  DebugLog("[WIAUtility]%s\n", deviceId.c_str());
  // What an earlier job left (a wizard cancelled on its first page) goes before the device is opened again.
  ReleaseWiaItems();
  ScopedBstr id(deviceId);
  HRESULT hr = E_FAIL;
  // Waits before each try, the first included: opening takes at least one second, and giving up
  // takes three seconds plus the calls themselves.
  for (int attempt = 0; attempt < kCreateDeviceAttempts; ++attempt) {
    // The freshly connected scanner needs a moment to appear on this computer.
    Sleep(kCreateDeviceWaitMs);
    hr = g_pWiaDevMgr->CreateDevice(id.value, &g_pWiaRootItem);
    if (hr == S_OK) break;
    ReleaseAndClear(g_pWiaRootItem);
  }
  if (hr != S_OK) {
    DebugLog("[WIAUtility] CreateDevice Fail: hr : %08X\n", static_cast<unsigned>(hr));
    return false;
  }
  // Shows the scanner's own dialog and holds the worker until the person closes it. A cancel does
  // not give S_OK, and success also needs at least one item, because the transfer uses the first.
  return g_pWiaRootItem->DeviceDlg(nullptr, 0, 0, &g_lWiaItemCount, &g_ppWiaItems) == S_OK &&
         g_ppWiaItems != nullptr && g_lWiaItemCount > 0;
}

// Transfers the first chosen item only. Each early return releases the interfaces obtained up to
// that point.
bool TransferWiaImage(const std::string& folder, const std::string& name, HWND progressWindow) {
  IWiaItem* item = g_ppWiaItems != nullptr && g_lWiaItemCount > 0 ? g_ppWiaItems[0] : nullptr;
  if (item == nullptr) {
    DebugLog("[WIAUtility] pWiaItem == NULL \n");
    return false;
  }
  IWiaPropertyStorage* storage = nullptr;
  if (item->QueryInterface(IID_IWiaPropertyStorage, reinterpret_cast<void**>(&storage)) != S_OK) {
    DebugLog("[WIAUtility] pWiaItem->QueryInterface( IID_IWiaPropertyStorage Fail! \n");
    return false;
  }
  GUID format = WiaImgFmt_BMP;
  // specs and values belong together by index: entry 0 asks for the BMP format, entry 1 for
  // delivery into a file instead of memory.
  PROPSPEC specs[2] = {{PRSPEC_PROPID, WIA_IPA_FORMAT}, {PRSPEC_PROPID, WIA_IPA_TYMED}};
  PROPVARIANT values[2]{};
  values[0].vt = VT_CLSID;
  values[0].puuid = &format;
  values[1].vt = VT_I4;
  values[1].lVal = static_cast<LONG>(TYMED_FILE);
  if (storage->WriteMultiple(2, specs, values, WIA_IPA_FIRST) != S_OK) {
    DebugLog("[WIAUtility] pWiaPropertyStorage->WriteMultiple Fail! \n");
    storage->Release();
    return false;
  }
  IWiaDataTransfer* transfer = nullptr;
  if (item->QueryInterface(IID_IWiaDataTransfer, reinterpret_cast<void**>(&transfer)) != S_OK) {
    DebugLog("[WIAUtility] pWiaItem->QueryInterface( IID_IWiaDataTransfer Fail! \n");
    storage->Release();
    return false;
  }
  auto* callback = new (std::nothrow) ScannerAPI::CWiaDataCallback(progressWindow);
  if (callback == nullptr) {
    DebugLog("[WIAUtility] new (CWiaDataCallback)pCallback Fail! \n");
    transfer->Release();
    storage->Release();
    return false;
  }
  // QueryInterface adds a reference to the one held through callback, so both pointers are
  // released at the end.
  IWiaDataCallback* callbackInterface = nullptr;
  if (callback->QueryInterface(IID_IWiaDataCallback, reinterpret_cast<void**>(&callbackInterface)) != S_OK) {
    DebugLog(
        "[WIAUtility] pCallback-> QueryInterface( IID_IWiaDataCallback, (void**)&pWiaDataCallback ) Fail! "
        "\n");
    callback->Release();
    transfer->Release();
    storage->Release();
    return false;
  }
  // The string has to live until idtGetData returns, since medium only points to it.
  ScopedBstr file(PicturePathOf(folder, name, "bmp"));
  STGMEDIUM medium{TYMED_FILE, file.value, nullptr};
  const HRESULT hr = transfer->idtGetData(&medium, callbackInterface);
  if (hr == S_OK) {
    DebugLog("Transferred filename: %s\n",
             tethra::sysroot::utf16ToUtf8(std::u16string_view(file.value)).c_str());
    // wParam 1 marks the finished picture; the callback's progress messages carry 0.
    PostMessageW(progressWindow, WM_USER_SCAN_PROGRESS, 1, 100);
  }
  callbackInterface->Release();
  callback->Release();
  transfer->Release();
  storage->Release();
  return hr == S_OK;
}

}  // namespace WIAUtility

// ---- progress callback ----

namespace ScannerAPI {

// Counted up here and down in the destructor, so the two must stay paired.
CWiaDataCallback::CWiaDataCallback(HWND progressWindow) : m_hProgressWnd(progressWindow) {
  win32::detail::countComObject(+1);
}

CWiaDataCallback::~CWiaDataCallback() {
  win32::detail::countComObject(-1);
}

HRESULT CWiaDataCallback::QueryInterface(const IID& iid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IWiaDataCallback) {
    *object = static_cast<IWiaDataCallback*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG CWiaDataCallback::AddRef() {
  return static_cast<ULONG>(++m_cRef);
}

// The count is kept in a local because the member is gone after the delete.
ULONG CWiaDataCallback::Release() {
  const LONG left = --m_cRef;
  if (left == 0) delete this;
  return static_cast<ULONG>(left);
}

// Status messages alone are passed on, with 130 becoming 100 and -5 becoming 0. S_OK for each
// message lets the transfer continue.
HRESULT CWiaDataCallback::BandedDataCallback(LONG message, LONG, LONG percentComplete, LONG, LONG, LONG, LONG,
                                             BYTE*) {
  if (message == IT_MSG_STATUS) {
    // The percent comes from the scanner's driver: the page's bar only takes 0 to 100.
    const LONG percent = std::clamp<LONG>(percentComplete, 0, 100);
    DebugLog("[WIAUtility] BandedDataCallback %ld%%\n", static_cast<long>(percent));
    PostMessageW(m_hProgressWnd, WM_USER_SCAN_PROGRESS, 0, percent);
  }
  return S_OK;
}

}  // namespace ScannerAPI
