#pragma once
// gBusList: every TcpBus of the driver, newest first, linked through the buses and guarded by one spin
// lock. A bus is in the list from its creation until its main thread ends it (TcpBus::deleteBus); the
// list holds one reference on it meanwhile.
#include "platform/kernel/nt_types.h"
#include "platform/kernel/spin_lock.h"

class TcpBus;

extern TcpBus* gBusList;
extern KSPIN_LOCK gBusListLock;

// The first bus with that server address (network order), with a reference for the caller; null when
// there is none.
TcpBus* getBusByIp(ULONG serverIp);

// Ends every bus and returns once every bus has been destroyed (left the list and been reaped), so that
// nothing of any bus runs afterwards. PASSIVE_LEVEL, never on a bus thread. With no bus at all it
// returns at once without a log line.
void disconnectAllTcpBus();

// For TcpBus: links a new bus at the head; unlinks a bus (false when it was not in the list).
void linkBus(TcpBus* bus);
bool unlinkBus(TcpBus* bus);
