#pragma once
// The USB devices and endpoints the OS stack makes on the controller (the virtual hubs and the remote
// devices behind them): their contexts, the device and endpoint callbacks, one queue per endpoint, and
// the URB entry that offers every URB to the virtual hubs first and sends the rest to the bus of the
// remote device shown on the queue's hub port.
#include "platform/kernel/nt_types.h"
#include "platform/kernel/ucx_endpoint.h"
#include "platform/kernel/ucx_usb_device.h"
#include "platform/kernel/wdf_object.h"
#include "platform/kernel/wdf_queue.h"

// Root port, then the port on the virtual hub (0 for a hub itself), then zeros.
struct UsbDeviceContext {
  ULONG portPath[USB_DEVICE_PORT_PATH_MAX_DEPTH];
  ULONG address;  // the USB address this object holds; 0 while it has none
};

inline constexpr ULONG kMaxStaticStreams = 8;

struct EndpointContext {
  UCHAR epID;  // address AND 0x8F; 0 for the default endpoint
  WDFQUEUE queue;
  ULONG portPath[USB_DEVICE_PORT_PATH_MAX_DEPTH];
  WDFQUEUE streamQueues[kMaxStaticStreams];  // stream i at index i - 1; null when not made
};

struct QueueContext {
  UCHAR epID;
  ULONG portPath[USB_DEVICE_PORT_PATH_MAX_DEPTH];
  ULONG streamId;  // 0 for the endpoint's own queue
};

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(UsbDeviceContext, usbDeviceContext)
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(EndpointContext, endpointContext)
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(QueueContext, queueContext)

// The nine callbacks EvtControllerUsbDeviceAdd registers.
UCX_USBDEVICE_EVENT_CALLBACKS usbDeviceEventCallbacks();
// The cleanup callback of a USB device object: gives its USB address back.
void usbDeviceContextCleanup(WDFOBJECT usbDevice);
// Empties the address table (a new controller).
void resetUsbAddresses();

// The URB entry of every endpoint queue.
void UcxEvtIoInternalDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t outputBufferLength,
                                   size_t inputBufferLength, ULONG ioControlCode);
// STATUS_PENDING when the request was taken over; otherwise the caller completes it with the result.
NTSTATUS processIDCSubmitURB(WDFQUEUE queue, WDFREQUEST request);
