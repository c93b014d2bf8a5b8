#pragma once
// The virtual host controller: the UCX controller with its root hub of four ports (1 and 2 USB 3.0,
// 3 and 4 USB 2.0). A virtual hub is connected on every root port at the first status-change request;
// root-port changes are reported through the one held root-hub interrupt request.
#include "platform/kernel/guid.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/ucx_controller.h"
#include "platform/kernel/ucx_root_hub.h"
#include "platform/kernel/ucx_usb_device.h"
#include "platform/kernel/wdf_device.h"

// Creates the controller, registers the host-controller and control interfaces, creates the root hub.
// Starts from empty root ports, hub ports and address table. PASSIVE_LEVEL, at device add.
NTSTATUS ucxHostControllerCreate(WDFDEVICE device);
// At unload: refuses further root-hub interrupt requests and cancels the held one.
void ucxHostControllerExit();

// Controller callbacks.
NTSTATUS EvtControllerUsbDeviceAdd(UCXCONTROLLER controller, PUCXUSBDEVICE_INFO usbDeviceInfo,
                                   PUCXUSBDEVICE_INIT usbDeviceInit);
NTSTATUS EvtControllerQueryUsbCapability(UCXCONTROLLER controller, const GUID* capabilityType,
                                         ULONG outputBufferLength, PVOID outputBuffer, ULONG* resultLength);
void EvtControllerReset(UCXCONTROLLER controller);
NTSTATUS EvtControllerGetCurrentFrameNumber(UCXCONTROLLER controller, ULONG* frameNumber);

// Root-hub callbacks.
void EvtRootHubGetInfo(UCXROOTHUB rootHub, WDFREQUEST request);
void EvtRootHubGet20PortInfo(UCXROOTHUB rootHub, WDFREQUEST request);
void EvtRootHubGet30PortInfo(UCXROOTHUB rootHub, WDFREQUEST request);
void EvtRootHubInterrupt(UCXROOTHUB rootHub, WDFREQUEST request);
// Every hub and port request of the root hub, decided by its setup packet.
void EvtRootHubProcessControlUrb(UCXROOTHUB rootHub, WDFREQUEST request);
void CancelRoothubIntr(WDFREQUEST request);

// Connects a device of `speed` (3 USB 3.0, 2 high, 1 full, 0 low) on the first free root port of its
// kind; its port number, or 0 when none is free.
ULONG connectVirtualHubOnRootPort(ULONG speed);
void setRoothubChangeBit(ULONG port);
bool isRoothubChangePending();
// Completes the held root-hub interrupt request with the change bitmap, when one is held.
void completeRoothubInterrupt();
