#include "driver/client_table.h"

#include <cstring>

#include "driver/bus_list.h"
#include "driver/debug_log.h"
#include "driver/driver_events.h"
#include "driver/io_device_control.h"
#include "driver/lock_hold.h"
#include "driver/master_bus.h"
#include "driver/server_records.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/wdf_request.h"

HdIdSlot hdIdTable[kHdIdSlots];
KSPIN_LOCK hdIdTableLock = 0;
volatile LONG uiActive = 0;

namespace {

constexpr ULONG kEventTag = kernel::poolTag("THdE");
constexpr ULONG kPayloadTag = kernel::poolTag("THdP");

// The slots' events are initialised once, at the first registration, and only cleared and set after
// that: a read of a removed client may still be waiting on them when the slot is taken again.
bool slotEventsReady = false;  // under the table lock

void freeEvent(HdEvent* event) {
  if (event->payload != nullptr) ExFreePoolWithTag(event->payload, kPayloadTag);
  ExFreePoolWithTag(event, kEventTag);
}

void freeEvents(HdEvent* event) {
  while (event != nullptr) {
    HdEvent* next = event->next;
    freeEvent(event);
    event = next;
  }
}

// Under the table lock. -1 when the process holds no slot.
int findSlotLocked(ULONG process) {
  for (size_t i = 0; i < kHdIdSlots; ++i) {
    if (hdIdTable[i].occupied && hdIdTable[i].process == process) return static_cast<int>(i);
  }
  return -1;
}

// Under the table lock: drops the queue, wakes a pending read and frees the slot.
void emptySlotLocked(HdIdSlot& slot) {
  HdEvent* events;
  {
    const SpinHold hold(slot.lock);
    events = slot.queueHead;
    slot.queueHead = nullptr;
    slot.queueTail = nullptr;
    ++slot.generation;
    slot.occupied = false;
    slot.process = 0;
    KeSetEvent(&slot.abortEvent, 0, FALSE_B);
  }
  freeEvents(events);
}

// addHdIdProcess with the generation the slot has for this client; a read (`generation` not null)
// also counts itself in progress and marks the client alive.
int registerClient(ULONG process, ULONG* generation) {
  const SpinHold table(hdIdTableLock);
  if (!slotEventsReady) {
    for (HdIdSlot& slot : hdIdTable) {
      KeInitializeEvent(&slot.dataEvent, NotificationEvent, FALSE_B);
      KeInitializeEvent(&slot.abortEvent, NotificationEvent, FALSE_B);
      KeInitializeSpinLock(&slot.lock);
    }
    slotEventsReady = true;
  }
  int index = findSlotLocked(process);
  if (index < 0) {
    for (size_t i = 0; i < kHdIdSlots && index < 0; ++i) {
      if (!hdIdTable[i].occupied) index = static_cast<int>(i);
    }
    if (index < 0) {
      printd("hdIdTable.cxx: error table full.");
      return -2;
    }
    HdIdSlot& slot = hdIdTable[index];
    const SpinHold hold(slot.lock);
    KeClearEvent(&slot.dataEvent);
    KeClearEvent(&slot.abortEvent);
    slot.queueHead = nullptr;
    slot.queueTail = nullptr;
    slot.alive = 0;
    slot.readsInProgress = 0;
    slot.process = process;
    slot.occupied = true;
  }
  HdIdSlot& slot = hdIdTable[index];
  const SpinHold hold(slot.lock);
  if (generation != nullptr) {
    *generation = slot.generation;
    slot.alive = 1;
    ++slot.readsInProgress;
  }
  return index;
}

// Under the table and the slot lock.
bool payloadLessEventQueued(const HdIdSlot& slot, UCHAR type) {
  for (const HdEvent* event = slot.queueHead; event != nullptr; event = event->next) {
    if (event->type == type && event->length == 0) return true;
  }
  return false;
}

// Ends every server connection for a client that left or for all of them. The buses stop first, outside
// the control requests' turn: a claim stalled on a silent server holds the turn, and the end of its bus
// releases it. The table, the records and the buses are then dealt with in the turn, so that an
// announcement handled between the two steps cannot leave a record or a bus behind. Announcements are
// ignored from the start: every ended bus deletes its record, and the next announcement would otherwise
// make a new record and bus for the abort to end again.
void abortInTurn(void (*removeClients)(ULONG), ULONG process, int caller) {
  InterlockedExchange(&uiActive, 0);
  disconnectAllTcpBus();
  enterControlTurn();
  removeClients(process);
  MasterBus::_handleAbort(caller);
  leaveControlTurn();
}

void completeRead(WDFREQUEST request, NTSTATUS status, ULONG_PTR bytes) {
  WdfRequestCompleteWithInformation(request, status, bytes);
}

// A read of the client registered under `generation` ends: the client is alive now, and the sweep may
// look at it again once no other read of it is in progress. Nothing changes for a slot that was emptied
// (and maybe taken by another client) meanwhile.
void endRead(HdIdSlot& slot, ULONG generation) {
  const SpinHold hold(slot.lock);
  if (slot.generation != generation || slot.readsInProgress == 0) return;
  slot.alive = 1;
  --slot.readsInProgress;
}

}  // namespace

