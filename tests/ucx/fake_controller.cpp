/*
 * Plays the driver of a USB host controller so that tests can watch and steer what the UCX layer
 * asks of it. The constructor loads a driver, and deviceAdd creates the device, its queue, the
 * controller and the root hub with their callbacks. Those callbacks are plain functions that find
 * the one live FakeController through current(), log the call as text and usually complete the
 * request at once. Transfers go to onUrb, which answers or holds them. Events, arrivals and held
 * requests share one lock, and tests wait on its condition variable.
 */
#include "tests/ucx/fake_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/kernel/bug_check.h"
#include "platform/kernel/wdf_device.h"
#include "platform/kernel/wdf_queue.h"

namespace ucx_test {

namespace {

// The framework's callbacks carry no pointer to the fake, so they reach it through this. The
// constructor sets it and the destructor clears it, which allows one fake at a time.
FakeController* gCurrent = nullptr;

// Patterns with one placeholder leave b unused, which printf permits. Text beyond 95 characters
// would be cut off.
std::string format(const char* pattern, ULONG a, ULONG b = 0) {
  char text[96];
  std::snprintf(text, sizeof(text), pattern, a, b);
  return text;
}

// The request's first argument is a structure whose type depends on the callback. Nothing checks
// T, so each callback must name the type that belongs to it.
template <typename T>
T* argument(WDFREQUEST request) {
  WDF_REQUEST_PARAMETERS parameters;
  WdfRequestGetParameters(request, &parameters);
  return static_cast<T*>(parameters.Parameters.Others.Arg1);
}

FakeController& fake() {
  return FakeController::current();
}

// Controller callbacks.

void usbCancel(WDFREQUEST request) {
  fake().onUrbCancel(request);
}
void interruptCancel(WDFREQUEST request) {
  fake().onInterruptCancel(request);
}

void onInternalDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t, size_t, ULONG code) {
  fake().onUrb(queue, request, code);
}

// Makes a queue that leads to onUrb and notes in its context which endpoint and stream it serves,
// as the request itself does not tell. The endpoint's own queue has stream 0. Returns null on
// failure.
WDFQUEUE createEndpointQueue(UCHAR epID, ULONG streamId) {
  WDF_IO_QUEUE_CONFIG config;
  // Parallel dispatch lets further transfers arrive while earlier ones are held.
  WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchParallel);
  config.EvtIoInternalDeviceControl = onInternalDeviceControl;
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, QueueContext);
  WDFQUEUE queue = nullptr;
  if (!NT_SUCCESS(WdfIoQueueCreate(fake().device(), &config, &attributes, &queue))) return nullptr;
  queueContext(queue)->epID = epID;
  queueContext(queue)->streamId = streamId;
  return queue;
}

// Runs when the queue has been emptied. The endpoint travels as the context pointer, and UCX
// learns just here that the purge is over.
void purgeDone(WDFQUEUE, WDFCONTEXT endpoint) {
  UcxEndpointPurgeComplete(static_cast<UCXENDPOINT>(endpoint));
}
void abortDone(WDFQUEUE, WDFCONTEXT endpoint) {
  UcxEndpointAbortComplete(static_cast<UCXENDPOINT>(endpoint));
}

void endpointPurge(UCXCONTROLLER, UCXENDPOINT endpoint) {
  EndpointContext* context = endpointContext(endpoint);
  fake().record(format("purge:%02X", context->epID));
  // The purge is then logged but neither done nor reported complete, which lets a test see what
  // waits for it.
  if (fake().holdPurge) return;
  // The stream queues are emptied synchronously first. The completion comes from the endpoint's
  // own queue, so by then no stream has requests left.
  for (ULONG i = 0; i < context->streamCount; ++i) WdfIoQueuePurgeSynchronously(context->streams[i]);
  WdfIoQueuePurge(context->queue, purgeDone, endpoint);
}

void endpointStart(UCXCONTROLLER, UCXENDPOINT endpoint) {
  EndpointContext* context = endpointContext(endpoint);
  fake().record(format("start:%02X", context->epID));
  WdfIoQueueStart(context->queue);
  for (ULONG i = 0; i < context->streamCount; ++i) WdfIoQueueStart(context->streams[i]);
}

