#include "driver/bus_reaper.h"

#include "driver/tcp_bus.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/object_manager.h"
#include "platform/kernel/spin_lock.h"
#include "platform/kernel/system_thread.h"

namespace {

struct ReaperState {
  ReaperState() {
    KeInitializeMutex(&control, 0);
    KeInitializeEvent(&work, SynchronizationEvent, FALSE_B);
    KeInitializeEvent(&stop, NotificationEvent, FALSE_B);
    KeInitializeEvent(&noLiveBus, NotificationEvent, TRUE_B);
  }

  KMUTEX control;             // orders starting and ending the thread
  PKTHREAD thread = nullptr;  // under control
  KSPIN_LOCK lock = 0;        // guards queue, live and the state of noLiveBus
  TcpBus* queueHead = nullptr;
  TcpBus* queueTail = nullptr;
  LONG live = 0;
  KEVENT work;       // a bus was queued
  KEVENT stop;       // the thread is to end (set only when no bus is live)
  KEVENT noLiveBus;  // signalled exactly while live is 0
};

ReaperState& reaper() {
  static ReaperState state;
  return state;
}

class ReaperLock {
 public:
  ReaperLock() { KeAcquireSpinLock(&reaper().lock, &irql_); }
  ~ReaperLock() { KeReleaseSpinLock(&reaper().lock, irql_); }
  ReaperLock(const ReaperLock&) = delete;
  ReaperLock& operator=(const ReaperLock&) = delete;

 private:
  KIRQL irql_;
};

}  // namespace

bool BusReaper::admit() {
  ReaperState& r = reaper();
  KeWaitForSingleObject(&r.control, Executive, KernelMode, FALSE_B, nullptr);
  if (r.thread == nullptr) {
    HANDLE handle;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                           &BusReaper::reaperThreadProc, nullptr);
    if (NT_SUCCESS(status)) {
      PVOID object = nullptr;
      status =
          ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object, nullptr);
      ZwClose(handle);
      r.thread = static_cast<PKTHREAD>(object);
    }
    if (!NT_SUCCESS(status)) {
      KeReleaseMutex(&r.control, FALSE_B);
      return false;
    }
  }
  {
    const ReaperLock lock;
    ++r.live;
    KeClearEvent(&r.noLiveBus);
  }
  KeReleaseMutex(&r.control, FALSE_B);
  return true;
}

void BusReaper::handOver(TcpBus* bus) {
  ReaperState& r = reaper();
  const ReaperLock lock;
  bus->reapNext_ = nullptr;
  if (r.queueTail != nullptr) {
    r.queueTail->reapNext_ = bus;
  } else {
    r.queueHead = bus;
  }
  r.queueTail = bus;
  KeSetEvent(&r.work, 0, FALSE_B);
}

bool BusReaper::waitAllDestroyed(const LARGE_INTEGER* timeout) {
  return KeWaitForSingleObject(&reaper().noLiveBus, Executive, KernelMode, FALSE_B, timeout) == STATUS_WAIT_0;
}

void BusReaper::stop() {
  ReaperState& r = reaper();
  KeWaitForSingleObject(&r.control, Executive, KernelMode, FALSE_B, nullptr);
  if (r.thread != nullptr && liveBuses() == 0) {
    KeSetEvent(&r.stop, 0, FALSE_B);
    KeWaitForSingleObject(r.thread, Executive, KernelMode, FALSE_B, nullptr);
    ObDereferenceObject(r.thread);
    r.thread = nullptr;
    KeClearEvent(&r.stop);
  }
  KeReleaseMutex(&r.control, FALSE_B);
}

LONG BusReaper::liveBuses() {
  const ReaperLock lock;
  return reaper().live;
}

void BusReaper::reaperThreadProc(PVOID) {
  ReaperState& r = reaper();
  PVOID events[2] = {&r.stop, &r.work};
  for (;;) {
    const NTSTATUS woken =
        KeWaitForMultipleObjects(2, events, WaitAny, Executive, KernelMode, FALSE_B, nullptr, nullptr);
    TcpBus* queued;
    {
      const ReaperLock lock;
      queued = r.queueHead;
      r.queueHead = r.queueTail = nullptr;
    }
    while (queued != nullptr) {
      TcpBus* const next = queued->reapNext_;
      delete queued;
      const ReaperLock lock;
      if (--r.live == 0) KeSetEvent(&r.noLiveBus, 0, FALSE_B);
      queued = next;
    }
    // Stop comes only when no bus is live, so nothing can be queued any more.
    if (woken == STATUS_WAIT_0) return;
  }
}
