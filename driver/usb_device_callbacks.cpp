#include "driver/usb_device_callbacks.h"

#include <array>
#include <cstring>
#include <mutex>

#include "driver/debug_log.h"
#include "driver/virtual_hub.h"
#include "platform/kernel/urb.h"
#include "platform/kernel/wdf_device.h"

namespace {

// Addresses 1 to 127; one given out is never given back.
std::mutex gAddressLock;
std::array<bool, 128> gAddressTaken{};

ULONG nextFreeAddress() {
  const std::lock_guard lock(gAddressLock);
  for (ULONG address = 1; address < gAddressTaken.size(); ++address) {
    if (!gAddressTaken[address]) {
      gAddressTaken[address] = true;
      return address;
    }
  }
  printd("getDeviceAddress error! no more address");
  return 0;
}

template <typename T>
T* recordOf(WDFREQUEST request) {
  WDF_REQUEST_PARAMETERS parameters;
  WDF_REQUEST_PARAMETERS_INIT(&parameters);
  WdfRequestGetParameters(request, &parameters);
  return static_cast<T*>(parameters.Parameters.Others.Arg1);
}

void EvtUcxUsbDeviceEndpointsConfigure(UCXCONTROLLER, WDFREQUEST request) {
  printd("%s", "EvtUcxUsbDeviceEndpointsConfigure");
  WdfRequestComplete(request, STATUS_SUCCESS);
}
void EvtUcxUsbDeviceEnable(UCXCONTROLLER, WDFREQUEST request) {
  printd("%s", "EvtUcxUsbDeviceEnable");
  WdfRequestComplete(request, STATUS_SUCCESS);
}
void EvtUcxUsbDeviceDisable(UCXCONTROLLER, WDFREQUEST request) {
  printd("%s", "EvtUcxUsbDeviceDisable");
  WdfRequestComplete(request, STATUS_SUCCESS);
}
void EvtUcxUsbDeviceReset(UCXCONTROLLER, WDFREQUEST request) {
  auto* reset = recordOf<USBDEVICE_RESET>(request);
  printd("%s EndpointsToDisableCount:%d", "EvtUcxUsbDeviceReset",
         reset == nullptr ? 0 : static_cast<int>(reset->EndpointsToDisableCount));
  WdfRequestComplete(request, STATUS_SUCCESS);
}
void EvtUcxUsbDeviceUpdate(UCXCONTROLLER, WDFREQUEST request) {
  printd("%s", "EvtUcxUsbDeviceUpdate");
  WdfRequestComplete(request, STATUS_SUCCESS);
}
void EvtUcxUsbDeviceHubInfo(UCXCONTROLLER, WDFREQUEST request) {
  printd("%s", "EvtUcxUsbDeviceHubInfo");
  WdfRequestComplete(request, STATUS_SUCCESS);
}
void EvtUcxUsbDeviceAddress(UCXCONTROLLER, WDFREQUEST request) {
  auto* address = recordOf<USBDEVICE_ADDRESS>(request);
  const ULONG value = nextFreeAddress();
  printd("%s address:%d ", "EvtUcxUsbDeviceAddress", static_cast<int>(value));
  if (address != nullptr) address->Address = value;
  WdfRequestComplete(request, STATUS_SUCCESS);
}

void purgeDone(WDFQUEUE, WDFCONTEXT endpoint) {
  UcxEndpointPurgeComplete(static_cast<UCXENDPOINT>(endpoint));
}
void abortDone(WDFQUEUE, WDFCONTEXT endpoint) {
  UcxEndpointAbortComplete(static_cast<UCXENDPOINT>(endpoint));
}

void UcxEvtEndpointPurge(UCXCONTROLLER, UCXENDPOINT endpoint) {
  EndpointContext* context = endpointContext(endpoint);
  printd("%s epID:%02X UcxEndpoint:%p ", "UcxEvtEndpointPurge", context->epID, static_cast<void*>(endpoint));
  WdfIoQueuePurge(context->queue, purgeDone, endpoint);
}
void UcxEvtEndpointStart(UCXCONTROLLER, UCXENDPOINT endpoint) {
  EndpointContext* context = endpointContext(endpoint);
  printd("%s epID:%02X", "UcxEvtEndpointStart", context->epID);
  WdfIoQueueStart(context->queue);
}
void UcxEvtEndpointAbort(UCXCONTROLLER, UCXENDPOINT endpoint) {
  EndpointContext* context = endpointContext(endpoint);
  printd("UcxEvtEndpointAbort: device not exist!");
  WdfIoQueueStopAndPurge(context->queue, abortDone, endpoint);
}
void UcxEvtEndpointOkToCancelTransfers(UCXENDPOINT endpoint) {
  printd("%s epID:%02X", "UcxEvtEndpointOkToCancelTransfers", endpointContext(endpoint)->epID);
}
void UcxEvtDefaultEndpointUpdate(UCXCONTROLLER, WDFREQUEST request) {
  auto* update = recordOf<DEFAULT_ENDPOINT_UPDATE>(request);
  printd("%s maxPacketsize:%d", "UcxEvtDefaultEndpointUpdate",
         update == nullptr ? 0 : static_cast<int>(update->MaxPacketSize));
  WdfRequestComplete(request, STATUS_SUCCESS);
}
void EvtUcxEndpointReset(UCXCONTROLLER, UCXENDPOINT, WDFREQUEST request) {
  printd("%s ", "EvtUcxEndpointReset");
  WdfRequestComplete(request, STATUS_SUCCESS);
}

void UcxEvtIoDeviceControl(WDFQUEUE, WDFREQUEST request, size_t outputBufferLength, size_t inputBufferLength,
                           ULONG ioControlCode) {
  printd("%s IoControlCode:%08X InLen:%d OutLen:%d", "UcxEvtIoDeviceControl", ioControlCode,
         static_cast<int>(inputBufferLength), static_cast<int>(outputBufferLength));
  WdfRequestComplete(request, STATUS_SUCCESS);
}
void UcxEvtUsbIoDefault(WDFQUEUE, WDFREQUEST request) {
  WDF_REQUEST_PARAMETERS parameters;
  WDF_REQUEST_PARAMETERS_INIT(&parameters);
  WdfRequestGetParameters(request, &parameters);
  printd("%s type:%d", "UcxEvtUsbIoDefault", static_cast<int>(parameters.Type));
  WdfRequestComplete(request, STATUS_SUCCESS);
}

// Creates the endpoint with its queue and hands the queue to the platform.
NTSTATUS createEndpointWithQueue(UCXUSBDEVICE usbDevice, PUCXENDPOINT_INIT init, UCHAR epID,
                                 const char* name) {
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, EndpointContext);
  UCXENDPOINT endpoint = nullptr;
  NTSTATUS status = UcxEndpointCreate(usbDevice, &init, &attributes, &endpoint);
  if (!NT_SUCCESS(status)) {
    printd("%s UcxEndpointCreate failed:%08X", name, static_cast<ULONG>(status));
    return status;
  }
  EndpointContext* context = endpointContext(endpoint);
  context->epID = epID;
  std::memcpy(context->portPath, usbDeviceContext(usbDevice)->portPath, sizeof(context->portPath));