void endpointAbort(UCXCONTROLLER, UCXENDPOINT endpoint) {
  EndpointContext* context = endpointContext(endpoint);
  fake().record(format("abort:%02X", context->epID));
  // Stops the queue as well as emptying it; completion is reported through abortDone once that is
  // done.
  WdfIoQueueStopAndPurge(context->queue, abortDone, endpoint);
}

void endpointOkToCancel(UCXENDPOINT endpoint) {
  fake().record(format("oktocancel:%02X", endpointContext(endpoint)->epID));
}

void defaultEndpointUpdate(UCXCONTROLLER, WDFREQUEST request) {
  auto* update = argument<DEFAULT_ENDPOINT_UPDATE>(request);
  fake().record(format("update-default:%u", update->MaxPacketSize));
  // Accepted without change: the log is the one trace of the new packet size.
  WdfRequestComplete(request, STATUS_SUCCESS);
}

void endpointReset(UCXCONTROLLER, UCXENDPOINT endpoint, WDFREQUEST request) {
  fake().record(format("endpoint-reset:%02X", endpointContext(endpoint)->epID));
  WdfRequestComplete(request, STATUS_SUCCESS);
}

// Gives each stream a queue of its own. Stream ids run from 1 while the array starts at 0, so
// stream 1 is in streams[0] and stream 8 in streams[7].
NTSTATUS staticStreamsAdd(UCXENDPOINT endpoint, ULONG numberOfStreams, PUCXSSTREAMS_INIT init) {
  fake().record(format("streams-add:%u", numberOfStreams));
  EndpointContext* context = endpointContext(endpoint);
  if (numberOfStreams > 8) return STATUS_INVALID_PARAMETER;  // the context holds 8
  UCXSSTREAMS streams = nullptr;
  // Creation takes the address of init, so the variable is not to be used after this call.
  NTSTATUS status = UcxStaticStreamsCreate(endpoint, &init, WDF_NO_OBJECT_ATTRIBUTES, &streams);
  if (!NT_SUCCESS(status)) return status;
  for (ULONG i = 1; i <= numberOfStreams; ++i) {
    WDFQUEUE queue = createEndpointQueue(context->epID, i);
    if (queue == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    context->streams[i - 1] = queue;
    STREAM_INFO info;
    STREAM_INFO_INIT(&info, queue, i);
    UcxStaticStreamsSetStreamInfo(streams, &info);
  }
  // Set last: purge and start go by this count, and until now it has kept them away from a
  // half-filled array.
  context->streamCount = numberOfStreams;
  return STATUS_SUCCESS;
}

void staticStreamsEnable(UCXENDPOINT, UCXSSTREAMS, WDFREQUEST request) {
  // The outcome is reported twice, in the URB's header and as the status of the request, and the
  // header must be written before completion gives the URB back.
  URB* urb = kernel::usb::urbOfRequest(request);
  fake().record(
      format("streams-enable:%02X:%u", urb->UrbHeader.Function, urb->UrbOpenStaticStreams.NumberOfStreams));
  urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
  WdfRequestComplete(request, STATUS_SUCCESS);
}

void staticStreamsDisable(UCXENDPOINT, UCXSSTREAMS, WDFREQUEST request) {
  URB* urb = kernel::usb::urbOfRequest(request);
  fake().record(format("streams-disable:%02X", urb->UrbHeader.Function));
  urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
  WdfRequestComplete(request, STATUS_SUCCESS);
}

void endpointCleanup(WDFOBJECT endpoint) {
  // The endpoint's context can still be read in the cleanup callback, so the log can tell which
  // endpoint went.
  fake().record(format("endpoint-cleanup:%02X", endpointContext(endpoint)->epID));
}

// Shared by default and other endpoints. The caller has already put its callbacks into init; this
// adds the context, the queue and the cleanup log.
NTSTATUS createEndpoint(UCXUSBDEVICE usbDevice, PUCXENDPOINT_INIT init, UCHAR epID) {
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, EndpointContext);
  attributes.EvtCleanupCallback = endpointCleanup;
  UCXENDPOINT endpoint = nullptr;
  NTSTATUS status = UcxEndpointCreate(usbDevice, &init, &attributes, &endpoint);
  if (!NT_SUCCESS(status)) return status;
  EndpointContext* context = endpointContext(endpoint);
  // Set before the queue is made known to UCX, as the callbacks read the id from the context for
  // their log.
  context->epID = epID;
  context->queue = createEndpointQueue(epID, 0);
  if (context->queue == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  UcxEndpointSetWdfIoQueue(endpoint, context->queue);
  // Failing here, with the endpoint and its queue already created, lets a test check how UCX
  // clears up a half-added endpoint.
  return fake().failAfterEndpointCreate ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

NTSTATUS defaultEndpointAdd(UCXCONTROLLER, UCXUSBDEVICE usbDevice, ULONG maxPacketSize,
                            PUCXENDPOINT_INIT init) {
  fake().record(format("default-endpoint-add:%u", maxPacketSize));
  UCX_DEFAULT_ENDPOINT_EVENT_CALLBACKS callbacks;
  UCX_DEFAULT_ENDPOINT_EVENT_CALLBACKS_INIT(&callbacks, endpointPurge, endpointStart, endpointAbort,
                                            endpointOkToCancel, defaultEndpointUpdate);
  UcxDefaultEndpointInitSetEventCallbacks(init, &callbacks);
  // The default endpoint has id 0 and is logged as 00.
  return createEndpoint(usbDevice, init, 0);
}

NTSTATUS endpointAdd(UCXCONTROLLER, UCXUSBDEVICE usbDevice, USB_ENDPOINT_DESCRIPTOR* descriptor, ULONG length,
                     USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR* companion, PUCXENDPOINT_INIT init) {
  // The companion descriptor is there for some endpoints and null for others. With one, an
  // endpoint 81 and a length of 7 gives "endpoint-add:81:7:companion 1024" when wBytesPerInterval
  // is 1024.
  fake().record(format("endpoint-add:%02X:%u", descriptor->bEndpointAddress, length) +
                (companion ? format(":companion %u", companion->wBytesPerInterval) : std::string()));
  UCX_ENDPOINT_EVENT_CALLBACKS callbacks;
  UCX_ENDPOINT_EVENT_CALLBACKS_INIT(&callbacks, endpointPurge, endpointStart, endpointAbort, endpointReset,
                                    endpointOkToCancel, staticStreamsAdd, staticStreamsEnable,
                                    staticStreamsDisable);
  UcxEndpointInitSetEventCallbacks(init, &callbacks);
  // Keeps the direction bit and the four bits of the endpoint number: 0x81 stays 0x81, and the
  // reserved bits between them are dropped.
  return createEndpoint(usbDevice, init, descriptor->bEndpointAddress & 0x8F);
}

// USB device callbacks: record and complete.
void deviceConfigure(UCXCONTROLLER, WDFREQUEST request) {
  auto* configure = argument<ENDPOINTS_CONFIGURE>(request);
  fake().record(
      format("configure:%u/%u", configure->EndpointsToEnableCount, configure->EndpointsToDisableCount));
  WdfRequestComplete(request, STATUS_SUCCESS);
}
void deviceEnable(UCXCONTROLLER, WDFREQUEST request) {
  auto* enable = argument<USBDEVICE_ENABLE>(request);
  // The epID comes from the context that createEndpoint filled, so the log shows whether UCX
  // passed the right default endpoint.
  fake().record(format("enable:%02X", endpointContext(enable->DefaultEndpoint)->epID));
  WdfRequestComplete(request, STATUS_SUCCESS);
}
void deviceDisable(UCXCONTROLLER, WDFREQUEST request) {
  fake().record("disable");
  WdfRequestComplete(request, STATUS_SUCCESS);
}
void deviceReset(UCXCONTROLLER, WDFREQUEST request) {
  fake().record(format("reset:%u", argument<USBDEVICE_RESET>(request)->EndpointsToDisableCount));
  WdfRequestComplete(request, STATUS_SUCCESS);
}
void deviceAddress(UCXCONTROLLER, WDFREQUEST request) {
  auto* address = argument<USBDEVICE_ADDRESS>(request);
  UsbDeviceContext* context = usbDeviceContext(address->Header.UsbDevice);
  // The address is returned inside the request's own structure, so it is written before
  // completion. Addresses count upwards and none is given back when a device goes.
  address->Address = fake().nextAddress++;
  fake().record(format("address:%u port:%u", address->Address, context->portPath[1]));
  WdfRequestComplete(request, STATUS_SUCCESS);
}
void deviceUpdate(UCXCONTROLLER, WDFREQUEST request) {
  fake().record("device-update");
  WdfRequestComplete(request, STATUS_SUCCESS);
}
void deviceHubInfo(UCXCONTROLLER, WDFREQUEST request) {
  fake().record("hub-info");
  WdfRequestComplete(request, STATUS_SUCCESS);
}

// Creates the device object and keeps its port path and speed in the context, where deviceAddress
// later reads the port. The default endpoint and the others come afterwards through the callbacks
// set here.
NTSTATUS usbDeviceAdd(UCXCONTROLLER controller, PUCXUSBDEVICE_INFO info, PUCXUSBDEVICE_INIT init) {
  fake().record(format("device-add speed:%u", info->DeviceSpeed));
  UCX_USBDEVICE_EVENT_CALLBACKS callbacks;
  UCX_USBDEVICE_EVENT_CALLBACKS_INIT(&callbacks, deviceConfigure, deviceEnable, deviceDisable, deviceReset,
                                     deviceAddress, deviceUpdate, deviceHubInfo, defaultEndpointAdd,
                                     endpointAdd);
  // The callbacks go into init before UcxUsbDeviceCreate, which takes init over.
  UcxUsbDeviceInitSetEventCallbacks(init, &callbacks);
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, UsbDeviceContext);
  UCXUSBDEVICE usbDevice = nullptr;
  const NTSTATUS status = UcxUsbDeviceCreate(controller, &init, &attributes, &usbDevice);
  if (!NT_SUCCESS(status)) return status;
  // The size is that of the source array, so portPath in the context must be at least as large.
  std::memcpy(usbDeviceContext(usbDevice)->portPath, info->PortPath.PortPath,
              sizeof(info->PortPath.PortPath));
  usbDeviceContext(usbDevice)->speed = info->DeviceSpeed;
  return STATUS_SUCCESS;
}

NTSTATUS queryUsbCapability(UCXCONTROLLER, const GUID* capability, ULONG outputLength, PVOID output,
                            ULONG* resultLength) {
  fake().record(format("capability:%08X", capability->Data1));
  *resultLength = 0;
  // One capability is supported, and the others are refused with a result length of 0.
  if (*capability != kAnsweredCapability) return STATUS_NOT_SUPPORTED;
  // Without room for two bytes the answer is still success, with length 0 and the output
  // untouched.
  if (output != nullptr && outputLength >= 2) {
    const USHORT value = 3;
    std::memcpy(output, &value, sizeof(value));
    *resultLength = 2;
  }
  return STATUS_SUCCESS;
}

void controllerReset(UCXCONTROLLER controller) {
  fake().record("controller-reset");
  // The reset stays open until a test completes it, so that what happens meanwhile can be watched.
  if (fake().holdReset) return;
  UCX_CONTROLLER_RESET_COMPLETE_INFO info;
  UCX_CONTROLLER_RESET_COMPLETE_INFO_INIT(&info, UcxControllerStatePreserved, TRUE_B);
  UcxControllerResetComplete(controller, &info);
}

NTSTATUS currentFrameNumber(UCXCONTROLLER, ULONG* frameNumber) {
  *frameNumber = 1234;
  return STATUS_SUCCESS;
}

// Root hub callbacks.
void rootHubGetInfo(UCXROOTHUB, WDFREQUEST request) {
  auto* info = argument<ROOTHUB_INFO>(request);
  fake().record(format("roothub-info:%u", info->Size));
  // The size is checked before the first field is written, so a structure that is too small stays
  // as it was. WdfRequestComplete returns nothing, which is why its call can stand in the return.
  if (info->Size < sizeof(ROOTHUB_INFO)) return WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
  info->ControllerType = 1;
  // These counts agree with fillPorts, which accepts exactly two ports for either speed.
  info->NumberOf20Ports = 2;
  info->NumberOf30Ports = 2;
  info->MaxU1ExitLatency = 1;
  info->MaxU2ExitLatency = 10;
  WdfRequestComplete(request, STATUS_SUCCESS);
}

// One body for both port lists, which differ in their types and first port. The 3.0 ports are 1
// and 2 and the 2.0 ports 3 and 4, so the numbers do not overlap.
template <typename Ports, typename Port>
void fillPorts(WDFREQUEST request, USHORT firstPort, const char* name) {
  auto* ports = argument<Ports>(request);
  fake().record(format(name, ports->NumberOfPorts, ports->PortInfoSize));
  // Checks the outer size, the number of ports and the size of an entry before following the
  // pointers in PortInfoArray.
  if (ports->Size < sizeof(Ports) || ports->NumberOfPorts != 2 || ports->PortInfoSize < sizeof(Port)) {
    return WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
  }
  for (USHORT i = 0; i < 2; ++i) {
    ports->PortInfoArray[i]->PortNumber = firstPort + i;
    ports->PortInfoArray[i]->Removable = 102;
  }
  WdfRequestComplete(request, STATUS_SUCCESS);
}
void rootHubGet20PortInfo(UCXROOTHUB, WDFREQUEST request) {
  fillPorts<ROOTHUB_20PORTS_INFO, ROOTHUB_20PORT_INFO>(request, 3, "roothub-20ports:%u/%u");
}
void rootHubGet30PortInfo(UCXROOTHUB, WDFREQUEST request) {
  fillPorts<ROOTHUB_30PORTS_INFO, ROOTHUB_30PORT_INFO>(request, 1, "roothub-30ports:%u/%u");
}

// Shared by the hub and port requests. The log shows the name and wIndex, which is the port number
// in port requests: port 3 gives "get-port-status:3".
void rootHubControl(const char* name, WDFREQUEST request) {
  URB* urb = kernel::usb::urbOfRequest(request);
  const USB_DEFAULT_PIPE_SETUP_PACKET setup = kernel::usb::setupPacketOf(*urb);
  fake().record(std::string(name) + format(":%u", setup.wIndex));
  _URB_CONTROL_TRANSFER& transfer = urb->UrbControlTransfer;
  ULONG written = 0;
  // A status request to a port with room for four bytes gets data. Anything else succeeds with
  // nothing written.
  if (setup.bmRequestType == 0xA3 && setup.bRequest == USB_REQUEST_GET_STATUS &&
      transfer.TransferBufferLength >= 4) {
    const uint8_t status[4] = {0x03, 0x05, 0x11, 0x00};  // connected, enabled, powered, high speed; changes
    std::memcpy(transfer.TransferBuffer, status, sizeof(status));
    written = 4;
  }
  // The length becomes the number of bytes really returned, which is 0 for requests that carry no
  // data back.
  transfer.TransferBufferLength = written;
  urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
  WdfRequestComplete(request, STATUS_SUCCESS);
}
void clearHubFeature(UCXROOTHUB, WDFREQUEST request) {
  rootHubControl("clear-hub-feature", request);
}
void clearPortFeature(UCXROOTHUB, WDFREQUEST request) {
  rootHubControl("clear-port-feature", request);
}
void getHubStatus(UCXROOTHUB, WDFREQUEST request) {
  rootHubControl("get-hub-status", request);
}
void getPortStatus(UCXROOTHUB, WDFREQUEST request) {
  rootHubControl("get-port-status", request);
}
void setHubFeature(UCXROOTHUB, WDFREQUEST request) {
  rootHubControl("set-hub-feature", request);
}
void setPortFeature(UCXROOTHUB, WDFREQUEST request) {
  rootHubControl("set-port-feature", request);
}
void getPortErrorCount(UCXROOTHUB, WDFREQUEST request) {
  rootHubControl("get-port-error-count", request);
}
void rootHubInterrupt(UCXROOTHUB, WDFREQUEST request) {
  fake().onInterrupt(request);
}

void deviceControl(WDFQUEUE queue, WDFREQUEST request, size_t outputLength, size_t inputLength, ULONG code) {
  // UCX sees the control request first. If it takes it, the request is no longer ours and may
  // already be complete, so only the code is logged.
  if (UcxIoDeviceControl(WdfIoQueueGetDevice(queue), request, outputLength, inputLength, code)) {
    fake().record(format("ucx-took:%08X", code));
    return;
  }
  WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
}

void driverUnload(WDFDRIVER) {
  // Requests still kept by the controller have to be finished before the driver goes.
  fake().exitController();
}

}  // namespace

