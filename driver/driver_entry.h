#pragma once
// Loading the driver, adding its one device and unloading it.
//
// DriverEntry keeps the service's registry path and chooses the brand profile from the service name (its
// last element). Device add creates the device with a fixed device interface and the default queue, then
// the virtual host controller (controller_seam.h), then starts MasterBus. The driver object's cleanup
// callback ends the controller, stops MasterBus and frees the saved path.
#include "platform/kernel/guid.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/unicode_string.h"
#include "platform/kernel/wdf_device.h"
#include "platform/kernel/wdf_driver.h"
#include "platform/kernel/wdf_queue.h"

// {226AAC5D-C7CF-496F-953B-F0B6D444269E}: registered on the device at device add; nothing opens it.
inline constexpr GUID kControllerDeviceInterfaceGuid = {
    0x226AAC5D, 0xC7CF, 0x496F, {0x95, 0x3B, 0xF0, 0xB6, 0xD4, 0x44, 0x26, 0x9E}};

// The context of the driver's device.
struct ControllerDeviceContext {
  WDFQUEUE defaultQueue = nullptr;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(ControllerDeviceContext, controllerDeviceContext)

// The saved registry path (terminated) and the service name, a view of its last element; both empty
// before DriverEntry and after cleanup.
extern UNICODE_STRING gMasterBusRegistryPath;
extern UNICODE_STRING gMasterBusServiceName;

// The entry point the host calls with "\Registry\Machine\SYSTEM\CurrentControlSet\Services\<name>".
// STATUS_INSUFFICIENT_RESOURCES when the path cannot be saved; the status of WdfDriverCreate when that
// fails (nothing is kept then). PASSIVE_LEVEL.
NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath);

// The framework's device-add callback; its result is the device creation's.
NTSTATUS EvtDriverDeviceAdd(WDFDRIVER driver, PWDFDEVICE_INIT deviceInit);

// The device, its fixed device interface and its default queue.
NTSTATUS createControllerDevice(PWDFDEVICE_INIT deviceInit, WDFDEVICE* device);

// The default queue, parallel dispatch: reads, device controls, anything else, and stop notices.
NTSTATUS queueInitialize(WDFDEVICE device);

// The driver object's cleanup callback.
void DriverCleanup(WDFOBJECT driver);

// Requests without a callback of their own: logged and completed with success.
void KMDFDriver1EvtIoDefault(WDFQUEUE queue, WDFREQUEST request);
// A request the driver holds while its queue stops: logged only (its owner completes it).
void EvtIoStop(WDFQUEUE queue, WDFREQUEST request, ULONG actionFlags);
