/*
 * Runs the configuration dialogs' slow work on threads that report back by posting window
 * messages. Three singletons share one pattern: StartThread hands a static ThreadProc to a
 * WorkerThreads, which keeps the handle until the thread has ended. A fetch gets its own heap
 * record, while the restart wait and the address poll get the WorkerThreads itself, to wait on its
 * stop event. A fetch never looks at that event and runs to its end.
 */
#include "hubdesk/ui/config_threads.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "hubdesk/core/debug_log.h"
#include "hubdesk/core/program_state.h"
#include "hubdesk/core/server_model.h"
#include "hubdesk/ui/server_config.h"
#include "platform/win32/event.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/thread.h"
#include "platform/win32/waitable_object.h"
#include "platform/win32/win32_error.h"

WorkerThreads::WorkerThreads() : stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

WorkerThreads::~WorkerThreads() {
  // The singletons live to program exit; their owners joined the threads before.
  for (const auto& [ticket, h] : handles_) CloseHandle(h);
  if (stop_ != nullptr) CloseHandle(stop_);
}

bool WorkerThreads::start(DWORD (*routine)(void*), void* parameter, uint64_t* ticket) {
  std::lock_guard lock(lock_);
  // A zero wait only tests the handle, so ended threads are swept out here and the list does not
  // grow with every start.
  std::erase_if(handles_, [](const std::pair<uint64_t, HANDLE>& started) {
    if (WaitForSingleObject(started.second, 0) != WAIT_OBJECT_0) return false;
    CloseHandle(started.second);
    return true;
  });
  HANDLE thread = CreateThread(nullptr, 0, routine, parameter, 0, nullptr);
  if (thread == nullptr) return false;
  // A ticket names the thread because Windows may reuse a handle's value once it is closed.
  handles_.emplace_back(nextTicket_, thread);
  if (ticket != nullptr) *ticket = nextTicket_;
  ++nextTicket_;
  return true;
}

void WorkerThreads::join() {
  std::vector<std::pair<uint64_t, HANDLE>> handles;
  {
    std::lock_guard lock(lock_);
    // Taking the list under the lock makes this call the sole owner of the handles, and the long
    // waits then run unlocked, so start is not blocked. A thread started after the swap is not
    // waited for.
    handles.swap(handles_);
  }
  for (const auto& [ticket, h] : handles) {
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
  }
}

