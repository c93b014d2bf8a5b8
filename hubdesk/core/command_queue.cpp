#include "hubdesk/core/command_queue.h"

#include <memory>
#include <mutex>
#include <unordered_set>

#include "hubdesk/core/debug_log.h"
#include "hubdesk/core/program_state.h"
#include "platform/win32/completion_port.h"
#include "platform/win32/event.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/waitable_object.h"
#include "platform/win32/win32_error.h"
#include "platform/win32/window.h"

HANDLE g_hCommandPort = nullptr;
HANDLE g_hTimerQueue = nullptr;

namespace {

// Retry copies whose timers have not fired yet; DeleteTimerQueue drops such timers without telling their
// parameters, so the copies are destroyed from here.
std::mutex g_retryLock;
std::unordered_set<CCommand*> g_pendingRetries;

void destroyPendingRetries() {
  std::unordered_set<CCommand*> copies;
  {
    std::lock_guard lock(g_retryLock);
    copies.swap(g_pendingRetries);
  }
  for (CCommand* copy : copies) delete copy;
}

}  // namespace

bool PostCommand(CCommand* command) {
  if (PostQueuedCompletionStatus(g_hCommandPort, 0, reinterpret_cast<ULONG_PTR>(command), nullptr))
    return true;
  DebugLog("[ExecuteThread] PostQueuedCompletionStatus Error : %d\n", static_cast<int>(GetLastError()));
  delete command;
  return false;
}

namespace {

// An event that lives as long as the waiter or the mark still needs it.
struct SharedEvent {
  HANDLE handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SharedEvent() = default;
  SharedEvent(const SharedEvent&) = delete;
  SharedEvent& operator=(const SharedEvent&) = delete;
  ~SharedEvent() {
    if (handle != nullptr) CloseHandle(handle);
  }
};

// Signals its event when the execute thread reaches it.
class CQueueMarkCmd final : public CCommand {
 public:
  explicit CQueueMarkCmd(std::shared_ptr<SharedEvent> reached) : reached_(std::move(reached)) {}
  void Execute() override { SetEvent(reached_->handle); }

 private:
  std::shared_ptr<SharedEvent> reached_;
};

}  // namespace

bool WaitForQueuedCommands(DWORD timeout) {
  auto reached = std::make_shared<SharedEvent>();
  if (reached->handle == nullptr || !PostCommand(new CQueueMarkCmd(reached))) return false;
  return WaitForSingleObject(reached->handle, timeout) == WAIT_OBJECT_0;
}

CExecuteThread& CExecuteThread::GetInstance() {
  static CExecuteThread instance;
  return instance;
}

CExecuteThread::CExecuteThread() {
  g_hTimerQueue = CreateTimerQueue();
  if (g_hTimerQueue == nullptr) {
    DebugLog("[ExecuteThread] CreateTimerQueue failed (%d)\n", static_cast<int>(GetLastError()));
  }
}

CExecuteThread::~CExecuteThread() {
  if (thread != nullptr) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  // The timers go before the port, so that no callback posts into a port being drained.
  if (g_hTimerQueue != nullptr) {
    DeleteTimerQueue(g_hTimerQueue);
    g_hTimerQueue = nullptr;
  }
  destroyPendingRetries();
  if (completionPort != nullptr) {
    // Commands posted after the quit command never run; they are destroyed rather than dropped.
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    while (GetQueuedCompletionStatus(completionPort, &bytes, &key, &overlapped, 0)) {
      delete reinterpret_cast<CCommand*>(key);
    }
    CloseHandle(completionPort);
    if (g_hCommandPort == completionPort) g_hCommandPort = nullptr;
  }
}

DWORD ExecuteThread(void* parameter) {
  auto* context = static_cast<CExecuteThread*>(parameter);
  while (context->run != 0) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    if (!GetQueuedCompletionStatus(context->completionPort, &bytes, &key, &overlapped, INFINITE)) break;
    // A packet without a command (posted by no producer of this program) is skipped.
    auto* command = reinterpret_cast<CCommand*>(key);
    if (command == nullptr) continue;
    command->Execute();
    delete command;
  }
  PostMessageW(g_hMainWnd, WM_USER + 16, 0, 0);
  return 0;
}

bool StartRetryTimer(CCommand* copy, WAITORTIMERCALLBACK callback, DWORD dueTime) {
  {
    std::lock_guard lock(g_retryLock);
    g_pendingRetries.insert(copy);
  }
  HANDLE timer = nullptr;
  if (g_hTimerQueue != nullptr &&
      CreateTimerQueueTimer(&timer, g_hTimerQueue, callback, copy, dueTime, 0, WT_EXECUTEDEFAULT)) {
    return true;
  }
  {
    std::lock_guard lock(g_retryLock);
    g_pendingRetries.erase(copy);
  }
  delete copy;
  return false;
}

CCommand* retryTimerFired(void* parameter) {
  auto* copy = static_cast<CCommand*>(parameter);
  std::lock_guard lock(g_retryLock);
  return g_pendingRetries.erase(copy) == 1 ? copy : nullptr;
}