FakeController::FakeController() {
  if (gCurrent != nullptr) kernel::bugCheck("one fake controller at a time");
  // Set before the driver is created: addDevice below runs deviceAdd, which already looks for the
  // fake through current().
  gCurrent = this;
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, deviceAdd);
  config.EvtDriverUnload = driverUnload;
  EXPECT_EQ(WdfDriverCreate(&driverObject_, nullptr, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr),
            STATUS_SUCCESS);
  // Set once the driver exists, so that the destructor unloads it even when adding the device
  // fails.
  loaded_ = true;
  EXPECT_EQ(kernel::wdf::addDevice(&driverObject_), STATUS_SUCCESS);
}

FakeController::~FakeController() {
  // Unloading comes first because it runs callbacks that still need current(). Clearing the
  // pointer earlier would end in a bug check.
  unload();
  gCurrent = nullptr;
}

FakeController& FakeController::current() {
  if (gCurrent == nullptr) kernel::bugCheck("no fake controller");
  return *gCurrent;
}

// Builds from the bottom up: each object is created on the one before it, and the first failure
// ends the sequence with its status. The handles go straight into the fake.
NTSTATUS FakeController::deviceAdd(WDFDRIVER, PWDFDEVICE_INIT deviceInit) {
  FakeController& self = current();
  NTSTATUS status = WdfDeviceCreate(&deviceInit, WDF_NO_OBJECT_ATTRIBUTES, &self.device_);
  if (!NT_SUCCESS(status)) return status;
  WDF_IO_QUEUE_CONFIG queueConfig;
  // A default queue receives the device control requests sent to the device, so they all pass
  // through deviceControl.
  WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, WdfIoQueueDispatchParallel);
  queueConfig.EvtIoDeviceControl = deviceControl;
  status = WdfIoQueueCreate(self.device_, &queueConfig, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
  if (!NT_SUCCESS(status)) return status;

  UCX_CONTROLLER_CONFIG config;
  UCX_CONTROLLER_CONFIG_INIT(&config, u"Tethra Controller");
  config.EvtControllerUsbDeviceAdd = usbDeviceAdd;
  config.EvtControllerQueryUsbCapability = queryUsbCapability;
  config.EvtControllerReset = controllerReset;
  config.EvtControllerGetCurrentFrameNumber = currentFrameNumber;
  status = UcxControllerCreate(self.device_, &config, WDF_NO_OBJECT_ATTRIBUTES, &self.controller_);
  if (!NT_SUCCESS(status)) return status;

  UCX_ROOTHUB_CONFIG rootHubConfig;
  UCX_ROOTHUB_CONFIG_INIT(&rootHubConfig, clearHubFeature, clearPortFeature, getHubStatus, getPortStatus,
                          setHubFeature, setPortFeature, getPortErrorCount, ucx_test::rootHubInterrupt,
                          ucx_test::rootHubGetInfo, rootHubGet20PortInfo, rootHubGet30PortInfo);
  return UcxRootHubCreate(self.controller_, &rootHubConfig, WDF_NO_OBJECT_ATTRIBUTES, &self.rootHub_);
}