int addHdIdProcess(ULONG process) {
  return registerClient(process, nullptr);
}

void removeHdIdProcess(ULONG process) {
  const SpinHold table(hdIdTableLock);
  const int index = findSlotLocked(process);
  if (index < 0) {
    printd("hdIdTable.cxx: error process not exist.");
    return;
  }
  emptySlotLocked(hdIdTable[index]);
}

void clearHdIdTable() {
  const SpinHold table(hdIdTableLock);
  for (HdIdSlot& slot : hdIdTable) {
    if (slot.occupied) emptySlotLocked(slot);
  }
}

void broadcastEventToHd(UCHAR type, const void* payload, ULONG length) {
  if (length > 0 && payload == nullptr) return;
  const SpinHold table(hdIdTableLock);
  for (HdIdSlot& slot : hdIdTable) {
    if (!slot.occupied) continue;
    // A payload-less event says only "look again"; one already waiting says it as well, and a client
    // that reads slowly does not pile them up. Posters are serialised by the table lock, so the queue
    // cannot gain such an event between this look and the append below.
    if (length == 0) {
      const SpinHold hold(slot.lock);
      if (payloadLessEventQueued(slot, type)) continue;
    }
    auto* event = static_cast<HdEvent*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(HdEvent), kEventTag));
    UCHAR* copy = nullptr;
    if (event != nullptr && length > 0) {
      copy = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, length, kPayloadTag));
      if (copy == nullptr) {
        ExFreePoolWithTag(event, kEventTag);
        event = nullptr;
      }
    }
    if (event == nullptr) {
      printd("%s %d malloc failed", "broadcastEventToHd", __LINE__);
      return;
    }
    if (copy != nullptr) std::memcpy(copy, payload, length);
    event->type = type;
    event->length = length;
    event->payload = copy;
    event->next = nullptr;
    const SpinHold hold(slot.lock);
    if (slot.queueHead == nullptr) {
      slot.queueHead = event;
      KeSetEvent(&slot.dataEvent, 0, FALSE_B);
    } else {
      slot.queueTail->next = event;
    }
    slot.queueTail = event;
  }
}