  WDF_IO_QUEUE_CONFIG config;
  WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchParallel);
  config.EvtIoInternalDeviceControl = UcxEvtIoInternalDeviceControl;
  config.EvtIoDeviceControl = UcxEvtIoDeviceControl;
  config.EvtIoDefault = UcxEvtUsbIoDefault;
  WDF_OBJECT_ATTRIBUTES queueAttributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&queueAttributes, QueueContext);
  WDFQUEUE queue = nullptr;
  // Endpoint queues belong to the controller's framework device.
  WDFDEVICE device = kernel::ucx::UsbDevice::from(usbDevice, name)->controller()->device()->deviceHandle();
  status = WdfIoQueueCreate(device, &config, &queueAttributes, &queue);
  if (!NT_SUCCESS(status)) {
    printd("%s WdfIoQueueCreate failed", name);
    return status;
  }
  QueueContext* queueContextOf = queueContext(queue);
  queueContextOf->epID = epID;
  std::memcpy(queueContextOf->portPath, context->portPath, sizeof(queueContextOf->portPath));
  queueContextOf->streamId = 0;
  context->queue = queue;
  UcxEndpointSetWdfIoQueue(endpoint, queue);
  return STATUS_SUCCESS;
}

NTSTATUS EvtUcxUsbDeviceDefaultEndpointAdd(UCXCONTROLLER, UCXUSBDEVICE usbDevice, ULONG,
                                           PUCXENDPOINT_INIT endpointInit) {
  printd("%s", "EvtUcxUsbDeviceDefaultEndpointAdd");
  UCX_DEFAULT_ENDPOINT_EVENT_CALLBACKS callbacks;
  UCX_DEFAULT_ENDPOINT_EVENT_CALLBACKS_INIT(&callbacks, UcxEvtEndpointPurge, UcxEvtEndpointStart,
                                            UcxEvtEndpointAbort, UcxEvtEndpointOkToCancelTransfers,
                                            UcxEvtDefaultEndpointUpdate);
  UcxDefaultEndpointInitSetEventCallbacks(endpointInit, &callbacks);
  return createEndpointWithQueue(usbDevice, endpointInit, 0, "EvtUcxUsbDeviceDefaultEndpointAdd");
}

