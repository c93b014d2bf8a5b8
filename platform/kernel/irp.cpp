#include "platform/kernel/irp.h"

#include <cstring>
#include <mutex>

#include "platform/kernel/bug_check.h"
#include "platform/kernel/pool.h"

namespace {

constexpr ULONG kIrpTag = kernel::poolTag("Irp ");

constexpr UCHAR kInvokeOnCancel = 0x20;
constexpr UCHAR kInvokeOnSuccess = 0x40;
constexpr UCHAR kInvokeOnError = 0x80;

// The one cancel lock: a cancel routine runs under it, so clearing the routine under it waits for a
// routine already running. Never destroyed, so threads ending during process exit still find it.
std::mutex& cancelLock() {
  static std::mutex& lock = *new std::mutex;
  return lock;
}

void setCancelFlag(PIRP irp, BOOLEAN value) {
  __atomic_store_n(&irp->Cancel, value, __ATOMIC_SEQ_CST);
}

PDRIVER_CANCEL exchangeCancelRoutine(PIRP irp, PDRIVER_CANCEL routine) {
  std::lock_guard lock(cancelLock());
  PDRIVER_CANCEL previous = irp->CancelRoutine;
  irp->CancelRoutine = routine;
  return previous;
}

void resetForCall(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  irp->MdlAddress = nullptr;
  irp->PendingReturned = 0;
  setCancelFlag(irp, 0);
  irp->CancelRoutine = nullptr;
  std::memset(&irp->Tail, 0, sizeof(irp->Tail));
  irp->Completed = 0;
  irp->CompletionControl = 0;
  irp->CompletionRoutine = nullptr;
  irp->CompletionContext = nullptr;
}

}  // namespace

PIRP IoAllocateIrp(char stackSize, BOOLEAN) {
  if (stackSize < 1) kernel::bugCheck("IoAllocateIrp with no stack location");
  auto* irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, sizeof(IRP), kIrpTag));
  if (irp == nullptr) return nullptr;
  std::memset(static_cast<void*>(irp), 0, sizeof(IRP));
  irp->StackCount = stackSize;
  resetForCall(irp, STATUS_SUCCESS);
  return irp;
}

void IoFreeIrp(PIRP irp) {
  if (exchangeCancelRoutine(irp, nullptr) != nullptr) kernel::bugCheck("IoFreeIrp on a packet still queued");
  ExFreePoolWithTag(irp, kIrpTag);
}

void IoReuseIrp(PIRP irp, NTSTATUS status) {
  if (exchangeCancelRoutine(irp, nullptr) != nullptr) kernel::bugCheck("IoReuseIrp on a packet still queued");
  resetForCall(irp, status);
}

void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN invokeOnSuccess,
                            BOOLEAN invokeOnError, BOOLEAN invokeOnCancel) {
  irp->CompletionRoutine = routine;
  irp->CompletionContext = context;
  irp->CompletionControl =
      static_cast<UCHAR>((invokeOnSuccess ? kInvokeOnSuccess : 0) | (invokeOnError ? kInvokeOnError : 0) |
                         (invokeOnCancel ? kInvokeOnCancel : 0));
}

PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine) {
  return exchangeCancelRoutine(irp, routine);
}

BOOLEAN IoCancelIrp(PIRP irp) {
  std::lock_guard lock(cancelLock());
  setCancelFlag(irp, 1);
  PDRIVER_CANCEL routine = irp->CancelRoutine;
  irp->CancelRoutine = nullptr;
  if (routine == nullptr) return 0;
  routine(nullptr, irp);
  return 1;
}

BOOLEAN IoIsCancelled(const IRP* irp) {
  return __atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST);
}

void IoMarkIrpPending(PIRP irp) {
  irp->PendingReturned = 1;
}

void IoCompleteRequest(PIRP irp, char) {
  if (exchangeCancelRoutine(irp, nullptr) != nullptr)
    kernel::bugCheck("IoCompleteRequest on a packet with a cancel routine set");
  if (irp->Completed) kernel::bugCheck("IoCompleteRequest on a packet completed already");
  irp->Completed = 1;
  const NTSTATUS status = irp->IoStatus.Status;
  const UCHAR control = irp->CompletionControl;
  const bool invoke = (NT_SUCCESS(status) && (control & kInvokeOnSuccess) != 0) ||
                      (!NT_SUCCESS(status) && (control & kInvokeOnError) != 0) ||
                      (IoIsCancelled(irp) && (control & kInvokeOnCancel) != 0);
  if (!invoke || irp->CompletionRoutine == nullptr) {
    kernel::bugCheck("IoCompleteRequest: no completion routine takes the packet back");
  }
  // The packet belongs to its owner again once the routine has run: touch nothing after it.
  if (irp->CompletionRoutine(nullptr, irp, irp->CompletionContext) != STATUS_MORE_PROCESSING_REQUIRED) {
    kernel::bugCheck("IoCompleteRequest: completion routine let the packet go further up");
  }
}