void handleReadRequest(WDFQUEUE, WDFREQUEST request, size_t length) {
  InterlockedExchange(&uiActive, 1);
  if (length < kDriverEventReadBufferSize) {
    printd("handleReadRequest: bufLen < 4k, return fail");
    completeRead(request, STATUS_INSUFFICIENT_RESOURCES, 0);
    return;
  }
  PVOID buffer = nullptr;
  size_t bufferLength = 0;
  NTSTATUS status =
      WdfRequestRetrieveOutputBuffer(request, kDriverEventReadBufferSize, &buffer, &bufferLength);
  if (!NT_SUCCESS(status)) {
    completeRead(request, status, 0);
    return;
  }
  auto* out = static_cast<UCHAR*>(buffer);

  ULONG generation = 0;
  const int index = registerClient(WdfRequestGetRequestorProcessId(request), &generation);
  if (index < 0) {
    completeRead(request, STATUS_PROCESS_IS_TERMINATING, 0);
    return;
  }
  HdIdSlot& slot = hdIdTable[index];

  HdEvent* event = nullptr;
  for (;;) {
    bool removed = false;
    {
      // Whether to sleep is decided under the slot lock, and the data event is cleared there too: a
      // posting sets it under the same lock, so it cannot fall between the look and the wait.
      const SpinHold hold(slot.lock);
      if (slot.generation != generation) {
        removed = true;
      } else if (slot.queueHead != nullptr) {
        event = slot.queueHead;
        slot.queueHead = event->next;
        if (slot.queueHead == nullptr) slot.queueTail = nullptr;
      } else {
        slot.queueTail = nullptr;
        KeClearEvent(&slot.dataEvent);
      }
    }
    if (removed) {
      completeRead(request, STATUS_PROCESS_IS_TERMINATING, 0);
      return;  // the slot is no longer this client's: nothing to count down
    }
    if (event != nullptr) break;
    PVOID objects[2] = {&slot.dataEvent, &slot.abortEvent};
    LARGE_INTEGER timeout;
    timeout.QuadPart = -kEventReadWait;
    status = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE_B, &timeout, nullptr);
    if (status == STATUS_TIMEOUT) {
      std::memset(out, 0, bufferLength);
      out[0] = OP_NONE;
      endRead(slot, generation);
      completeRead(request, STATUS_SUCCESS, 1);
      return;
    }
    // An event came or the slot was emptied: look again under the lock.
  }

  std::memset(out, 0, bufferLength);
  endRead(slot, generation);
  if (event->length <= bufferLength - 1) {
    out[0] = event->type;
    if (event->length > 0) std::memcpy(out + 1, event->payload, event->length);
    const ULONG_PTR bytes = event->length + 1;
    freeEvent(event);
    completeRead(request, STATUS_SUCCESS, bytes);
  } else {
    freeEvent(event);
    completeRead(request, STATUS_PROCESS_IS_TERMINATING, 0);
  }
}

void sweepCrashedClients() {
  KIRQL irql;
  KeAcquireSpinLock(&hdIdTableLock, &irql);
  for (size_t i = 0; i < kHdIdSlots; ++i) {
    HdIdSlot& slot = hdIdTable[i];
    if (!slot.occupied) continue;
    bool dead = false;
    {
      // A read in progress, or one that started or ended since the previous pass, keeps the client.
      const SpinHold hold(slot.lock);
      if (slot.readsInProgress == 0) {
        dead = slot.alive == 0;
        slot.alive = 0;
      }
    }
    if (!dead) continue;
    const ULONG process = slot.process;
    printd("checkCrashedHDthread: HD:%d die", static_cast<int>(i));
    // Removing and aborting take other locks.
    KeReleaseSpinLock(&hdIdTableLock, irql);
    abortInTurn(removeHdIdProcess, process, 0);
    KeAcquireSpinLock(&hdIdTableLock, &irql);
  }
  KeReleaseSpinLock(&hdIdTableLock, irql);
}

void checkCrashedHDthread(PVOID) {
  for (;;) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = -static_cast<LONGLONG>(kClientSweepPeriodMs) * 10'000;
    const NTSTATUS status =
        KeWaitForSingleObject(&gMasterBusStopEvent, Executive, KernelMode, FALSE_B, &timeout);
    if (status != STATUS_TIMEOUT) return;
    sweepCrashedClients();
  }
}

void handleClientExit(ULONG process) {
  abortInTurn(removeHdIdProcess, process, 1);
}

void handleAbortAll() {
  abortInTurn([](ULONG) { clearHdIdTable(); }, 0, 1);
}
