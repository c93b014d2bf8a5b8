#include "driver/usb_device_callbacks.h"

#include <array>
#include <cstring>
#include <mutex>

#include "driver/debug_log.h"
#include "driver/device_table.h"
#include "driver/tcp_bus.h"
#include "driver/transfer_completion.h"
#include "driver/usb_device.h"
#include "driver/virtual_hub.h"
#include "platform/kernel/ucx_static_streams.h"
#include "platform/kernel/urb.h"
#include "platform/kernel/wdf_device.h"

namespace {

// Addresses 1 to 127. An address belongs to the USB device object that was given it and comes back
// to the table when that object goes, so devices coming and going never use the table up.
std::mutex gAddressLock;
std::array<bool, 128> gAddressTaken{};

// Under gAddressLock: the lowest free address, taken; 0 when none is left.
ULONG takeFreeAddressLocked() {
  for (ULONG address = 1; address < gAddressTaken.size(); ++address) {
    if (!gAddressTaken[address]) {
      gAddressTaken[address] = true;
      return address;
    }
  }
  printd("getDeviceAddress error! no more address");
  return 0;
}

// The remote device shown on the hub port of `portPath`, with references on it and its bus; null for
// a virtual hub itself or when no shown device is there.
USBDevice* remoteDeviceOf(const ULONG* portPath, TcpBus** bus, UCHAR* devNO) {
  const ULONG hubPortNumber = portPath[1];
  if (hubPortNumber < 1 || hubPortNumber > 15) return nullptr;
  return getDeviceByRootHubPortNumberIncRef(portPath[0], hubPortNumber, bus, devNO);
}

void releaseRemote(USBDevice* device, TcpBus* bus, const char* caller) {
  device->decRef(caller, __LINE__);
  bus->decRef(caller, __LINE__);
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
  auto* reset = kernel::usb::recordOf<USBDEVICE_RESET>(request);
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
// The address of the device object: the one it already holds (addressed again after a reset); else
// the remote device's first address when it is free; else the lowest free one. 0 when none is left.
ULONG addressFor(UCXUSBDEVICE usbDevice) {
  UsbDeviceContext* context = usbDeviceContext(usbDevice);
  if (context == nullptr) return 0;
  TcpBus* bus = nullptr;
  UCHAR devNO = 0;
  USBDevice* remote = remoteDeviceOf(context->portPath, &bus, &devNO);
  ULONG address = 0;
  {
    const std::lock_guard lock(gAddressLock);
    if (context->address != 0) {
      address = context->address;
    } else {
      if (remote != nullptr && remote->usbAddress != 0 && !gAddressTaken[remote->usbAddress]) {
        address = remote->usbAddress;
        gAddressTaken[address] = true;
      } else {
        address = takeFreeAddressLocked();
      }
      context->address = address;
    }
    if (remote != nullptr && address != 0 && remote->usbAddress == 0) remote->usbAddress = address;
  }
  if (remote != nullptr) releaseRemote(remote, bus, "EvtUcxUsbDeviceAddress");
  return address;
}

void EvtUcxUsbDeviceAddress(UCXCONTROLLER, WDFREQUEST request) {
  auto* address = kernel::usb::recordOf<USBDEVICE_ADDRESS>(request);
  if (address == nullptr) {
    WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
    return;
  }
  const ULONG value = addressFor(address->Header.UsbDevice);
  printd("%s address:%d ", "EvtUcxUsbDeviceAddress", static_cast<int>(value));
  if (value == 0) {
    // Address 0 is the default address: a device left on it would answer for every new device.
    WdfRequestComplete(request, STATUS_INSUFFICIENT_RESOURCES);
    return;
  }
  address->Address = value;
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
  for (ULONG i = 0; i < kMaxStaticStreams; ++i) {
    if (context->streamQueues[i] == nullptr) continue;
    printd("    WdfIoQueuePurge on streamID:%d", static_cast<int>(i + 1));
    WdfIoQueuePurge(context->streamQueues[i], nullptr, nullptr);
  }
  WdfIoQueuePurge(context->queue, purgeDone, endpoint);
}
void UcxEvtEndpointStart(UCXCONTROLLER, UCXENDPOINT endpoint) {
  EndpointContext* context = endpointContext(endpoint);
  printd("%s epID:%02X", "UcxEvtEndpointStart", context->epID);
  WdfIoQueueStart(context->queue);
}
void UcxEvtEndpointAbort(UCXCONTROLLER, UCXENDPOINT endpoint) {
  EndpointContext* context = endpointContext(endpoint);
  const QueueContext* queue = queueContext(context->queue);
  TcpBus* bus = nullptr;
  UCHAR devNO = 0;
  USBDevice* device = remoteDeviceOf(queue->portPath, &bus, &devNO);
  if (device != nullptr) {
    printd("%s call epID:%02X cleanupqueue()", "UcxEvtEndpointAbort", context->epID);
    bus->abortEndpoint(*device, context->epID);
    WdfIoQueueStopAndPurge(context->queue, abortDone, endpoint);
    releaseRemote(device, bus, "UcxEvtEndpointAbort");
    return;
  }
  printd("UcxEvtEndpointAbort: device not exist!");
  WdfIoQueueStopAndPurge(context->queue, abortDone, endpoint);
}
void UcxEvtEndpointOkToCancelTransfers(UCXENDPOINT endpoint) {
  printd("%s epID:%02X", "UcxEvtEndpointOkToCancelTransfers", endpointContext(endpoint)->epID);
}
void UcxEvtDefaultEndpointUpdate(UCXCONTROLLER, WDFREQUEST request) {
  auto* update = kernel::usb::recordOf<DEFAULT_ENDPOINT_UPDATE>(request);
  printd("%s maxPacketsize:%d", "UcxEvtDefaultEndpointUpdate",
         update == nullptr ? 0 : static_cast<int>(update->MaxPacketSize));
  // The endpoint is read before the request goes: the record belongs to the request.
  const UCXENDPOINT endpoint = update == nullptr ? nullptr : update->DefaultEndpoint;
  WdfRequestComplete(request, STATUS_SUCCESS);
  if (endpoint == nullptr) return;
  const EndpointContext* context = endpointContext(endpoint);
  if (context == nullptr || context->queue == nullptr) return;
  ULONG queueRequests = 0;
  ULONG driverRequests = 0;
  const WDF_IO_QUEUE_STATE state = WdfIoQueueGetState(context->queue, &queueRequests, &driverRequests);
  printd("    reqs:%d %d queueState:%08X", static_cast<int>(queueRequests), static_cast<int>(driverRequests),
         static_cast<ULONG>(state));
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

// A queue of the controller's device with the URB entry and a queue context for {epID, portPath, stream}.
NTSTATUS createEndpointQueue(WDFDEVICE device, UCHAR epID, const ULONG* portPath, ULONG streamId,
                             WDFQUEUE* queue) {
  WDF_IO_QUEUE_CONFIG config;
  WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchParallel);
  config.EvtIoInternalDeviceControl = UcxEvtIoInternalDeviceControl;
  config.EvtIoDeviceControl = UcxEvtIoDeviceControl;
  config.EvtIoDefault = UcxEvtUsbIoDefault;
  WDF_OBJECT_ATTRIBUTES queueAttributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&queueAttributes, QueueContext);
  *queue = nullptr;
  const NTSTATUS status = WdfIoQueueCreate(device, &config, &queueAttributes, queue);
  if (!NT_SUCCESS(status)) return status;
  QueueContext* context = queueContext(*queue);
  context->epID = epID;
  std::memcpy(context->portPath, portPath, sizeof(context->portPath));
  context->streamId = streamId;
  return STATUS_SUCCESS;
}

// Endpoint queues belong to the controller's framework device.
WDFDEVICE controllerDeviceOf(UCXUSBDEVICE usbDevice, const char* what) {
  return kernel::ucx::UsbDevice::from(usbDevice, what)->controller()->device()->deviceHandle();
}

// Creates the endpoint with its queue and hands the queue to the platform.
NTSTATUS createEndpointWithQueue(UCXUSBDEVICE usbDevice, PUCXENDPOINT_INIT init, UCHAR epID, bool isDefault) {
  const char* name = isDefault ? "EvtUcxUsbDeviceDefaultEndpointAdd" : "EvtUcxUsbDeviceEndpointAdd";
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, EndpointContext);
  UCXENDPOINT endpoint = nullptr;
  NTSTATUS status = UcxEndpointCreate(usbDevice, &init, &attributes, &endpoint);
  if (!NT_SUCCESS(status)) {
    printd("%s UcxEndpointCreate failed:%08X", name, static_cast<ULONG>(status));
    return status;
  }
  EndpointContext* context = endpointContext(endpoint);
  std::memcpy(context->portPath, usbDeviceContext(usbDevice)->portPath, sizeof(context->portPath));

