#pragma once
/*
 * Kernel objects reached through handles and kept alive by reference counts.
 *
 * Promises: an object inserted with kernel::insertObject gets a handle that holds one reference; every
 * ObReferenceObject / successful ObReferenceObjectByHandle adds one; ObDereferenceObject and ZwClose
 * drop one, and the object's delete routine runs on the thread that drops the last (never under a lock of
 * this table). Handles are never reused. A bad or closed handle gives STATUS_INVALID_HANDLE; a handle of
 * another type than asked for, STATUS_OBJECT_TYPE_MISMATCH. Dereferencing something that is not a live
 * object is a bug check.
 * Does not: check access rights (DesiredAccess is ignored), name objects, or keep per-process tables.
 * Other stand-ins (registry keys, ...) insert their own objects with their own OBJECT_TYPE.
 */
#include "platform/kernel/nt_types.h"

struct OBJECT_TYPE {
  const char* Name;
};
using POBJECT_TYPE = OBJECT_TYPE*;

constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x001FFFFF;

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE objectType,
                                   KPROCESSOR_MODE accessMode, PVOID* object, PVOID handleInformation);
void ObReferenceObject(PVOID object);
void ObDereferenceObject(PVOID object);
NTSTATUS ZwClose(HANDLE handle);

namespace kernel {

// Registers `object` (of `type`) and returns a new handle holding its only reference; `deleteObject` runs
// when the last reference goes.
HANDLE insertObject(PVOID object, POBJECT_TYPE type, void (*deleteObject)(PVOID object));

}  // namespace kernel