void FakeController::unload() {
  if (!loaded_) return;
  // Cleared before unloading, so a test can unload early and the destructor then does nothing.
  loaded_ = false;
  kernel::wdf::unloadDriver(&driverObject_);
}

std::vector<std::string> FakeController::events() const {
  // Returns a copy made under the lock, since callbacks on other threads may add events while the
  // test looks at the list.
  std::lock_guard lock(lock_);
  return events_;
}

size_t FakeController::count(const std::string& prefix) const {
  std::lock_guard lock(lock_);
  return std::count_if(events_.begin(), events_.end(),
                       [&](const std::string& event) { return event.rfind(prefix, 0) == 0; });
}

bool FakeController::waitFor(const std::string& prefix, size_t times, std::chrono::milliseconds limit) const {
  std::unique_lock lock(lock_);
  // Events logged before the call count too, so nothing is missed if the event comes first. For a
  // repeated event, pass the total expected since the start and not the number still to come.
  return changed_.wait_for(lock, limit, [&] {
    return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), [&](const std::string& event) {
             return event.rfind(prefix, 0) == 0;
           })) >= times;
  });
}

void FakeController::record(std::string event) {
  std::lock_guard lock(lock_);
  // The event is added and announced under the lock, so a waiter cannot check the list and fall
  // asleep between the two.
  events_.push_back(std::move(event));
  changed_.notify_all();
}

