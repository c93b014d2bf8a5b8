#pragma once
// The bus reaper destroys every TcpBus whose last reference has gone. The last decRef may come from one
// of the bus's own threads (usually its main thread, in deleteBus) or from any thread at raised IRQL; a
// bus must be destroyed where it can join its six threads and wait, so it is handed to the reaper.
//
// The reaper is one driver-wide system thread, started by the first admit and ended by stop once no
// admitted bus is left (disconnectAllTcpBus calls it, so unload leaves no thread behind; a later admit
// starts a new one). It deletes the buses handed to it in order of arrival: the destructor joins the
// bus's threads, so the bus's memory, session and thread objects are gone when liveBuses falls.
#include "platform/kernel/nt_types.h"

class TcpBus;

class BusReaper {
 public:
  // PASSIVE_LEVEL, before a new bus can be handed over: counts it as live and makes sure the reaper
  // thread runs. False when the thread cannot be started (the bus is then not counted).
  static bool admit();
  // Any IRQL up to DISPATCH_LEVEL: a live bus whose reference count reached 0. Never blocks.
  static void handOver(TcpBus* bus);
  // PASSIVE_LEVEL: waits until no admitted bus is left; timeout as the kernel takes it (null: no
  // limit). True when none is left.
  static bool waitAllDestroyed(const LARGE_INTEGER* timeout);
  // PASSIVE_LEVEL: when no admitted bus is left, ends the reaper thread and joins it.
  static void stop();
  // Buses admitted and not yet destroyed.
  static LONG liveBuses();

 private:
  static void reaperThreadProc(PVOID context);
};
