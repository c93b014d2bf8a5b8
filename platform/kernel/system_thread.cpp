#include "platform/kernel/system_thread.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/kernel/bug_check.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/pool.h"

struct KTHREAD {
  DISPATCHER_HEADER Header;  // first, so that waits see a dispatcher object
  KPRIORITY Priority;
  PKSTART_ROUTINE StartRoutine;
  PVOID StartContext;
  std::thread Thread;
  bool Ending;    // the routine has returned; guarded by the thread list lock
  bool Orphaned;  // the last reference went while the thread ran: it reaps itself
};
static_assert(std::is_standard_layout_v<KTHREAD>);

namespace {

constexpr ULONG kThreadTag = kernel::poolTag("Thre");
constexpr KPRIORITY kDefaultPriority = 8;

OBJECT_TYPE threadType{"Thread"};
POBJECT_TYPE threadTypePointer = &threadType;

// Thrown by PsTerminateSystemThread, caught where the thread began.
struct ThreadExit {};

struct ThreadList {
  std::mutex lock;
  size_t active = 0;
  std::vector<std::thread> ended;  // orphaned threads that have ended, not yet joined
};

// Never destroyed, so that threads ending while the process exits still find it.
ThreadList& threadList() {
  static ThreadList& list = *new ThreadList;
  return list;
}

void joinEnded() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(threadList().lock);
    ended.swap(threadList().ended);
  }
  for (std::thread& thread : ended) thread.join();
}

// At exit: a thread still running would run on into freed statics; the others are joined here. A thread
// is counted until it has queued itself for joining, so none is missed.
struct ExitCheck {
  ~ExitCheck() {
    size_t active;
    {
      std::lock_guard lock(threadList().lock);
      active = threadList().active;
    }
    if (active != 0) {
      std::fprintf(stderr, "*** kernel: %zu system thread(s) still running at process exit\n", active);
      std::fflush(stderr);
      std::abort();
    }
    joinEnded();
  }
};

thread_local KTHREAD* currentSystemThread = nullptr;

void freeThreadObject(KTHREAD* thread) {
  thread->~KTHREAD();
  ExFreePoolWithTag(thread, kThreadTag);
}

void deleteThreadObject(PVOID object) {
  auto* thread = static_cast<KTHREAD*>(object);
  {
    std::lock_guard lock(threadList().lock);
    if (!thread->Ending || thread->Thread.get_id() == std::this_thread::get_id()) {
      thread->Orphaned = true;
      return;
    }
  }
  thread->Thread.join();
  freeThreadObject(thread);
}

void runThread(KTHREAD* self) {
  currentSystemThread = self;
  try {
    self->StartRoutine(self->StartContext);
  } catch (const ThreadExit&) {
  }
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) kernel::bugCheck("system thread ended above PASSIVE_LEVEL");
  currentSystemThread = nullptr;
  {
    std::lock_guard lock(threadList().lock);
    self->Ending = true;
  }
  kernel::detail::signalThreadObject(&self->Header);
  std::lock_guard lock(threadList().lock);
  if (self->Orphaned) {
    threadList().ended.push_back(std::move(self->Thread));
    freeThreadObject(self);
  }
  // Last, so that a thread counted as ended no longer touches anything but the list lock.
  --threadList().active;
}

}  // namespace

POBJECT_TYPE* PsThreadType = &threadTypePointer;

NTSTATUS PsCreateSystemThread(HANDLE* threadHandle, ACCESS_MASK, OBJECT_ATTRIBUTES*, HANDLE processHandle,
                              CLIENT_ID* clientId, PKSTART_ROUTINE startRoutine, PVOID startContext) {
  static ExitCheck exitCheck;
  if (threadHandle == nullptr || startRoutine == nullptr || processHandle != nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  joinEnded();
  void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(KTHREAD), kThreadTag);
  if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  auto* thread = new (memory) KTHREAD{{kernel::detail::kThreadObject, 0},
                                      kDefaultPriority,
                                      startRoutine,
                                      startContext,
                                      std::thread(),
                                      false,
                                      false};
  {
    std::lock_guard lock(threadList().lock);
    ++threadList().active;
  }
  try {
    std::thread running(runThread, thread);
    std::lock_guard lock(threadList().lock);
    thread->Thread = std::move(running);
  } catch (const std::system_error&) {
    {
      std::lock_guard lock(threadList().lock);
      --threadList().active;
    }
    freeThreadObject(thread);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *threadHandle = kernel::insertObject(thread, threadTypePointer, deleteThreadObject);
  if (clientId != nullptr) *clientId = CLIENT_ID{nullptr, *threadHandle};
  return STATUS_SUCCESS;
}

void PsTerminateSystemThread(NTSTATUS) {
  if (currentSystemThread == nullptr) kernel::bugCheck("PsTerminateSystemThread outside a system thread");
  throw ThreadExit{};
}

PKTHREAD KeGetCurrentThread() {
  if (currentSystemThread != nullptr) return currentSystemThread;
  // Threads not made by PsCreateSystemThread (tests, other stand-ins) still need an identity, e.g. as the
  // owner of a mutex.
  thread_local KTHREAD other{
      {kernel::detail::kThreadObject, 0}, kDefaultPriority, nullptr, nullptr, std::thread(), false, false};
  return &other;
}

KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority) {
  std::lock_guard lock(threadList().lock);
  const KPRIORITY previous = thread->Priority;
  thread->Priority = priority;
  return previous;
}

namespace kernel {

size_t activeSystemThreadCount() {
  std::lock_guard lock(threadList().lock);
  return threadList().active;
}

}  // namespace kernel