  WDFQUEUE queue = nullptr;
  status = createEndpointQueue(controllerDeviceOf(usbDevice, name), epID, context->portPath, 0, &queue);
  if (!NT_SUCCESS(status)) {
    if (isDefault) {
      printd("%s WdfIoQueueCreate failed", name);
    } else {
      printd("WdfIoQueueCreate Failed %d", static_cast<int>(status));
    }
    return status;
  }
  if (isDefault) {
    printd("Add default ucxEndpoint:%p wdfQueue:%p", static_cast<void*>(endpoint), static_cast<void*>(queue));
  } else {
    printd("%s epID:%02X endpoint:%p queue:%p", name, epID, static_cast<void*>(endpoint),
           static_cast<void*>(queue));
  }
  context->epID = epID;
  context->queue = queue;
  UcxEndpointSetWdfIoQueue(endpoint, queue);
  return STATUS_SUCCESS;
}

NTSTATUS EvtUcxEndpointStaticStreamAdd(UCXENDPOINT endpoint, ULONG numberOfStreams,
                                       PUCXSSTREAMS_INIT staticStreamsInit) {
  EndpointContext* context = endpointContext(endpoint);
  // The endpoint keeps a queue for at most this many streams.
  if (numberOfStreams == 0 || numberOfStreams > kMaxStaticStreams) {
    printd("EvtUcxEndpointStaticStreamAdd: NumberOfStreams:%u refused", numberOfStreams);
    return STATUS_INVALID_PARAMETER;
  }
  UCXSSTREAMS streams = nullptr;
  NTSTATUS status = UcxStaticStreamsCreate(endpoint, &staticStreamsInit, WDF_NO_OBJECT_ATTRIBUTES, &streams);
  if (!NT_SUCCESS(status)) {
    printd("UcxStaticStreamsCreate failed:%08X", static_cast<ULONG>(status));
    return status;
  }
  const WDFDEVICE device = kernel::ucx::Endpoint::from(endpoint, "EvtUcxEndpointStaticStreamAdd")
                               ->usbDevice()
                               ->controller()
                               ->device()
                               ->deviceHandle();
  for (ULONG streamId = 1; streamId <= numberOfStreams; ++streamId) {
    WDFQUEUE queue = nullptr;
    status = createEndpointQueue(device, context->epID, context->portPath, streamId, &queue);
    if (!NT_SUCCESS(status)) {
      printd("EvtUcxEndpointStaticStreamAdd: WdfIoQueueCreate Failed %d", static_cast<int>(status));
      return status;
    }
    context->streamQueues[streamId - 1] = queue;
    STREAM_INFO info;
    STREAM_INFO_INIT(&info, queue, streamId);
    UcxStaticStreamsSetStreamInfo(streams, &info);
  }
  return STATUS_SUCCESS;
}