std::vector<UrbArrival> FakeController::arrivals() const {
  std::lock_guard lock(lock_);
  return arrivals_;
}

size_t FakeController::heldCount() const {
  std::lock_guard lock(lock_);
  return held_.size();
}

bool FakeController::waitForHeld(size_t count) const {
  std::unique_lock lock(lock_);
  // The minute is a limit for a test that has gone wrong; false means that too few requests were
  // held by then.
  return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return held_.size() >= count; });
}

std::thread::id FakeController::lastCompletingThread() const {
  std::lock_guard lock(lock_);
  return completingThread_;
}

// Notes what arrived, then either holds the request or answers it at once. Requests with the IN
// flag get bytes from inReply, while OUT data is copied into the arrival.
void FakeController::onUrb(WDFQUEUE queue, WDFREQUEST request, ULONG ioControlCode) {
  UrbArrival arrival;
  arrival.epID = queueContext(queue)->epID;
  arrival.streamId = queueContext(queue)->streamId;
  arrival.ioControlCode = ioControlCode;
  URB* urb = kernel::usb::urbOfRequest(request);
  // A request without a URB is still noted, with its endpoint, stream and control code, and then
  // failed.
  if (urb == nullptr) {
    std::lock_guard lock(lock_);
    arrivals_.push_back(arrival);
    changed_.notify_all();
    return WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
  }
  // Flags, length, buffer and MDL are read through this one view whatever the function code is;
  // the code itself is kept in the arrival.
  _URB_BULK_OR_INTERRUPT_TRANSFER& transfer = urb->UrbBulkOrInterruptTransfer;
  arrival.function = urb->UrbHeader.Function;
  arrival.transferFlags = transfer.TransferFlags;
  arrival.transferLength = transfer.TransferBufferLength;
  // The data is at the address, or in the MDL when there is none.
  auto* data = static_cast<uint8_t*>(transfer.TransferBuffer);
  if (data == nullptr && transfer.TransferBufferMDL != nullptr) {
    arrival.viaMdl = true;
    data =
        static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(transfer.TransferBufferMDL, NormalPagePriority));
  }
  const bool in = (transfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
  // Copied because the buffer belongs to the sender again once the request is completed, while
  // tests read arrivals later.
  if (!in && data != nullptr) arrival.outData.assign(data, data + transfer.TransferBufferLength);

  // The lock stays held to the end, through holding or completing, so neither a test nor the
  // cancel routine can see the request half handled.
  std::unique_lock lock(lock_);
  arrivals_.push_back(arrival);
  changed_.notify_all();
  if (holdUrbs) {
    // In the list before it can be cancelled, so that the cancel routine, which waits for the
    // lock, finds it there.
    held_.push_back(request);
    // STATUS_CANCELLED means the request was cancelled already and usbCancel will not run, so it
    // is completed here. The lock has been held since the push, so the last entry is still this
    // request.
    if (WdfRequestMarkCancelableEx(request, usbCancel) == STATUS_CANCELLED) {
      held_.pop_back();
      completeUrbLocked(request, STATUS_CANCELLED, USBD_STATUS_CANCELED, 0);
    }
    changed_.notify_all();
    return;
  }
  ULONG length = transfer.TransferBufferLength;
  if (in) {
    // The reply is cut to the buffer: 18 bytes for a buffer of 8 give 8, and a shorter reply
    // lowers the length reported.
    length = std::min<ULONG>(length, static_cast<ULONG>(inReply.size()));
    if (length > 0) std::memcpy(data, inReply.data(), length);
  }
  // An OUT transfer reports its full length as sent.
  completeUrbLocked(request, STATUS_SUCCESS, USBD_STATUS_SUCCESS, length);
}

