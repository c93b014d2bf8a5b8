#pragma once
/*
 * I/O request packets as a driver allocates them for calls into a lower layer (the WSK provider).
 *
 * Promises:
 * - IoAllocateIrp takes the packet from the pool (tag "Irp "), so pool failure injection makes it return
 *   null; IoFreeIrp gives it back. IoReuseIrp makes a completed packet ready for the next call.
 * - IoSetCompletionRoutine sets the owner's routine; IoCompleteRequest calls it, on the completing thread,
 *   when its invoke flags match (success, error, or the packet was cancelled). There is no I/O manager
 *   above the owner: the routine must take the packet back with STATUS_MORE_PROCESSING_REQUIRED, and a
 *   packet that would go further up is a bug check. After the routine returns, IoCompleteRequest does not
 *   touch the packet again, so the owner may free it as soon as it knows of the completion.
 * - IoMarkIrpPending, called by the layer that will return STATUS_PENDING before the packet can complete
 *   elsewhere, makes PendingReturned TRUE for the completion routine.
 * - Cancellation: IoCancelIrp sets Cancel and, when the layer holding the packet has set a cancel routine,
 *   takes it off and calls it. Cancel routines run under the stand-in's one cancel lock, which
 *   IoSetCancelRoutine also takes: once IoSetCancelRoutine(irp, nullptr) has returned, no cancel routine
 *   of that packet is running. A cancel routine must not complete the packet nor call IoCancelIrp or
 *   IoSetCancelRoutine; it tells whoever holds the packet, which then completes it.
 * - Completing a packet twice, and completing, reusing or freeing one with a cancel routine still set
 *   (a layer still holds it), are bug checks, as is a zero stack size.
 * Does not: have device stacks, IoCallDriver, the cancel spin lock, associated or thread packets, or
 * any stack location beyond the one the completion routine sits in. The caller of IoCancelIrp keeps the
 * packet alive for the length of the call, as on the platform.
 */
#include "platform/kernel/nt_types.h"

struct MDL;
struct IRP;
struct DEVICE_OBJECT;
using PIRP = IRP*;
using PDEVICE_OBJECT = DEVICE_OBJECT*;

struct IO_STATUS_BLOCK {
  NTSTATUS Status;
  ULONG_PTR Information;
};

// Device object is always null here: these packets go to no device.
using IO_COMPLETION_ROUTINE = NTSTATUS(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
using PIO_COMPLETION_ROUTINE = IO_COMPLETION_ROUTINE*;
using DRIVER_CANCEL = void(PDEVICE_OBJECT deviceObject, PIRP irp);
using PDRIVER_CANCEL = DRIVER_CANCEL*;

struct IRP {
  IO_STATUS_BLOCK IoStatus;
  MDL* MdlAddress;
  BOOLEAN PendingReturned;
  BOOLEAN Cancel;  // read it with IoIsCancelled(): another thread may set it at any time
  PDRIVER_CANCEL CancelRoutine;
  union {
    struct {
      PVOID DriverContext[4];  // for the layer that holds the packet
    } Overlay;
  } Tail;
  // The stand-in's own bookkeeping.
  char StackCount;
  BOOLEAN Completed;
  UCHAR CompletionControl;
  PIO_COMPLETION_ROUTINE CompletionRoutine;
  PVOID CompletionContext;
};

PIRP IoAllocateIrp(char stackSize, BOOLEAN chargeQuota);
void IoFreeIrp(PIRP irp);
// Makes a completed packet ready for another call: status as given, no routine, not cancelled.
void IoReuseIrp(PIRP irp, NTSTATUS status);
void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN invokeOnSuccess,
                            BOOLEAN invokeOnError, BOOLEAN invokeOnCancel);
// Returns the previous cancel routine.
PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine);
// TRUE when a cancel routine was called.
BOOLEAN IoCancelIrp(PIRP irp);
void IoMarkIrpPending(PIRP irp);
// The boost is accepted and ignored.
void IoCompleteRequest(PIRP irp, char priorityBoost);

constexpr char IO_NO_INCREMENT = 0;

// Reads Cancel safely while IoCancelIrp may be setting it on another thread.
BOOLEAN IoIsCancelled(const IRP* irp);
