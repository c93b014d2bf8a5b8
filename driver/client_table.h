#pragma once
// The table of user-mode clients that read driver events (hdIdTable), one event queue per client.
//
// A client is a process; it registers by reading, and every event posted afterwards is copied into its
// queue (driver_events.h). A read returns one event, or a single zero byte after 3 s without one. The
// sweep (checkCrashedHDthread) removes a client that had no read in progress and neither started nor
// finished one during a whole 3 s period, and then aborts all driver activity. A client that issues its
// next read soon after each completion is never swept; one that stops reading is removed within two
// periods (6 s) of the end of its last read.
//
// Each slot carries a generation that changes whenever the slot is emptied: a read remembers the
// generation it registered under, so a read of a removed client never takes the events of a new client
// that reuses the slot. A read decides whether to sleep under the slot lock, so no posting is missed.
//
// Locks: the table lock before a slot lock, never the other way round; both are spin locks, so posting
// works at DISPATCH_LEVEL. Reads wait with no lock held.
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/spin_lock.h"
#include "platform/kernel/wdf_object.h"

constexpr size_t kHdIdSlots = 256;
// A read waits at most this long for an event (100-ns units).
constexpr LONGLONG kEventReadWait = 30'000'000;
// Period of the client sweep (ms).
constexpr ULONG kClientSweepPeriodMs = 3000;

// One queued copy of an event.
struct HdEvent {
  UCHAR type;
  ULONG length;
  UCHAR* payload;  // null when length is 0
  HdEvent* next;
};

struct HdIdSlot {
  ULONG process;         // the client's process id; meaningful while occupied
  bool occupied;         // false: the slot is free
  ULONG generation;      // changes each time the slot is emptied
  KEVENT dataEvent;      // notification: an event was queued into an empty queue
  KEVENT abortEvent;     // notification: the slot was emptied
  HdEvent* queueHead;    // under lock
  HdEvent* queueTail;    // under lock
  KSPIN_LOCK lock;       // guards the queue
  LONG alive;            // under lock: set when a read starts and when it ends, cleared by the sweep
  LONG readsInProgress;  // under lock: reads of this client being handled now
};

extern HdIdSlot hdIdTable[kHdIdSlots];
extern KSPIN_LOCK hdIdTableLock;

// Set by every event read, cleared by MasterBus::_handleAbort; while clear, announcements are ignored.
extern volatile LONG uiActive;

// The slot index of `process`, registering it when needed; -2 when every slot is taken.
int addHdIdProcess(ULONG process);
// Frees the slot of `process`: its queued events are dropped and a pending read of it fails.
void removeHdIdProcess(ULONG process);
// Frees every slot.
void clearHdIdTable();

// The read callback of the driver's default queue: blocks at most 3 s and completes the request with one
// event (type byte, then its payload) or with one zero byte. PASSIVE_LEVEL.
void handleReadRequest(WDFQUEUE queue, WDFREQUEST request, size_t length);

// What the control interface calls for `USBUS_CLIENT_EXIT_CODE` and `IOCTL_ABORT_ALL` (without holding
// the control requests' turn). Both stop every bus first, which releases a claim that hangs on a silent
// server, then take the turn to remove the client(s), drop the server records and end every bus, and
// return once the buses are gone. The sweep ends connections the same way. PASSIVE_LEVEL.
void handleClientExit(ULONG process);
void handleAbortAll();

// One sweep over the table (what checkCrashedHDthread does every 3 s).
void sweepCrashedClients();