// Opening and closing streams goes to the server; without the device the request fails as device gone.
void passStreamRequest(UCXENDPOINT endpoint, WDFREQUEST request, const char* name) {
  const EndpointContext* context = endpointContext(endpoint);
  TcpBus* bus = nullptr;
  UCHAR devNO = 0;
  USBDevice* device = remoteDeviceOf(context->portPath, &bus, &devNO);
  if (device == nullptr) {
    printd("%s: device not exist!", name);
    URB* urb = kernel::usb::urbOfRequest(request);
    if (urb != nullptr) urb->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
    WdfRequestCompleteWithInformation(request, STATUS_DEVICE_NOT_CONNECTED, 0);
    return;
  }
  bus->startIO(devNO, context->epID, request);
  releaseRemote(device, bus, name);
}

void EvtUcxEndpointStaticStreamsEnable(UCXENDPOINT endpoint, UCXSSTREAMS, WDFREQUEST request) {
  passStreamRequest(endpoint, request, "EvtUcxEndpointStaticStreamsEnable");
}
void EvtUcxEndpointStaticStreamsDisable(UCXENDPOINT endpoint, UCXSSTREAMS, WDFREQUEST request) {
  printd("EvtUcxEndpointStaticStreamsDisable epID:%02X", endpointContext(endpoint)->epID);
  passStreamRequest(endpoint, request, "EvtUcxEndpointStaticStreamsDisable");
}