// Call with lock_ held. It fills in the URB's status and length first, because after completion
// the URB belongs to its sender, and notes the thread for lastCompletingThread.
void FakeController::completeUrbLocked(WDFREQUEST request, NTSTATUS status, USBD_STATUS urbStatus,
                                       ULONG length) {
  URB* urb = kernel::usb::urbOfRequest(request);
  urb->UrbHeader.Status = urbStatus;
  urb->UrbBulkOrInterruptTransfer.TransferBufferLength = length;
  completingThread_ = std::this_thread::get_id();
  // With the driver's lock held: the stack side must not hear of it on this thread.
  WdfRequestComplete(request, status);
}

bool FakeController::completeOldestHeld(NTSTATUS status, USBD_STATUS urbStatus, ULONG length) {
  std::lock_guard lock(lock_);
  // False tells the test that there was nothing to complete, perhaps because it has been
  // cancelled.
  if (held_.empty()) return false;
  WDFREQUEST request = held_.front();
  // Removed from the list under the lock before completion: whoever takes a request out of held_
  // is the one who completes it, so it cannot be completed twice.
  held_.erase(held_.begin());
  // Cancellation may have begun; the cancel routine then finds the request gone and leaves it to us.
  WdfRequestUnmarkCancelable(request);
  completeUrbLocked(request, status, urbStatus, length);
  return true;
}

