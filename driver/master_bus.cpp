#include "driver/master_bus.h"

#include "driver/brand_profile.h"
#include "driver/bus_list.h"
#include "driver/debug_log.h"
#include "driver/local_address_table.h"
#include "driver/server_records.h"
#include "platform/kernel/object_manager.h"
#include "platform/kernel/system_thread.h"

KEVENT gMasterBusStopEvent;

namespace {

struct MasterBusThread {
  PKSTART_ROUTINE routine;
  const char* failure;
  PKTHREAD thread;
};

MasterBusThread gThreads[] = {
    {threadStationStatus, "Create threadStationStatus failed", nullptr},
    {_frameCountingThread, "Create _frameCountingThread failed", nullptr},
    {checkCrashedHDthread, "create checkCrashedHDthread failed", nullptr},
};

// Start and stop run on the thread that adds the device and the one that unloads the driver, one after
// the other; stop does nothing for a MasterBus that never started (a device add that failed).
bool gStarted = false;

PKTHREAD startThread(PKSTART_ROUTINE routine) {
  HANDLE handle = nullptr;
  NTSTATUS status =
      PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, nullptr);
  if (!NT_SUCCESS(status)) return nullptr;
  PVOID object = nullptr;
  status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object, nullptr);
  ZwClose(handle);  // the reference keeps the thread object; without one the thread is joined on its own
  return NT_SUCCESS(status) ? static_cast<PKTHREAD>(object) : nullptr;
}

}  // namespace

namespace MasterBus {

void start() {
  KeInitializeSpinLock(&gServerRecordLock);
  KeInitializeSpinLock(&gBusListLock);
  initLocalAddressTable();
  KeInitializeEvent(&gMasterBusStopEvent, NotificationEvent, FALSE_B);
  gStarted = true;

  registerTdiPnPHandlers();
  FixDriverProviderName();

  for (MasterBusThread& entry : gThreads) {
    entry.thread = startThread(entry.routine);
    if (entry.thread == nullptr) printd("%s", entry.failure);
  }
}

void stop() {
  if (!gStarted) return;
  gStarted = false;
  KeSetEvent(&gMasterBusStopEvent, 0, FALSE_B);
  deregisterTdiPnPHandlers();
  // The threads are joined before the buses and records go: the station-status thread may be creating a
  // bus for a server it has just probed, and nothing may make a bus once the buses have been ended.
  for (MasterBusThread& entry : gThreads) {
    if (entry.thread == nullptr) continue;
    KeWaitForSingleObject(entry.thread, Executive, KernelMode, FALSE_B, nullptr);
    ObDereferenceObject(entry.thread);
    entry.thread = nullptr;
  }
  disconnectAllTcpBus();
  deleteAllServerRecords();
}

}  // namespace MasterBus
