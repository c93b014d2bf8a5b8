/*
 * Polls the spooler for each bound local queue and turns the findings into device connects,
 * disconnects and notices. The thread loads the bindings, then CheckAll copies the list, runs
 * CheckPrintData on each copy and merges the result through WriteBack. Device commands go out
 * through PostCommand, and a connect's result comes back in a shared PrintConnectOutcome that a
 * later look collects. A single stop event is both the run flag and what cuts the thread's waits
 * short. Teardown must signal it, join the thread and only then close the handles the thread uses.
 */
#include "hubdesk/ui/print_listener.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <mutex>

#include "hubdesk/core/commands.h"
#include "hubdesk/core/debug_log.h"
#include "hubdesk/core/driver_listener.h"
#include "hubdesk/core/local_interfaces.h"
#include "hubdesk/core/program_state.h"
#include "hubdesk/core/server_model.h"
#include "hubdesk/core/settings_file.h"
#include "hubdesk/core/settings_values.h"
#include "hubdesk/ui/dialog_support.h"
#include "platform/sysroot/utf16.h"
#include "platform/win32/event.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/spooler.h"
#include "platform/win32/thread.h"
#include "platform/win32/waitable_object.h"
#include "platform/win32/window.h"

namespace {

constexpr int kMaxSections = 127;
constexpr int kLockTypePrint = 1;
constexpr int kFailModeLogOnly = 2;
// A pass that finds jobs added faster than it can read them gives up after this many sizes.
constexpr int kEnumAttempts = 4;

std::string replaceAll(std::string value, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that itself contains the pattern
  // is not replaced again. With "XXXX" and an owner named "XXXX1" the loop makes one replacement
  // and moves on instead of running forever.
  for (size_t at = value.find(from); at != std::string::npos; at = value.find(from, at + to.size())) {
    value.replace(at, from.size(), to);
  }
  return value;
}

std::string firstText(int kind, const std::string& owner) {
  switch (kind) {
    case kNoticeServerUnknown:
      return LanguageText("txt_MsgBox_Type_ServerErr") + "\n\n" +
             LanguageText("txt_MsgBox_Type_ServerErrNote");
    case kNoticeDeviceUnknown:
      return LanguageText("txt_MsgBox_Type_PrinterErr") + "\n\n" +
             LanguageText("txt_MsgBox_Type_PrinterErrNote");
    case kNoticeUsedByOthers:
      return replaceAll(LanguageText("txt_MsgBox_Type_UseByOthers"), "XXXX", owner);
    case kNoticePrinting:
      return LanguageText("txt_MsgBox_Type_Printing");
    default:
      return {};
  }
}

std::mutex g_instanceLock;
std::unique_ptr<CPrintListener> g_instance;

}  // namespace