void FakeController::onUrbCancel(WDFREQUEST request) {
  // Counted before the lock and the search, so runs that come too late and find nothing are
  // included.
  ++cancelRoutineRuns;
  std::lock_guard lock(lock_);
  auto found = std::find(held_.begin(), held_.end(), request);
  if (found == held_.end()) return;  // being completed
  held_.erase(found);
  completeUrbLocked(request, STATUS_CANCELLED, USBD_STATUS_CANCELED, 0);
}

void FakeController::onInterrupt(WDFREQUEST request) {
  // record takes the lock itself, so it comes before the guard. Below, with the lock held, the
  // event is pushed directly.
  record("roothub-interrupt");
  std::lock_guard lock(lock_);
  if (interrupt_ != nullptr) {
    events_.push_back("roothub-interrupt-dup");
    return;
  }
  // Marked before it goes into the slot. If it is already cancelled, the slot stays empty and the
  // request is completed here, as the cancel routine will not run for it.
  if (WdfRequestMarkCancelableEx(request, interruptCancel) == STATUS_CANCELLED) {
    WdfRequestComplete(request, STATUS_CANCELLED);
    return;
  }
  interrupt_ = request;
  changed_.notify_all();
}

bool FakeController::waitForInterrupt() const {
  std::unique_lock lock(lock_);
  return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return interrupt_ != nullptr; });
}