NTSTATUS EvtUcxUsbDeviceEndpointAdd(UCXCONTROLLER, UCXUSBDEVICE usbDevice,
                                    USB_ENDPOINT_DESCRIPTOR* descriptor, ULONG,
                                    USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR*,
                                    PUCXENDPOINT_INIT endpointInit) {
  const UCHAR epID = static_cast<UCHAR>(descriptor->bEndpointAddress & 0x8F);
  UCX_ENDPOINT_EVENT_CALLBACKS callbacks;
  UCX_ENDPOINT_EVENT_CALLBACKS_INIT(&callbacks, UcxEvtEndpointPurge, UcxEvtEndpointStart, UcxEvtEndpointAbort,
                                    EvtUcxEndpointReset, UcxEvtEndpointOkToCancelTransfers, nullptr, nullptr,
                                    nullptr);
  UcxEndpointInitSetEventCallbacks(endpointInit, &callbacks);
  printd("%s epID:%02X", "EvtUcxUsbDeviceEndpointAdd", epID);
  return createEndpointWithQueue(usbDevice, endpointInit, epID, "EvtUcxUsbDeviceEndpointAdd");
}

}  // namespace

UCX_USBDEVICE_EVENT_CALLBACKS usbDeviceEventCallbacks() {
  UCX_USBDEVICE_EVENT_CALLBACKS callbacks;
  UCX_USBDEVICE_EVENT_CALLBACKS_INIT(&callbacks, EvtUcxUsbDeviceEndpointsConfigure, EvtUcxUsbDeviceEnable,
                                     EvtUcxUsbDeviceDisable, EvtUcxUsbDeviceReset, EvtUcxUsbDeviceAddress,
                                     EvtUcxUsbDeviceUpdate, EvtUcxUsbDeviceHubInfo,
                                     EvtUcxUsbDeviceDefaultEndpointAdd, EvtUcxUsbDeviceEndpointAdd);
  return callbacks;
}

void resetUsbAddresses() {
  const std::lock_guard lock(gAddressLock);
  gAddressTaken.fill(false);
}

void UcxEvtIoInternalDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t outputBufferLength,
                                   size_t inputBufferLength, ULONG ioControlCode) {
  if (ioControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB) {
    printd("%s IoControlCode:%08X InLen:%d OutLen:%d not handled", "UcxEvtIoInternalDeviceControl",
           ioControlCode, static_cast<int>(inputBufferLength), static_cast<int>(outputBufferLength));
    WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
    return;
  }
  const NTSTATUS status = processIDCSubmitURB(queue, request);
  if (status != STATUS_PENDING) WdfRequestComplete(request, status);
}

NTSTATUS processIDCSubmitURB(WDFQUEUE queue, WDFREQUEST request) {
  URB* urb = kernel::usb::urbOfRequest(request);
  if (urb == nullptr) {
    printd("    processIDCSubmitURB: urb is NULL!");
    return STATUS_NOT_IMPLEMENTED;
  }
  NTSTATUS status = STATUS_SUCCESS;
  if (vhub30_processIDCSubmitURB(queue, request, &status)) return status;
  if (vhub20_processIDCSubmitURB(queue, request, &status)) return status;
  // Remote devices behind the hub ports are not routed from here yet.
  printd("processIDCSubmitURB: device not exist!");
  urb->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
  return STATUS_DEVICE_NOT_CONNECTED;
}
