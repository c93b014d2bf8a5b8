#pragma once
// The driver-wide control side: started at device add, stopped at unload. Its three threads (station
// status, frame counter, client-liveness sweep) share one stop event.
#include "platform/kernel/dispatcher.h"

namespace MasterBus {

// Initialises the locks and tables, registers for address notifications and starts the three
// threads. Runs before any control request can arrive.
void start();
// Signals the stop event, deregisters the address notifications, ends every bus, deletes every
// server record and joins the threads.
void stop();

}  // namespace MasterBus

// Signalled by MasterBus::stop; every MasterBus thread ends when it sees it.
extern KEVENT gMasterBusStopEvent;

// System-thread routines started by MasterBus::start (their modules define them).
void threadStationStatus(PVOID context);   // server records: location probe every 5 s
void _frameCountingThread(PVOID context);  // frame counter: every 1 ms
void checkCrashedHDthread(PVOID context);  // client table: liveness sweep every 3 s