bool FakeController::completeInterrupt(const std::vector<uint8_t>& bitmap) {
  std::lock_guard lock(lock_);
  // Emptying the slot under the lock makes the request ours; a cancel routine running at the same
  // time then finds another value there and returns.
  WDFREQUEST request = std::exchange(interrupt_, nullptr);
  if (request == nullptr) return false;
  WdfRequestUnmarkCancelable(request);
  URB* urb = kernel::usb::urbOfRequest(request);
  _URB_BULK_OR_INTERRUPT_TRANSFER& transfer = urb->UrbBulkOrInterruptTransfer;
  // A bitmap longer than the buffer is cut to it, and a shorter one sets the length returned.
  const ULONG length = std::min<ULONG>(transfer.TransferBufferLength, static_cast<ULONG>(bitmap.size()));
  std::memcpy(transfer.TransferBuffer, bitmap.data(), length);
  transfer.TransferBufferLength = length;
  urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
  WdfRequestComplete(request, STATUS_SUCCESS);
  return true;
}

void FakeController::onInterruptCancel(WDFREQUEST request) {
  ++cancelRoutineRuns;
  std::lock_guard lock(lock_);
  // The slot has been emptied by completeInterrupt or exitController, and that one completes the
  // request.
  if (interrupt_ != request) return;
  interrupt_ = nullptr;
  URB* urb = kernel::usb::urbOfRequest(request);
  urb->UrbHeader.Status = USBD_STATUS_CANCELED;
  urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
  WdfRequestComplete(request, STATUS_CANCELLED);
}

// Ends the root hub's waiting interrupt request when the driver unloads. It is completed as
// cancelled with no data, just as the cancel routine would do it.
void FakeController::exitController() {
  record("exit");
  std::lock_guard lock(lock_);
  WDFREQUEST request = std::exchange(interrupt_, nullptr);
  if (request == nullptr) return;
  // Taken from the slot, it is ours to complete even when its cancel routine is about to run.
  WdfRequestUnmarkCancelable(request);
  URB* urb = kernel::usb::urbOfRequest(request);
  urb->UrbHeader.Status = USBD_STATUS_CANCELED;
  urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
  WdfRequestComplete(request, STATUS_CANCELLED);
}

}  // namespace ucx_test
