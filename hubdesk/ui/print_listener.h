#pragma once
/*
 * Automatic printer connection: remote printers bound to a local printer queue, and the watcher thread
 * that connects such a printer (claim and lock type 1 through the command queue) while jobs wait in its
 * queue, shows a notice in the corner of the screen, and disconnects it when the queue is empty again.
 *
 * Locks and threads: the list of _PrintData records has its own lock, taken before the model's
 * g_csServerList, so no caller may hold g_csServerList when it calls AddPrintData, RemovePrintData or
 * UpdatePrintData. The watcher holds the list lock only to copy the list and to write its findings
 * back; it queries the spooler, waits and looks at the model without it, so the user interface never
 * waits behind a pass. It never touches a window: the notice is shown and closed by messages posted to
 * the watcher's own notice window, whose handler runs on the user-interface thread. Its waits end at
 * once when Stop is called.
 *
 * Connects: an entry has at most one connect in flight (CPrintConnectCmd, whose outcome the execute
 * thread stores for the entry); it counts as connected, and owes the unlock once its queue is empty,
 * only when that connect locked the device. Entries carry their settings section, by which unbinding
 * drops them all.
 */
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "hubdesk/core/commands.h"
#include "hubdesk/ui/server_config.h"
#include "platform/win32/critical_section.h"
#include "platform/win32/win32_types.h"

// Posted to the notice window: show a print notice. lParam: a PrintNoticeTexts the handler frees.
constexpr UINT WM_USER_SHOW_PRINT_NOTICE = 0x0400 + 30;
// WM_USER_CLOSE_MESSAGE_BOX (server_config.h), posted to the notice window, hides it.

// Notice kinds.
constexpr int kNoticeServerUnknown = 0;
constexpr int kNoticeDeviceUnknown = 1;
constexpr int kNoticeUsedByOthers = 2;
constexpr int kNoticePrinting = 3;

struct PrintNoticeTexts {
  std::string first;
  std::string second;
};

// The outcome of one connect the watcher queued, written by the execute thread once it has run.
struct PrintConnectOutcome {
  static constexpr int kPending = 0;
  static constexpr int kLocked = 1;
  static constexpr int kFailed = 2;  // not locked, or never run
  std::atomic<int> value{kPending};
};

// The watcher's connect: the ordinary connect (lock type 1, failures only logged), run on the execute
// thread, whose outcome the entry that queued it reads on its next looks.
class CPrintConnectCmd final : public CCommand {
 public:
  CPrintConnectCmd(const std::string& ip, const std::string& deviceNo,
                   std::shared_ptr<PrintConnectOutcome> outcome);
  // A connect dropped unrun (shut-down) counts as failed, so no entry waits for it.
  ~CPrintConnectCmd() override;
  void Execute() override;

  CConnectDeviceCmd connect;
  std::shared_ptr<PrintConnectOutcome> outcome;
};

struct _PrintData {
  std::string deviceNo = "-1";  // "-1" until the device tree reports the device
  std::string printerName;      // the local queue watched
  std::string ip;
  std::string serverMac;    // identifies the entry together with printerName
  bool bConnected = false;  // this entry's own connect locked the device: it owes the unlock
  bool noticeShown = false;
  int disconnectTime = 0;  // milliseconds; kept, nothing depends on it
  int jobCount = 0;
  int lastNotice = -1;
  // The settings section the binding came from (vendor-product-serial): unbinding drops every entry of it.
  std::string deviceKey;
  // The connect this entry queued, until a pass has taken its outcome: one at a time per entry.
  std::shared_ptr<PrintConnectOutcome> connect;
  // Identity of the record across the watcher's copies, and a count of UpdatePrintData calls, so the
  // watcher never writes back over a change made while it looked.
  uint64_t id = 0;
  uint64_t updates = 0;
};

class CPrintListener {
 public:
  // The program's one, made on first use; its notice window is set by the main dialog's creation.
  static CPrintListener& GetInstance();

  CPrintListener();
  // Stops the thread and waits for it (DestroyPrintListener's work).
  ~CPrintListener();
  CPrintListener(const CPrintListener&) = delete;
  CPrintListener& operator=(const CPrintListener&) = delete;

  // The window that shows the notices (created hidden by the user interface); posts go nowhere before.
  void SetNoticeWindow(HWND window);
  HWND GetNoticeWindow() const { return noticeWindow_; }

  // The disconnect time is kept within what milliseconds in an int can hold.
  void AddPrintData(const std::string& deviceKey, const std::string& serverMac, const std::string& deviceNo,
                    const std::string& printerName, const std::string& ip, int disconnectTimeSeconds);
  // Removes every entry of this printer's section: a printer bound twice, or bound again to another
  // queue, is watched no more.
  void RemovePrintData(const std::string& deviceKey);
  void UpdatePrintData(const std::string& serverMac, const std::string& deviceNo,
                       const std::string& printerName, const std::string& ip, bool connected);
  // The "Shared" printer sections of the user settings.
  void LoadPrintData();
  // A copy of the list, in order.
  std::vector<_PrintData> GetPrintData() const;

  // Starts PrintListenerThread; false (logged) when the thread cannot be made.
  bool Start();
  // Shut-down: clears the run flag and ends every wait of the thread at once. Returns at once.
  void Stop();
  // Waits for the thread after Stop.
  void Join();
  HANDLE GetThread() const { return thread_; }

  // One pass over every entry, as the thread runs it each second.
  void CheckAll();
  // One entry: the watcher's work on a copy, whose findings are then written back.
  void CheckPrintData(_PrintData& data);
  // The waiting jobs of the queue opened last: their number (0 when none or on failure), the first
  // job's document name kept in `documentName`.
  int GetJobs(HANDLE printer);
  void ShowPrintNotice(int kind, _PrintData& data, const std::string& owner);

  // The computer name compared with a device's owner; taken by the thread when it starts.
  void SetComputerName(const std::string& name) { computerName_ = name; }
  const std::string& GetDocumentName() const { return documentName_; }
  bool IsRunning() const;

 private:
  friend DWORD PrintListenerThread(void* parameter);
  // Waits on the Win32 clock; false when Stop ended the wait.
  bool Wait(DWORD milliseconds);
  void WriteBack(const _PrintData& before, const _PrintData& after);
  bool Post(UINT message, LPARAM record);

  HWND noticeWindow_ = nullptr;
  std::string documentName_;
  std::string computerName_;
  HANDLE stopEvent_ = nullptr;  // manual reset: set by Stop, ends every wait
  mutable CCriticalSection listLock_;
  HANDLE thread_ = nullptr;
  HANDLE printer_ = nullptr;  // the queue opened last, kept until the next check or the teardown
  std::list<std::unique_ptr<_PrintData>> list_;
  uint64_t nextId_ = 1;
};

// A printer section binds its printer for automatic connection when its ConnectType is "Shared", in
// any case.
bool IsAutoConnectType(const std::string& connectType);

// The thread procedure; the parameter is the listener. Loads the bound printers, waits 5 s, then runs a
// pass about every second until Stop; posts WM_USER+16 to the main window as it ends.
DWORD PrintListenerThread(void* parameter);

// The program's teardown at exit: stops and joins the thread, frees the list.
void DestroyPrintListener();
