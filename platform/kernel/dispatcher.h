#pragma once
/*
 * Dispatcher objects and waits: events, re-entrant mutexes, waits on them (and on thread objects), sleeps.
 *
 * Promises:
 * - A notification event stays signalled until reset and releases every waiter. A synchronization event
 *   releases one waiter (the longest waiting) and resets itself in the same step.
 * - A mutex is owned by one thread; the owner may take it again, and it becomes free when the owner has
 *   released it as often as it took it. Releasing a mutex the thread does not own is a bug check.
 * - WaitAny returns STATUS_WAIT_0 + the lowest index among the signalled objects and satisfies (resets,
 *   takes) that object only. WaitAll returns STATUS_WAIT_0 once every object is signalled for the caller
 *   at the same moment, and then satisfies all of them.
 * - Time-outs: null waits without limit; zero only polls (STATUS_TIMEOUT at once when not signalled);
 *   negative is relative, in 100-ns units; positive is an absolute system time. Time is the kernel clock
 *   (clock.h), so a manual clock makes every wait and sleep deterministic.
 * - Waiting with a time-out other than zero above APC_LEVEL is a bug check, as is a wait on something
 *   that is not a dispatcher object, or on more objects than the caller gave wait blocks for.
 * Does not: deliver APCs or alerts (Alertable is ignored; waits never return STATUS_ALERTED or
 * STATUS_USER_APC), abandon mutexes of ended threads, or honour priority boosts and wait reasons.
 * Dispatcher objects must not be moved or copied while initialised; like the platform's, they need no
 * teardown once nothing waits on them.
 */
#include "platform/kernel/nt_types.h"

// Every dispatcher object starts with this header; waits recognise the object by it.
struct DISPATCHER_HEADER {
  UCHAR Type;
  LONG SignalState;
};

struct KTHREAD;

struct KEVENT {
  DISPATCHER_HEADER Header;
};

struct KMUTEX {
  DISPATCHER_HEADER Header;
  KTHREAD* OwnerThread;
  ULONG RecursionCount;
};

// One wait block per object beyond THREAD_WAIT_OBJECTS; the stand-in needs their space only.
struct KWAIT_BLOCK {
  ULONG_PTR Reserved[6];
};

enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };
enum WAIT_TYPE { WaitAll = 0, WaitAny = 1 };
enum KWAIT_REASON { Executive = 0 };

constexpr ULONG THREAD_WAIT_OBJECTS = 3;
constexpr ULONG MAXIMUM_WAIT_OBJECTS = 64;

void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state);
// Returns the previous signal state.
LONG KeSetEvent(KEVENT* event, KPRIORITY increment, BOOLEAN wait);
LONG KeResetEvent(KEVENT* event);
void KeClearEvent(KEVENT* event);
LONG KeReadStateEvent(KEVENT* event);

// The level is accepted and ignored.
void KeInitializeMutex(KMUTEX* mutex, ULONG level);
LONG KeReleaseMutex(KMUTEX* mutex, BOOLEAN wait);

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON waitReason, KPROCESSOR_MODE waitMode,
                               BOOLEAN alertable, const LARGE_INTEGER* timeout);
NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType, KWAIT_REASON waitReason,
                                  KPROCESSOR_MODE waitMode, BOOLEAN alertable, const LARGE_INTEGER* timeout,
                                  KWAIT_BLOCK* waitBlockArray);
// Sleeps for the relative (negative) or until the absolute (positive) interval; returns STATUS_SUCCESS.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE waitMode, BOOLEAN alertable, const LARGE_INTEGER* interval);

namespace kernel::detail {

enum DispatcherType : UCHAR {
  kNotificationEventObject = NotificationEvent,
  kSynchronizationEventObject = SynchronizationEvent,
  kMutexObject = 2,
  kThreadObject = 3,
};

// Signals a thread object for good (the thread has ended) and releases its waiters.
void signalThreadObject(DISPATCHER_HEADER* header);

}  // namespace kernel::detail
