#include "hubdesk/ui/config_threads.h"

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
  for (HANDLE h : handles_) CloseHandle(h);
  if (stop_ != nullptr) CloseHandle(stop_);
}

bool WorkerThreads::start(DWORD (*routine)(void*), void* parameter) {
  std::lock_guard lock(lock_);
  std::erase_if(handles_, [](HANDLE h) {
    if (WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return false;
    CloseHandle(h);
    return true;
  });
  HANDLE thread = CreateThread(nullptr, 0, routine, parameter, 0, nullptr);
  if (thread == nullptr) return false;
  handles_.push_back(thread);
  return true;
}

void WorkerThreads::join() {
  std::vector<HANDLE> handles;
  {
    std::lock_guard lock(lock_);
    handles.swap(handles_);
  }
  for (HANDLE h : handles) {
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
  }
}

void WorkerThreads::stopAndJoin() {
  SetEvent(stop_);
  join();
  ResetEvent(stop_);
}

bool WorkerThreads::waitForStop(DWORD milliseconds) const {
  return WaitForSingleObject(stop_, milliseconds) == WAIT_OBJECT_0;
}

CGetConfigThread& CGetConfigThread::GetInstance() {
  static CGetConfigThread& instance = *new CGetConfigThread;  // its threads may outlive static objects
  return instance;
}

bool CGetConfigThread::StartThread(Mode mode) {
  // The mode is the thread's parameter: each thread keeps the mode it was started with.
  if (threads_.start(&CGetConfigThread::ThreadProc, reinterpret_cast<void*>(static_cast<intptr_t>(mode)))) {
    return true;
  }
  DebugLog("[%d][CGetConfigThread] CreateThread Error : %d\n", 174, static_cast<int>(GetLastError()));
  return false;
}

DWORD CGetConfigThread::ThreadProc(void* parameter) {
  const auto mode = static_cast<Mode>(reinterpret_cast<intptr_t>(parameter));
  int result = 0;
  auto general = std::make_unique<GeneralConfigBlock>();
  auto tcpip = std::make_unique<TcpIpConfigBlock>();
  general->fill(0);
  tcpip->fill(0);
  bool checked = true;
  if (mode == Mode::Login) {
    result = CheckUserPassword(g_strLoginIdentify, g_strLoginUser, g_strLoginPassword);
    WipeString(g_strLoginPassword);
    if (result != 0) {
      DebugLog("[hx][GetConfigthread]CheckUserPassword FAIL !!!\n");
      checked = false;
    }
  }
  if (checked) {
    DebugLog("[hx][GetConfigthread]CheckUserPassword OK !!!\n");
    if (ReadConfigBlock(g_strLoginIdentify, CONFIG_CMD_GENERAL, *general)) {
      NormaliseGeneral(*general);
      DebugLog("[hx][GetConfigthread]GetGeneral OK !!!\n");
    } else {
      result = kLoginReadFailed;
    }
    if (ReadConfigBlock(g_strLoginIdentify, CONFIG_CMD_TCPIP, *tcpip)) {
      NormaliseTcpIp(*tcpip);
      DebugLog("[hx][GetConfigthread]GetTCPIP OK !!!\n");
    } else {
      result = kLoginReadFailed;
    }
  }
  if (mode == Mode::Reread) {
    if (PostMessageW(g_hGeneralConfigWnd, WM_USER_GENERAL_CONFIG_DATA,
                     reinterpret_cast<WPARAM>(general.get()), reinterpret_cast<LPARAM>(tcpip.get()))) {
      general.release();
      tcpip.release();
    }
    PostMessageW(g_hConfigWnd, WM_USER_CONFIG_BUTTONS, 1, 0);
    return 0;
  }
  auto* data = new CServerConfigData;
  data->serverIp = g_strLoginServerIp;
  data->identify = g_strLoginIdentify;
  data->general = general.release();
  data->tcpip = tcpip.release();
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
    do {
      if (count == -1) return 0;
    } while (!g_nIpPollCount.compare_exchange_weak(count, count + 1));
  }
}