void WorkerThreads::joinOne(uint64_t ticket) {
  HANDLE thread = nullptr;
  {
    std::lock_guard lock(lock_);
    const auto found = std::find_if(handles_.begin(), handles_.end(),
                                    [ticket](const auto& started) { return started.first == ticket; });
    if (found == handles_.end()) return;
    thread = found->second;
    // Removed before the wait, so neither the sweep in start nor another join closes this handle a
    // second time.
    handles_.erase(found);
  }
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

void WorkerThreads::stopAndJoin() {
  SetEvent(stop_);
  join();
  // Reset only after the join: the event must stay set until the last waiting thread has seen it.
  ResetEvent(stop_);
}

bool WorkerThreads::waitForStop(DWORD milliseconds) const {
  return WaitForSingleObject(stop_, milliseconds) == WAIT_OBJECT_0;
}

CGetConfigThread& CGetConfigThread::GetInstance() {
  static CGetConfigThread& instance = *new CGetConfigThread;  // its threads may outlive static objects
  return instance;
}

namespace {

// What one fetch works on, copied when it starts: the globals may change under a running thread.
struct ConfigFetch {
  CGetConfigThread::Mode mode;
  std::string identify, serverIp, user, password;
  ~ConfigFetch() { WipeString(password); }
};

}  // namespace

bool CGetConfigThread::StartThread(Mode mode, const std::string& identify, uint64_t* ticket) {
  auto fetch = std::make_unique<ConfigFetch>();
  fetch->mode = mode;
  fetch->identify = identify;
  if (mode == Mode::Login) {
    fetch->serverIp = g_strLoginServerIp;
    fetch->user = g_strLoginUser;
    fetch->password = g_strLoginPassword;
    WipeString(g_strLoginPassword);
  }
  // The record is the thread's parameter: it owns it from here.
  if (threads_.start(&CGetConfigThread::ThreadProc, fetch.get(), ticket)) {
    // The thread may already have freed the record; release only forgets the pointer and does not
    // touch it.
    fetch.release();
    return true;
  }
  DebugLog("[%d][CGetConfigThread] CreateThread Error : %d\n", 174, static_cast<int>(GetLastError()));
  return false;
}

// A login checks the password first and skips both reads when it is refused; a re-read goes
// straight to them. The two reads are independent: if the general block fails, the TCP/IP block is
// still read, and the result stays kLoginReadFailed.
DWORD CGetConfigThread::ThreadProc(void* parameter) {
  const std::unique_ptr<ConfigFetch> fetch(static_cast<ConfigFetch*>(parameter));
  const Mode mode = fetch->mode;
  int result = 0;
  auto general = std::make_unique<GeneralConfigBlock>();
  auto tcpip = std::make_unique<TcpIpConfigBlock>();
  general->fill(0);
  tcpip->fill(0);
  bool checked = true;
  if (mode == Mode::Login) {
    result = CheckUserPassword(fetch->identify, fetch->user, fetch->password);
    WipeString(fetch->password);
    if (result != 0) {
      DebugLog("[hx][GetConfigthread]CheckUserPassword FAIL !!!\n");
      checked = false;
    }
  }
  if (checked) {
    DebugLog("[hx][GetConfigthread]CheckUserPassword OK !!!\n");
    if (ReadConfigBlock(fetch->identify, CONFIG_CMD_GENERAL, *general)) {
      NormaliseGeneral(*general);
      DebugLog("[hx][GetConfigthread]GetGeneral OK !!!\n");
    } else {
      result = kLoginReadFailed;
    }
    if (ReadConfigBlock(fetch->identify, CONFIG_CMD_TCPIP, *tcpip)) {
      NormaliseTcpIp(*tcpip);
      DebugLog("[hx][GetConfigthread]GetTCPIP OK !!!\n");
    } else {
      result = kLoginReadFailed;
    }
  }
  if (mode == Mode::Reread) {
    if (PostMessageW(g_hGeneralConfigWnd, WM_USER_GENERAL_CONFIG_DATA,
                     reinterpret_cast<WPARAM>(general.get()), reinterpret_cast<LPARAM>(tcpip.get()))) {
      // The posted message now carries both blocks; after a failed post the unique_ptrs still own
      // them and free them on return.
      general.release();
      tcpip.release();
    }
    PostMessageW(g_hConfigWnd, WM_USER_CONFIG_BUTTONS, 1, 0);
    return 0;
  }
  auto* data = new CServerConfigData;
  data->serverIp = fetch->serverIp;
  data->identify = fetch->identify;
  data->general = general.release();
  data->tcpip = tcpip.release();
  // The login window only learns that the attempt is over. The result goes to the main window with
  // the data, even after a refused password, when both blocks are still all zero.
  PostMessageW(g_hLoginWnd, WM_USER_LOGIN_DONE, 0, 0);
  PostRecord(g_hMainWnd, WM_USER_SERVER_CONFIG_DATA, static_cast<WPARAM>(result), data);
  return 0;
}

CRestartThread& CRestartThread::GetInstance() {
  static CRestartThread& instance = *new CRestartThread;
  return instance;
}

bool CRestartThread::StartThread() {
  if (threads_.start(&CRestartThread::ThreadProc, &threads_)) return true;
  DebugLog("[%d][RestartThread] CreateThread Error : %d\n", 115, static_cast<int>(GetLastError()));
  return false;
}

DWORD CRestartThread::ThreadProc(void* parameter) {
  const auto& threads = *static_cast<const WorkerThreads*>(parameter);
  DebugLog("Sleep......\n");
  if (threads.waitForStop(kRestartWaitMs)) return 0;  // the program is ending
  DebugLog("Wake up....\n");
  PostMessageW(g_hRestartWnd, WM_USER_RESTART_FINISH, 0, 0);
  return 0;
}

CGetIPControlDataThread& CGetIPControlDataThread::GetInstance() {
  static CGetIPControlDataThread& instance = *new CGetIPControlDataThread;
  return instance;
}

bool CGetIPControlDataThread::StartThread() {
  if (threads_.start(&CGetIPControlDataThread::ThreadProc, &threads_)) return true;
  DebugLog("[%d][CGetIPControlDataThread] CreateThread Error : %d\n", 319, static_cast<int>(GetLastError()));
  return false;
}

void CGetIPControlDataThread::StopThread() {
  // Written before the event is set, so a thread that has not yet reached its first check also
  // ends.
  g_nIpPollCount = -1;
  threads_.stopAndJoin();
}

DWORD CGetIPControlDataThread::ThreadProc(void* parameter) {
  const auto& threads = *static_cast<const WorkerThreads*>(parameter);
  if (g_nIpPollCount == -1) return 0;
  for (;;) {
    PostMessageW(g_hGeneralConfigWnd, WM_USER_GENERAL_COLLECT, 0, 1);
    if (threads.waitForStop(kIpPollPeriodMs)) return 0;
    // A tick never overwrites a stop written meanwhile.
    int count = g_nIpPollCount.load();
    // A failed exchange reloads count, which is then checked again. If count is 4 and a stop
    // writes -1 after the load, the exchange fails, count becomes -1 and the thread returns;
    // undisturbed, 4 becomes 5.
    do {
      if (count == -1) return 0;
    } while (!g_nIpPollCount.compare_exchange_weak(count, count + 1));
  }
}