bool IsAutoConnectType(const std::string& connectType) {
  static constexpr char kShared[] = "Shared";
  // The array size counts the terminating zero, hence 6 characters to match. The length has to be
  // compared first, because std::equal is given no end for the second range and would run past it
  // on a longer text. The casts keep negative char values out of tolower, which is undefined for
  // them.
  return connectType.size() == sizeof kShared - 1 &&
         std::equal(connectType.begin(), connectType.end(), kShared, [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

CPrintListener& CPrintListener::GetInstance() {
  std::lock_guard lock(g_instanceLock);
  if (!g_instance) g_instance = std::make_unique<CPrintListener>();
  return *g_instance;
}

void DestroyPrintListener() {
  // The object is moved out under the lock but destroyed after the lock is released, so the
  // destructor's wait for the thread does not block other callers of GetInstance. A GetInstance
  // call after this makes a new listener.
  std::unique_ptr<CPrintListener> listener;
  {
    std::lock_guard lock(g_instanceLock);
    listener = std::move(g_instance);
  }
}

CPrintListener::CPrintListener() : stopEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

CPrintListener::~CPrintListener() {
  // The order matters: the thread uses the printer handle and waits on the event, so both may be
  // closed only after Join has returned.
  Stop();
  Join();
  if (printer_ != nullptr) ClosePrinter(printer_);
  if (stopEvent_ != nullptr) CloseHandle(stopEvent_);
}

void CPrintListener::SetNoticeWindow(HWND window) {
  std::lock_guard lock(listLock_);
  noticeWindow_ = window;
}

bool CPrintListener::IsRunning() const {
  // A zero timeout only looks at the event. The answer means "no stop requested", so it is also
  // true before Start has made a thread.
  return stopEvent_ != nullptr && WaitForSingleObject(stopEvent_, 0) == WAIT_TIMEOUT;
}

CPrintConnectCmd::CPrintConnectCmd(const std::string& ip, const std::string& deviceNo,
                                   std::shared_ptr<PrintConnectOutcome> outcome)
    : connect(ip, deviceNo, kLockTypePrint, WM_USER_CMD_RESULT, kFailModeLogOnly),
      outcome(std::move(outcome)) {}

CPrintConnectCmd::~CPrintConnectCmd() {
  int pending = PrintConnectOutcome::kPending;
  // The exchange succeeds only while the value is still pending. A result stored by Execute is
  // therefore kept when the command is destroyed after running.
  if (outcome) outcome->value.compare_exchange_strong(pending, PrintConnectOutcome::kFailed);
}

void CPrintConnectCmd::Execute() {
  connect.Execute();
  if (outcome) outcome->value = connect.locked ? PrintConnectOutcome::kLocked : PrintConnectOutcome::kFailed;
}

void CPrintListener::AddPrintData(const std::string& deviceKey, const std::string& serverMac,
                                  const std::string& deviceNo, const std::string& printerName,
                                  const std::string& ip, int disconnectTimeSeconds) {
  auto data = std::make_unique<_PrintData>();
  data->deviceKey = deviceKey;
  data->serverMac = serverMac;
  data->deviceNo = deviceNo;
  data->printerName = printerName;
  data->ip = ip;
  // The setting is the user's to edit: a number of seconds whose milliseconds an int cannot hold is
  // taken as the largest that fits.
  data->disconnectTime = std::clamp(disconnectTimeSeconds, 0, std::numeric_limits<int>::max() / 1000) * 1000;
  std::lock_guard lock(listLock_);
  // The id is drawn under the list lock and never reused, so an entry removed and bound again
  // under the same key is still a different record to WriteBack.
  data->id = nextId_++;
  list_.push_back(std::move(data));
  DebugLog("[hx] AddPrintData: %s\n", printerName.c_str());
}

void CPrintListener::RemovePrintData(const std::string& deviceKey) {
  std::lock_guard lock(listLock_);
  std::erase_if(list_, [&](const auto& data) { return data->deviceKey == deviceKey; });
  DebugLog("RemovePrintData: %s\n", deviceKey.c_str());
}

void CPrintListener::UpdatePrintData(const std::string& serverMac, const std::string& deviceNo,
                                     const std::string& printerName, const std::string& ip, bool connected) {
  std::lock_guard lock(listLock_);
  for (auto& data : list_) {
    // Queue name and server MAC are the key; device number, address and connection state are what
    // may change. The loop stops at the first match, and an update for an unknown pair changes
    // nothing.
    if (data->printerName != printerName || data->serverMac != serverMac) continue;
    data->deviceNo = deviceNo;
    data->ip = ip;
    data->bConnected = connected;
    // Counted even when the values are the same as before. WriteBack compares this number with the
    // one in its copy to learn that an update came during the check.
    ++data->updates;
    break;
  }
  DebugLog("[hx] UpdatePrintData: %s %s  devNo:%s mac:%s\n", ip.c_str(), printerName.c_str(),
           deviceNo.c_str(), serverMac.c_str());
}

std::vector<_PrintData> CPrintListener::GetPrintData() const {
  std::lock_guard lock(listLock_);
  std::vector<_PrintData> copy;
  // Each record is copied, but its connect pointer still refers to the same outcome object, so a
  // result stored by the command is visible through the copy as well as the list.
  for (const auto& data : list_) copy.push_back(*data);
  return copy;
}

void CPrintListener::LoadPrintData() {
  // One read of the file for all sections (a large file read again per value held up the exit for
  // many seconds), and the stop looked at between sections. The first section is not a printer's.
  const std::vector<SettingsSection> sections = GetSettings().ReadSections(kMaxSections + 1);
  // Position 0 is skipped, so at most 127 sections are considered, and an empty name ends the
  // list. Entries start with device number "-1", which a later UpdatePrintData replaces.
  for (size_t position = 1; position < sections.size(); ++position) {
    if (!IsRunning()) break;
    const SettingsSection& section = sections[position];
    if (section.name.empty()) break;
    if (!IsAutoConnectType(section.Get("ConnectType"))) continue;
    AddPrintData(section.name, section.Get("ServerMac"), "-1", section.Get("PrinterDriver"),
                 section.Get("IP"), SettingNumber(section.Get("DisconnectTime")));
  }
}

bool CPrintListener::Wait(DWORD milliseconds) {
  // A timeout means the full time passed and work may go on. A signalled event gives false at
  // once, also for waits begun after Stop, since a manual-reset event stays set.
  return WaitForSingleObject(stopEvent_, milliseconds) == WAIT_TIMEOUT;
}

bool CPrintListener::Post(UINT message, LPARAM record) {
  HWND window;
  {
    std::lock_guard lock(listLock_);
    // The handle is copied so that the message is posted without the list lock. False means that
    // nothing was queued, and a caller that passed a record still owns it.
    window = noticeWindow_;
  }
  return window != nullptr && PostMessageW(window, message, 0, record);
}

bool CPrintListener::Start() {
  // The event stays set after an earlier Stop. Without the reset a new thread would load nothing
  // and end at its first wait.
  ResetEvent(stopEvent_);
  thread_ = CreateThread(nullptr, 0, PrintListenerThread, this, 0, nullptr);
  if (thread_ == nullptr) {
    DebugLog("[PrintListener] CreateThread Error : %d\n", static_cast<int>(GetLastError()));
    return false;
  }
  return true;
}

void CPrintListener::Stop() {
  if (stopEvent_ != nullptr) SetEvent(stopEvent_);
}

void CPrintListener::Join() {
  // Clearing the handle below makes a second call harmless, as when the destructor joins after an
  // explicit Join.
  if (thread_ == nullptr) return;
  WaitForSingleObject(thread_, INFINITE);
  CloseHandle(thread_);
  thread_ = nullptr;
}

DWORD PrintListenerThread(void* parameter) {
  auto* listener = static_cast<CPrintListener*>(parameter);
  listener->LoadPrintData();
  if (listener->Wait(5000)) {
    // Set once before the first pass, because CheckPrintData compares it with the device's owner
    // to tell this computer from others. The first pass follows at once, later ones after a
    // second's pause.
    listener->SetComputerName(GetComputerName());
    do {
      listener->CheckAll();
    } while (listener->Wait(1000));
  }
  if (g_hMainWnd != nullptr) PostMessageW(g_hMainWnd, WM_USER_THREAD_END, 0, 0);
  return 0;
}

void CPrintListener::CheckAll() {
  for (const _PrintData& before : GetPrintData()) {
    if (!IsRunning()) return;
    // The untouched copy is kept beside the working one, since WriteBack needs both to see what
    // the check changed and whether an update came meanwhile.
    _PrintData after = before;
    CheckPrintData(after);
    WriteBack(before, after);
  }
}

// The watcher's own fields always go back; the ones UpdatePrintData also sets only when no update came
// while the watcher looked. An entry removed meanwhile stays removed.
void CPrintListener::WriteBack(const _PrintData& before, const _PrintData& after) {
  std::lock_guard lock(listLock_);
  for (auto& data : list_) {
    if (data->id != after.id) continue;
    data->noticeShown = after.noticeShown;
    data->lastNotice = after.lastNotice;
    data->jobCount = after.jobCount;
    data->connect = after.connect;
    // For example, the copy was taken at 3 updates and the list now says 4: the device number and
    // state set by that update stay, and the older findings for them are dropped.
    if (data->updates == before.updates) {
      data->deviceNo = after.deviceNo;
      data->bConnected = after.bConnected;
    } else if (after.bConnected && !before.bConnected) {
      // The entry's own connect locked the device while the update came: the unlock stays owed.
      data->bConnected = true;
    }
    return;
  }
}

void CPrintListener::CheckPrintData(_PrintData& data) {
  // The handle of the previous check is closed here rather than at each return below, so at most
  // one printer is open at a time.
  if (printer_ != nullptr) {
    ClosePrinter(printer_);
    printer_ = nullptr;
  }
  PRINTER_DEFAULTSW defaults{nullptr, nullptr, 0};
  const std::u16string name = tethra::sysroot::utf8ToUtf16(data.printerName);
  if (!OpenPrinterW(name.c_str(), &printer_, &defaults)) {
    printer_ = nullptr;
    DebugLog("[hx][PrintListener]Open Printer Fail! %s Error: %d\n", data.printerName.c_str(),
             static_cast<int>(GetLastError()));
    return;
  }

  // The outcome of this entry's connect, once the execute thread has run it: only a connect that locked
  // the device is owed an unlock, whoever else took the device meanwhile.
  auto takeOutcome = [&data] {
    if (!data.connect || data.connect->value == PrintConnectOutcome::kPending) return;
    if (data.connect->value == PrintConnectOutcome::kLocked) data.bConnected = true;
    data.connect.reset();
  };
  // Taken before the jobs are counted: if the connect locked the device and the queue has emptied
  // since, the branch for zero jobs must already see bConnected to post the unlock.
  takeOutcome();

  const int jobs = GetJobs(printer_);
  if (jobs == 0) {
    if (data.jobCount > 0) {
      // Forgetting the last notice lets the next batch of jobs show the same kind again. It
      // happens only when the count falls from above zero, so an idle queue does not post a close
      // on each pass.
      data.noticeShown = false;
      data.lastNotice = -1;
      Post(WM_USER_CLOSE_MESSAGE_BOX, 0);
    }
    // A connect still on its way is looked at again on the next pass, which gives it back if it locked.
    if (data.bConnected) {
      DebugLog("[hx][PrintListener]pData->bConnected = false\n");
      // Cleared along with posting the disconnect, so the next pass over the empty queue does not
      // post a second one.
      data.bConnected = false;
      PostCommand(new CDisconnectDeviceCmd(data.ip, data.deviceNo, kLockTypePrint, WM_USER_CMD_RESULT));
    }
    data.jobCount = 0;
    return;
  }
  data.jobCount = jobs;

  bool serverKnown, deviceKnown;
  {
    // The lock covers only the lookups. ShowPrintNotice takes it again and also needs the list
    // lock, which must not be requested while this one is held.
    std::lock_guard lock(g_csServerList);
    serverKnown = FindServerByIp(data.ip) != nullptr;
    deviceKnown = serverKnown && FindDevice(data.ip, data.deviceNo) != nullptr;
  }
  if (!serverKnown) {
    ShowPrintNotice(kNoticeServerUnknown, data, "");
    return;
  }
  if (!deviceKnown) {
    // The number no longer names a device in the model. Resetting it keeps later passes at this
    // notice until UpdatePrintData supplies a number that is found.
    data.deviceNo = "-1";
    ShowPrintNotice(kNoticeDeviceUnknown, data, "");
    return;
  }
  if (data.bConnected) {
    // Connected since the last pass: its notice, shown once.
    ShowPrintNotice(kNoticePrinting, data, computerName_);
    return;
  }

  auto readDevice = [&](std::string* owner) {
    // Owner and counter are read under one lock so that they belong together. The device is looked
    // up anew on each call, as it may have gone during the wait; then the result is -1 and an
    // empty owner, which leads to no connect.
    std::lock_guard lock(g_csServerList);
    const CDevice* device = FindDevice(data.ip, data.deviceNo);
    if (owner != nullptr) *owner = device != nullptr ? device->owner : "";
    return device != nullptr ? device->deviceLockCounter : -1;
  };
  std::string owner;
  int lockCount = readDevice(&owner);
  DebugLog("[hx][PrintListener]lockCount %d\n", lockCount);
  // Nobody holds the device: ask for it, unless this entry's last connect has not run yet.
  if (lockCount == 0 && !data.connect) {
    // The entry and the command share this object, so it outlives whichever of them goes first.
    // The entry's pointer also marks the connect as in flight and blocks another until takeOutcome
    // resets it.
    data.connect = std::make_shared<PrintConnectOutcome>();
    PostCommand(new CPrintConnectCmd(data.ip, data.deviceNo, data.connect));
  }
  // Gives the execute thread half a second to run the connect, so its result can often be shown in
  // this same pass. If Stop ends the wait, the pending connect is still written back with the
  // copy.
  if (!Wait(500)) return;

  lockCount = readDevice(&owner);
  DebugLog("[hx][PrintListener]Owner %s; lockCount %d\n", owner.c_str(), lockCount);
  takeOutcome();
  if (data.bConnected) {
    DebugLog("[hx][PrintListener]pData->bConnected = true\n");
    ShowPrintNotice(kNoticePrinting, data, computerName_);
  } else if (!owner.empty() && owner != computerName_) {
    ShowPrintNotice(kNoticeUsedByOthers, data, owner);
  } else if (!owner.empty() && !data.connect) {
    // Held by this computer through another connect (the user's own): the jobs go through, and the
    // unlock stays with whoever locked it.
    ShowPrintNotice(kNoticePrinting, data, owner);
  }
  // A connect that has not run yet, or failed with the device still free, is looked at on the next pass.
}

int CPrintListener::GetJobs(HANDLE printer) {
  DWORD needed = 0;
  // Called without a buffer just to learn the size; only the second call fills the structure.
  GetPrinterW(printer, 2, nullptr, 0, &needed);
  if (needed == 0) {
    DebugLog("[PrintListener] Failuer to Allocate PRINTER_INFO_2 Size\n");
    return 0;
  }
  std::vector<BYTE> details(needed);
  if (!GetPrinterW(printer, 2, details.data(), needed, &needed)) {
    DebugLog("[PrintListener] Failuer to Allocate PRINTER_INFO_2 Size\n");
    return 0;
  }
  const DWORD jobCount = reinterpret_cast<const PRINTER_INFO_2W*>(details.data())->cJobs;
  if (jobCount == 0) return 0;

  // The count may change between the size and the records: ask again with the larger size.
  std::vector<BYTE> buffer;
  DWORD returned = 0;
  for (int attempt = 0; attempt < kEnumAttempts; ++attempt) {
    // The first round has no buffer and normally fails with the size needed, which leaves up to
    // three rounds to read the records. Any error other than a short buffer ends the loop, since a
    // larger one would not help.
    if (EnumJobsW(printer, 0, jobCount, 2, buffer.empty() ? nullptr : buffer.data(),
                  static_cast<DWORD>(buffer.size()), &needed, &returned)) {
      if (returned == 0) return 0;
      const auto* first = reinterpret_cast<const JOB_INFO_2W*>(buffer.data());
      // The name pointer refers into the local buffer, so the text is converted to a string before
      // the function returns.
      documentName_ = first->pDocument != nullptr ? tethra::sysroot::utf16ToUtf8(first->pDocument) : "";
      return static_cast<int>(returned);
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    buffer.assign(needed, 0);
  }
  DebugLog("[hx][GetJobs] EnumJobs\n");
  return 0;
}

void CPrintListener::ShowPrintNotice(int kind, _PrintData& data, const std::string& owner) {
  // A notice already up is neither posted again nor waited for. On a change, say from kind 2 to
  // kind 3, the old one is closed first and the new one follows.
  if (kind == data.lastNotice && data.noticeShown) return;
  if (kind != data.lastNotice && data.noticeShown) Post(WM_USER_CLOSE_MESSAGE_BOX, 0);
  data.noticeShown = true;
  data.lastNotice = kind;

  auto texts = std::make_unique<PrintNoticeTexts>();
  // The texts are complete before posting, because the window's handler runs on another thread.
  // When server or device is unknown the second text stays empty.
  texts->first = firstText(kind, owner);
  {
    std::lock_guard lock(g_csServerList);
    const CServer* server = FindServerByIp(data.ip);
    const CDevice* device = server != nullptr ? FindDevice(data.ip, data.deviceNo) : nullptr;
    if (server != nullptr && device != nullptr) {
      texts->second = LanguageText("txt_MsgBox_Info") + "\n" + LanguageText("txt_MsgBox_Server") + " " +
                      server->name + " - " + server->ip + "\n" + LanguageText("txt_MsgBox_Printer") + " " +
                      device->manufacturer + " - " + device->product + "\n" +
                      LanguageText("txt_MsgBox_File") + " " + documentName_ + "\n";
    }
  }
  // Ownership passes to the window only if the message was queued; otherwise the record is freed
  // here.
  if (Post(WM_USER_SHOW_PRINT_NOTICE, reinterpret_cast<LPARAM>(texts.get()))) texts.release();
  // Holds back the watcher's next close or notice for up to five seconds, so this one can be read.
  // The entries after it wait too.
  Wait(5000);
}
