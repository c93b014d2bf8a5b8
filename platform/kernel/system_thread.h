#pragma once
/*
 * System threads: PsCreateSystemThread and the thread objects behind their handles.
 *
 * Promises:
 * - A new thread runs the start routine with its context at PASSIVE_LEVEL. Its handle (and each reference
 *   taken through it) keeps the thread object; the object is a dispatcher object that becomes signalled,
 *   for good, when the routine returns or the thread calls PsTerminateSystemThread. So a thread is joined
 *   the platform's way: reference it, wait on it with KeWaitForSingleObject, dereference it. Dropping the
 *   last reference after the thread ended joins the underlying thread there and then.
 * - A thread whose last reference goes while it still runs (a handle closed at once) is joined by the
 *   stand-in after it ends; no thread is left detached, and a process that exits while system threads
 *   still run stops with a message naming the count.
 * - Creation takes the thread object from the pool (tag "Thre"), so pool failure injection makes
 *   PsCreateSystemThread fail with STATUS_INSUFFICIENT_RESOURCES, and live thread objects show in the
 *   pool accounting.
 * - Ending a system thread above PASSIVE_LEVEL, or PsTerminateSystemThread outside one, is a bug check.
 * - KeGetCurrentThread works on any thread (other threads get an object of their own that is never
 *   signalled); KeSetPriorityThread records the priority and returns the previous one.
 * Does not: schedule by priority, run threads in another process, or honour access masks and object
 * attributes. PsTerminateSystemThread unwinds the thread's stack with a C++ exception, so the routine must
 * not swallow every exception (catch (...)) or be noexcept on that path.
 */
#include <cstddef>

#include "platform/kernel/nt_types.h"
#include "platform/kernel/object_manager.h"

struct KTHREAD;
using PKTHREAD = KTHREAD*;

struct OBJECT_ATTRIBUTES;

struct CLIENT_ID {
  HANDLE UniqueProcess;
  HANDLE UniqueThread;
};

using KSTART_ROUTINE = void(PVOID startContext);
using PKSTART_ROUTINE = KSTART_ROUTINE*;

extern POBJECT_TYPE* PsThreadType;

// processHandle must be null (the system process); objectAttributes and clientId may be null.
NTSTATUS PsCreateSystemThread(HANDLE* threadHandle, ACCESS_MASK desiredAccess,
                              OBJECT_ATTRIBUTES* objectAttributes, HANDLE processHandle, CLIENT_ID* clientId,
                              PKSTART_ROUTINE startRoutine, PVOID startContext);
[[noreturn]] void PsTerminateSystemThread(NTSTATUS exitStatus);
PKTHREAD KeGetCurrentThread();
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);

namespace kernel {

// System threads that have not yet finished (their routine and the stand-in's own work after it).
size_t activeSystemThreadCount();

}  // namespace kernel