NTSTATUS EvtUcxUsbDeviceDefaultEndpointAdd(UCXCONTROLLER, UCXUSBDEVICE usbDevice, ULONG,
                                           PUCXENDPOINT_INIT endpointInit) {
  printd("%s", "EvtUcxUsbDeviceDefaultEndpointAdd");
  UCX_DEFAULT_ENDPOINT_EVENT_CALLBACKS callbacks;
  UCX_DEFAULT_ENDPOINT_EVENT_CALLBACKS_INIT(&callbacks, UcxEvtEndpointPurge, UcxEvtEndpointStart,
                                            UcxEvtEndpointAbort, UcxEvtEndpointOkToCancelTransfers,
                                            UcxEvtDefaultEndpointUpdate);
  UcxDefaultEndpointInitSetEventCallbacks(endpointInit, &callbacks);
  return createEndpointWithQueue(usbDevice, endpointInit, 0, true);
}

NTSTATUS EvtUcxUsbDeviceEndpointAdd(UCXCONTROLLER, UCXUSBDEVICE usbDevice,
                                    USB_ENDPOINT_DESCRIPTOR* descriptor, ULONG,
                                    USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR*,
                                    PUCXENDPOINT_INIT endpointInit) {
  const UCHAR epID = static_cast<UCHAR>(descriptor->bEndpointAddress & 0x8F);
  UCX_ENDPOINT_EVENT_CALLBACKS callbacks;
  UCX_ENDPOINT_EVENT_CALLBACKS_INIT(&callbacks, UcxEvtEndpointPurge, UcxEvtEndpointStart, UcxEvtEndpointAbort,
                                    EvtUcxEndpointReset, UcxEvtEndpointOkToCancelTransfers,
                                    EvtUcxEndpointStaticStreamAdd, EvtUcxEndpointStaticStreamsEnable,
                                    EvtUcxEndpointStaticStreamsDisable);
  UcxEndpointInitSetEventCallbacks(endpointInit, &callbacks);
  return createEndpointWithQueue(usbDevice, endpointInit, epID, false);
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

void usbDeviceContextCleanup(WDFOBJECT usbDevice) {
  UsbDeviceContext* context = usbDeviceContext(usbDevice);
  if (context == nullptr || context->address == 0) return;
  const std::lock_guard lock(gAddressLock);
  gAddressTaken[context->address] = false;
  context->address = 0;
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
  const QueueContext* context = queueContext(queue);
  TcpBus* bus = nullptr;
  UCHAR devNO = 0;
  USBDevice* device = context == nullptr ? nullptr : remoteDeviceOf(context->portPath, &bus, &devNO);
  if (device == nullptr) {
    printd("processIDCSubmitURB: device not exist!");
    urb->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
    return STATUS_DEVICE_NOT_CONNECTED;
  }
  UCHAR endpointKey = 0;
  switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_CONTROL_TRANSFER:
    case URB_FUNCTION_CONTROL_TRANSFER_EX:
      endpointKey = static_cast<UCHAR>(urb->UrbControlTransfer.SetupPacket[0] & 0x80);
      break;
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
    case URB_FUNCTION_ISOCH_TRANSFER:
      endpointKey = context->epID;
      break;
    default:
      printd("    !!not handled!!");
      releaseRemote(device, bus, "processIDCSubmitURB");
      return STATUS_UNSUCCESSFUL;
  }
  bus->startIO(devNO, endpointKey, request, static_cast<UCHAR>(context->streamId));
  releaseRemote(device, bus, "processIDCSubmitURB");
  return STATUS_PENDING;
}
