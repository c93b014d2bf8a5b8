#include "platform/kernel/ucx_host_side.h"

#include <algorithm>
#include <limits>

#include "platform/kernel/bug_check.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/ucx_completion_thread.h"

namespace kernel::ucx {

namespace {

// The upper side blocks in the driver's callbacks and in deletions: only at PASSIVE_LEVEL.
void requirePassive(const char* what) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) bugCheck(what);
}

template <typename T>
T* recordOf(void* record) {
  return static_cast<T*>(record);
}

}  // namespace

std::unique_ptr<HostSide> HostSide::attach(WDFDEVICE device) {
  Controller* controller = Controller::findReferenced(device);
  if (controller == nullptr) return nullptr;
  return std::unique_ptr<HostSide>(new HostSide(controller));
}

HostSide::HostSide(UCXCONTROLLER controller)
    : HostSide([controller] {
        Controller* c = Controller::from(controller, "HostSide: not a UCX controller");
        c->reference();
        return c;
      }()) {}

HostSide::HostSide(Controller* controller)
    : controller_(controller), thread_(std::make_shared<CompletionThread>()) {}

HostSide::~HostSide() {
  if (thread_->onThisThread()) bugCheck("a HostSide was destroyed on its own completion thread");
  std::vector<OperationPtr> live;
  {
    std::lock_guard lock(lock_);
    closing_ = true;  // from here on nothing new goes out, not even from a callback
    for (const auto& weak : operations_) {
      if (OperationPtr operation = weak.lock()) live.push_back(std::move(operation));
    }
    operations_.clear();
  }
  for (const OperationPtr& operation : live) operation->cancel();
  for (const OperationPtr& operation : live) {
    while (!operation->wait(std::chrono::seconds(1))) {
    }
  }
  live.clear();
  thread_->stop();
  std::unordered_map<UCXUSBDEVICE, UsbDevice*> usbDevices;
  std::unordered_map<UCXENDPOINT, Endpoint*> endpoints;
  {
    std::lock_guard lock(lock_);
    usbDevices.swap(usbDevices_);
    endpoints.swap(endpoints_);
  }
  for (auto& [handle, endpoint] : endpoints) endpoint->dereference();
  for (auto& [handle, usbDevice] : usbDevices) usbDevice->dereference();
  controller_->dereference();
}

OperationPtr HostSide::newOperation(Callback callback) {
  std::unique_lock lock(lock_);
  if (closing_) {
    lock.unlock();
    // Refused without its callback, so a callback that starts another one cannot keep the thread busy.
    auto refused = std::make_shared<Operation>(thread_, Callback{});
    refused->finish(STATUS_CANCELLED);
    return refused;
  }
  auto operation = std::make_shared<Operation>(thread_, std::move(callback));
  // Forget finished operations now and then, so the list stays about as long as what is outstanding.
  if (operations_.size() >= pruneAt_) {
    std::erase_if(operations_, [](const std::weak_ptr<Operation>& weak) {
      OperationPtr live = weak.lock();
      return !live || live->completed();
    });
    pruneAt_ = std::max<size_t>(64, 2 * operations_.size());
  }
  operations_.push_back(operation);
  return operation;
}

ObjectRef<UsbDevice> HostSide::ownedUsbDevice(UCXUSBDEVICE handle) {
  std::lock_guard lock(lock_);
  auto found = usbDevices_.find(handle);
  return found == usbDevices_.end() ? ObjectRef<UsbDevice>() : ObjectRef<UsbDevice>(found->second);
}

ObjectRef<Endpoint> HostSide::ownedEndpoint(UCXENDPOINT handle) {
  std::lock_guard lock(lock_);
  auto found = endpoints_.find(handle);
  return found == endpoints_.end() ? ObjectRef<Endpoint>() : ObjectRef<Endpoint>(found->second);
}

void HostSide::postRequest(const OperationPtr& operation, ULONG ioControlCode, PVOID arg1,
                           ObjectRef<wdf::Object> object, std::function<void(WDFREQUEST)> invoke) {
  if (!operation->makeRequest(ioControlCode, arg1)) return;
  WDFREQUEST request = operation->request();
  const bool posted = controller_->post([object = std::move(object), request, invoke = std::move(invoke)] {
    if (object && object->deleted()) {
      WdfRequestComplete(request, STATUS_DELETE_PENDING);
      return;
    }
    invoke(request);
  });
  if (!posted) WdfRequestComplete(request, STATUS_DELETE_PENDING);
}

// The controller.

NTSTATUS HostSide::queryUsbCapability(const GUID& capability, std::span<uint8_t> output,
                                      ULONG* resultLength) {
  requirePassive("HostSide::queryUsbCapability above PASSIVE_LEVEL");
  if (resultLength == nullptr || output.size() > std::numeric_limits<ULONG>::max()) {
    return STATUS_INVALID_PARAMETER;
  }
  *resultLength = 0;
  ControllerCall call(controller_);
  if (!call) return STATUS_DELETE_PENDING;
  GUID type = capability;
  ULONG result = 0;
  const NTSTATUS status = controller_->config().EvtControllerQueryUsbCapability(
      controller(), &type, static_cast<ULONG>(output.size()), output.empty() ? nullptr : output.data(),
      &result);
  if (result > output.size())
    bugCheck("EvtControllerQueryUsbCapability answered more than its output buffer");
  *resultLength = result;
  return status;
}

NTSTATUS HostSide::currentFrameNumber(ULONG* frameNumber) {
  requirePassive("HostSide::currentFrameNumber above PASSIVE_LEVEL");
  if (frameNumber == nullptr) return STATUS_INVALID_PARAMETER;
  ControllerCall call(controller_);
  if (!call) return STATUS_DELETE_PENDING;
  return controller_->config().EvtControllerGetCurrentFrameNumber(controller(), frameNumber);
}

OperationPtr HostSide::resetController(Callback callback) {
  OperationPtr operation = newOperation(std::move(callback));
  if (operation->completed()) return operation;  // going away
  const NTSTATUS status = controller_->beginReset(operation);
  if (!NT_SUCCESS(status)) {
    operation->finish(status);
    return operation;
  }
  // When the controller is going, its deletion ends the reset.
  controller_->post([controller = controller_] {
    controller->config().EvtControllerReset(controller->controllerHandle());
  });
  return operation;
}

// The root hub.

OperationPtr HostSide::rootHubGetInfo(ULONG recordSize, Callback callback) {
  OperationPtr operation = newOperation(std::move(callback));
  if (operation->completed()) return operation;  // going away
  auto* info =
      recordOf<ROOTHUB_INFO>(operation->allocateRecord(std::max<size_t>(recordSize, sizeof(ROOTHUB_INFO))));
  info->Size = recordSize;
  ControllerCall call(controller_);
  RootHub* rootHub = call ? controller_->rootHub() : nullptr;
  if (rootHub == nullptr) {
    operation->finish(call ? STATUS_INVALID_DEVICE_STATE : STATUS_DELETE_PENDING);
    return operation;
  }
  postRequest(operation, kRecordIoControlCode, info, {}, [rootHub](WDFREQUEST request) {
    rootHub->config().EvtRootHubGetInfo(rootHub->rootHubHandle(), request);
  });
  return operation;
}

OperationPtr HostSide::rootHubGet20PortInfo(USHORT numberOfPorts, USHORT portInfoSize, ULONG recordSize,
                                            Callback callback) {
  return rootHubPortInfo(false, numberOfPorts, portInfoSize, recordSize, std::move(callback));
}

OperationPtr HostSide::rootHubGet30PortInfo(USHORT numberOfPorts, USHORT portInfoSize, ULONG recordSize,
                                            Callback callback) {
  return rootHubPortInfo(true, numberOfPorts, portInfoSize, recordSize, std::move(callback));
}

namespace {

// The list record and NumberOfPorts port records of `portInfoSize` bytes (never fewer than Port has).
template <typename Ports, typename Port>
Ports* makePortList(Operation& operation, USHORT numberOfPorts, USHORT portInfoSize, ULONG recordSize) {
  auto* ports = static_cast<Ports*>(operation.allocateRecord(std::max<size_t>(recordSize, sizeof(Ports))));
  ports->Size = recordSize;
  ports->NumberOfPorts = numberOfPorts;
  ports->PortInfoSize = portInfoSize;
  auto** array =
      static_cast<Port**>(operation.allocateExtra(std::max<size_t>(numberOfPorts, 1) * sizeof(Port*)));
  for (USHORT i = 0; i < numberOfPorts; ++i) {
    array[i] = static_cast<Port*>(operation.allocateExtra(std::max<size_t>(portInfoSize, sizeof(Port))));
  }
  ports->PortInfoArray = array;
  return ports;
}

}  // namespace

OperationPtr HostSide::rootHubPortInfo(bool usb30, USHORT numberOfPorts, USHORT portInfoSize,
                                       ULONG recordSize, Callback callback) {
  OperationPtr operation = newOperation(std::move(callback));
  if (operation->completed()) return operation;  // going away
  void* record = usb30 ? static_cast<void*>(makePortList<ROOTHUB_30PORTS_INFO, ROOTHUB_30PORT_INFO>(
                             *operation, numberOfPorts, portInfoSize, recordSize))
                       : static_cast<void*>(makePortList<ROOTHUB_20PORTS_INFO, ROOTHUB_20PORT_INFO>(
                             *operation, numberOfPorts, portInfoSize, recordSize));
  ControllerCall call(controller_);
  RootHub* rootHub = call ? controller_->rootHub() : nullptr;
  if (rootHub == nullptr) {
    operation->finish(call ? STATUS_INVALID_DEVICE_STATE : STATUS_DELETE_PENDING);
    return operation;
  }
  postRequest(operation, kRecordIoControlCode, record, {}, [rootHub, usb30](WDFREQUEST request) {
    const UCX_ROOTHUB_CONFIG& config = rootHub->config();
    (usb30 ? config.EvtRootHubGet30PortInfo : config.EvtRootHubGet20PortInfo)(rootHub->rootHubHandle(),
                                                                              request);
  });
  return operation;
}

OperationPtr HostSide::rootHubControl(usb::UrbBuffer urb, Callback callback) {
  return rootHubUrb(std::move(urb), false, std::move(callback));
}

OperationPtr HostSide::rootHubInterrupt(usb::UrbBuffer urb, Callback callback) {
  return rootHubUrb(std::move(urb), true, std::move(callback));
}

OperationPtr HostSide::rootHubUrb(usb::UrbBuffer urb, bool interrupt, Callback callback) {
  OperationPtr operation = newOperation(std::move(callback));
  if (operation->completed()) return operation;  // going away
  const USHORT function = urb.function();
  operation->setUrb(std::move(urb));
  URB* block = operation->urb();
  block->UrbHeader.Status = USBD_STATUS_PENDING;
  const bool fitting =
      interrupt ? function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER
                : function == URB_FUNCTION_CONTROL_TRANSFER || function == URB_FUNCTION_CONTROL_TRANSFER_EX;
  if (!fitting) {
    operation->finish(STATUS_INVALID_PARAMETER);
    return operation;
  }
  ControllerCall call(controller_);
  RootHub* rootHub = call ? controller_->rootHub() : nullptr;
  if (rootHub == nullptr) {
    operation->finish(call ? STATUS_INVALID_DEVICE_STATE : STATUS_DELETE_PENDING);
    return operation;
  }
  PFN_UCX_ROOTHUB_CONTROL_URB target = interrupt ? rootHub->config().EvtRootHubInterruptTx
                                                 : rootHub->controlCallback(usb::setupPacketOf(*block));
  if (target == nullptr) {
    block->UrbHeader.Status = USBD_STATUS_STALL_PID;
    operation->finish(STATUS_INVALID_DEVICE_REQUEST);
    return operation;
  }
  if (!operation->urbBuffer()->attachData()) {
    operation->finish(STATUS_INSUFFICIENT_RESOURCES);
    return operation;
  }
  postRequest(operation, IOCTL_INTERNAL_USB_SUBMIT_URB, block, {},
              [rootHub, target](WDFREQUEST request) { target(rootHub->rootHubHandle(), request); });
  return operation;
}

// USB devices.

NTSTATUS HostSide::createUsbDevice(const UCXUSBDEVICE_INFO& info, UCXUSBDEVICE* usbDevice) {
  requirePassive("HostSide::createUsbDevice above PASSIVE_LEVEL");
  if (usbDevice == nullptr) return STATUS_INVALID_PARAMETER;
  *usbDevice = nullptr;
  if (info.Size != sizeof(UCXUSBDEVICE_INFO) || info.DeviceSpeed > UsbSuperSpeed ||
      info.PortPath.PortPathDepth > USB_DEVICE_PORT_PATH_MAX_DEPTH) {
    return STATUS_INVALID_PARAMETER;
  }
  ControllerCall call(controller_);
  if (!call) return STATUS_DELETE_PENDING;
  UCXUSBDEVICE_INIT init;
  init.Controller = controller();
  init.Info = info;
  UCXUSBDEVICE_INFO given = info;
  const NTSTATUS status = controller_->config().EvtControllerUsbDeviceAdd(controller(), &given, &init);
  ObjectRef<UsbDevice> made(init.Created, true);
  if (!NT_SUCCESS(status) || !made) {
    if (made) made->deleteObject();  // the driver made it, then failed
    return NT_SUCCESS(status) ? STATUS_INVALID_DEVICE_STATE : status;
  }
  std::lock_guard lock(lock_);
  made->reference();
  usbDevices_[made->usbDeviceHandle()] = made.get();
  *usbDevice = made->usbDeviceHandle();
  return STATUS_SUCCESS;
}

NTSTATUS HostSide::deleteUsbDevice(UCXUSBDEVICE usbDevice) {
  requirePassive("HostSide::deleteUsbDevice above PASSIVE_LEVEL");
  UsbDevice* device = nullptr;
  std::vector<Endpoint*> endpoints;
  {
    std::lock_guard lock(lock_);
    auto found = usbDevices_.find(usbDevice);
    if (found == usbDevices_.end()) return STATUS_INVALID_HANDLE;
    device = found->second;
    if (device->anyEndpointHandshakePending()) return STATUS_INVALID_DEVICE_STATE;
    usbDevices_.erase(found);
    for (auto it = endpoints_.begin(); it != endpoints_.end();) {
      if (it->second->usbDevice() == device) {
        endpoints.push_back(it->second);
        it = endpoints_.erase(it);
      } else {
        ++it;
      }
    }
  }
  {
    ControllerCall call(controller_);  // once the controller goes, the framework deletes the device itself
    if (call) device->deleteObject();
  }
  for (Endpoint* endpoint : endpoints) endpoint->dereference();
  device->dereference();
  return STATUS_SUCCESS;
}

OperationPtr HostSide::deviceRequest(UCXUSBDEVICE usbDevice, DeviceCallback member, size_t recordSize,
                                     const RecordFiller& fill, Callback callback) {
  OperationPtr operation = newOperation(std::move(callback));
  if (operation->completed()) return operation;  // going away
  ObjectRef<UsbDevice> device = ownedUsbDevice(usbDevice);
  if (!device) {
    operation->finish(STATUS_INVALID_HANDLE);
    return operation;
  }
  void* record = operation->allocateRecord(recordSize);
  auto* header = static_cast<USBDEVICE_MGMT_HEADER*>(record);
  header->Size = static_cast<ULONG>(recordSize);
  header->UsbDevice = usbDevice;
  if (fill) {
    const NTSTATUS status = fill(record, *operation);
    if (!NT_SUCCESS(status)) {
      operation->finish(status);
      return operation;
    }
  }
  auto target = device->callbacks().*member;
  postRequest(operation, kRecordIoControlCode, record, ObjectRef<wdf::Object>(device.get()),
              [controller = controller(), target](WDFREQUEST request) { target(controller, request); });
  return operation;
}

OperationPtr HostSide::addressDevice(UCXUSBDEVICE usbDevice, Callback callback) {
  return deviceRequest(usbDevice, &UCX_USBDEVICE_EVENT_CALLBACKS::EvtUsbDeviceAddress,
                       sizeof(USBDEVICE_ADDRESS), {}, std::move(callback));
}

OperationPtr HostSide::enableDevice(UCXUSBDEVICE usbDevice, UCXENDPOINT defaultEndpoint, Callback callback) {
  return deviceRequest(
      usbDevice, &UCX_USBDEVICE_EVENT_CALLBACKS::EvtUsbDeviceEnable, sizeof(USBDEVICE_ENABLE),
      [this, defaultEndpoint](void* record, Operation&) {
        if (!ownedEndpoint(defaultEndpoint)) return STATUS_INVALID_HANDLE;
        recordOf<USBDEVICE_ENABLE>(record)->DefaultEndpoint = defaultEndpoint;
        return STATUS_SUCCESS;
      },
      std::move(callback));
}

OperationPtr HostSide::disableDevice(UCXUSBDEVICE usbDevice, UCXENDPOINT defaultEndpoint, Callback callback) {
  return deviceRequest(
      usbDevice, &UCX_USBDEVICE_EVENT_CALLBACKS::EvtUsbDeviceDisable, sizeof(USBDEVICE_DISABLE),
      [this, defaultEndpoint](void* record, Operation&) {
        if (!ownedEndpoint(defaultEndpoint)) return STATUS_INVALID_HANDLE;
        recordOf<USBDEVICE_DISABLE>(record)->DefaultEndpoint = defaultEndpoint;
        return STATUS_SUCCESS;
      },
      std::move(callback));
}

namespace {

// An endpoint list in memory the operation owns; STATUS_INVALID_HANDLE when one is not `owned`.
template <typename Owned>
NTSTATUS copyEndpoints(const std::vector<UCXENDPOINT>& endpoints, Operation& operation, Owned owned,
                       ULONG* count, UCXENDPOINT** array) {
  if (endpoints.size() > std::numeric_limits<ULONG>::max()) return STATUS_INVALID_PARAMETER;
  for (UCXENDPOINT endpoint : endpoints) {
    if (!owned(endpoint)) return STATUS_INVALID_HANDLE;
  }
  *count = static_cast<ULONG>(endpoints.size());
  *array = nullptr;
  if (endpoints.empty()) return STATUS_SUCCESS;
  *array = static_cast<UCXENDPOINT*>(operation.allocateExtra(endpoints.size() * sizeof(UCXENDPOINT)));
  std::copy(endpoints.begin(), endpoints.end(), *array);
  return STATUS_SUCCESS;
}

}  // namespace

OperationPtr HostSide::resetDevice(UCXUSBDEVICE usbDevice, UCXENDPOINT defaultEndpoint,
                                   std::vector<UCXENDPOINT> endpointsToDisable, Callback callback) {
  return deviceRequest(
      usbDevice, &UCX_USBDEVICE_EVENT_CALLBACKS::EvtUsbDeviceReset, sizeof(USBDEVICE_RESET),
      [this, defaultEndpoint, disable = std::move(endpointsToDisable)](void* record, Operation& operation) {
        auto owned = [this](UCXENDPOINT endpoint) { return static_cast<bool>(ownedEndpoint(endpoint)); };
        if (!owned(defaultEndpoint)) return STATUS_INVALID_HANDLE;
        auto* reset = recordOf<USBDEVICE_RESET>(record);
        reset->DefaultEndpoint = defaultEndpoint;
        return copyEndpoints(disable, operation, owned, &reset->EndpointsToDisableCount,
                             &reset->EndpointsToDisable);
      },
      std::move(callback));
}

OperationPtr HostSide::updateDevice(UCXUSBDEVICE usbDevice, Callback callback) {
  return deviceRequest(usbDevice, &UCX_USBDEVICE_EVENT_CALLBACKS::EvtUsbDeviceUpdate,
                       sizeof(USBDEVICE_UPDATE), {}, std::move(callback));
}

OperationPtr HostSide::hubInfo(UCXUSBDEVICE usbDevice, Callback callback) {
  return deviceRequest(usbDevice, &UCX_USBDEVICE_EVENT_CALLBACKS::EvtUsbDeviceHubInfo,
                       sizeof(USBDEVICE_HUB_INFO), {}, std::move(callback));
}

OperationPtr HostSide::configureEndpoints(UCXUSBDEVICE usbDevice, std::vector<UCXENDPOINT> endpointsToEnable,
                                          std::vector<UCXENDPOINT> endpointsToDisable, Callback callback) {
  return deviceRequest(
      usbDevice, &UCX_USBDEVICE_EVENT_CALLBACKS::EvtUsbDeviceEndpointsConfigure, sizeof(ENDPOINTS_CONFIGURE),
      [this, enable = std::move(endpointsToEnable), disable = std::move(endpointsToDisable)](
          void* record, Operation& operation) {
        auto owned = [this](UCXENDPOINT endpoint) { return static_cast<bool>(ownedEndpoint(endpoint)); };
        auto* configure = recordOf<ENDPOINTS_CONFIGURE>(record);
        const NTSTATUS status = copyEndpoints(enable, operation, owned, &configure->EndpointsToEnableCount,
                                              &configure->EndpointsToEnable);
        if (!NT_SUCCESS(status)) return status;
        return copyEndpoints(disable, operation, owned, &configure->EndpointsToDisableCount,
                             &configure->EndpointsToDisable);
      },
      std::move(callback));
}

// Endpoints.

NTSTATUS HostSide::addEndpointWith(UCXUSBDEVICE usbDevice, UCXENDPOINT_INIT& init, UCXENDPOINT* endpoint,
                                   const std::function<NTSTATUS(UsbDevice&, UCXENDPOINT_INIT&)>& invoke) {
  requirePassive("HostSide: endpoint add above PASSIVE_LEVEL");
  if (endpoint == nullptr) return STATUS_INVALID_PARAMETER;
  *endpoint = nullptr;
  ObjectRef<UsbDevice> device = ownedUsbDevice(usbDevice);
  if (!device) return STATUS_INVALID_HANDLE;
  ControllerCall call(controller_);
  if (!call) return STATUS_DELETE_PENDING;
  init.UsbDevice = usbDevice;
  const NTSTATUS status = invoke(*device.get(), init);
  ObjectRef<Endpoint> made(init.Created, true);
  if (!NT_SUCCESS(status) || !made) {
    if (made) made->deleteObject();  // the driver made it, then failed
    return NT_SUCCESS(status) ? STATUS_INVALID_DEVICE_STATE : status;
  }
  std::lock_guard lock(lock_);
  made->reference();
  endpoints_[made->endpointHandle()] = made.get();
  *endpoint = made->endpointHandle();
  return STATUS_SUCCESS;
}

NTSTATUS HostSide::addDefaultEndpoint(UCXUSBDEVICE usbDevice, ULONG maxPacketSize, UCXENDPOINT* endpoint) {
  UCXENDPOINT_INIT init;
  init.IsDefault = true;
  init.MaxPacketSize = maxPacketSize;
  return addEndpointWith(usbDevice, init, endpoint,
                         [this, maxPacketSize](UsbDevice& device, UCXENDPOINT_INIT& i) {
                           return device.callbacks().EvtUsbDeviceDefaultEndpointAdd(
                               controller(), device.usbDeviceHandle(), maxPacketSize, &i);
                         });
}

NTSTATUS HostSide::addEndpoint(UCXUSBDEVICE usbDevice, const USB_ENDPOINT_DESCRIPTOR& descriptor,
                               const USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR* companion,
                               UCXENDPOINT* endpoint) {
  UCXENDPOINT_INIT init;
  init.Descriptor = descriptor;
  // The driver gets copies, so it can neither keep nor change the caller's descriptors.
  USB_ENDPOINT_DESCRIPTOR given = descriptor;
  USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR givenCompanion{};
  if (companion) givenCompanion = *companion;
  return addEndpointWith(usbDevice, init, endpoint, [&](UsbDevice& device, UCXENDPOINT_INIT& i) {
    return device.callbacks().EvtUsbDeviceEndpointAdd(controller(), device.usbDeviceHandle(), &given,
                                                      sizeof(given), companion ? &givenCompanion : nullptr,
                                                      &i);
  });
}

NTSTATUS HostSide::deleteEndpoint(UCXENDPOINT endpoint) {
  requirePassive("HostSide::deleteEndpoint above PASSIVE_LEVEL");
  Endpoint* gone = nullptr;
  {
    std::lock_guard lock(lock_);
    auto found = endpoints_.find(endpoint);
    if (found == endpoints_.end()) return STATUS_INVALID_HANDLE;
    if (found->second->handshakePending()) return STATUS_INVALID_DEVICE_STATE;
    gone = found->second;
    endpoints_.erase(found);
  }
  {
    ControllerCall call(controller_);
    if (call) gone->deleteObject();
  }
  gone->dereference();
  return STATUS_SUCCESS;
}

OperationPtr HostSide::submitUrb(UCXENDPOINT endpoint, usb::UrbBuffer urb, Callback callback) {
  return submitStreamUrb(endpoint, 0, std::move(urb), std::move(callback));
}

OperationPtr HostSide::submitStreamUrb(UCXENDPOINT endpoint, ULONG streamId, usb::UrbBuffer urb,
                                       Callback callback) {
  OperationPtr operation = newOperation(std::move(callback));
  if (operation->completed()) return operation;  // going away
  operation->setUrb(std::move(urb));
  operation->urb()->UrbHeader.Status = USBD_STATUS_PENDING;
  ObjectRef<Endpoint> owner = ownedEndpoint(endpoint);
  if (!owner) {
    operation->urb()->UrbHeader.Status = USBD_STATUS_INVALID_PIPE_HANDLE;
    operation->finish(STATUS_INVALID_HANDLE);
    return operation;
  }
  if (owner->deleted()) {
    operation->urb()->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
    operation->finish(STATUS_DELETE_PENDING);
    return operation;
  }
  ObjectRef<wdf::Queue> queue(owner->queueReferenced(streamId), true);
  if (!queue) {
    operation->urb()->UrbHeader.Status = USBD_STATUS_INVALID_PIPE_HANDLE;
    operation->finish(STATUS_INVALID_PARAMETER);
    return operation;
  }
  if (!operation->urbBuffer()->attachData()) {
    operation->finish(STATUS_INSUFFICIENT_RESOURCES);
    return operation;
  }
  if (!operation->makeRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, operation->urb())) return operation;
  // A queue that no longer takes requests completes it at once.
  wdf::sendRequest(queue->queueHandle(), operation->request());
  return operation;
}

OperationPtr HostSide::endpointHandshake(UCXENDPOINT endpoint, Handshake kind, Callback callback) {
  OperationPtr operation = newOperation(std::move(callback));
  if (operation->completed()) return operation;  // going away
  ObjectRef<Endpoint> owner = ownedEndpoint(endpoint);
  if (!owner) {
    operation->finish(STATUS_INVALID_HANDLE);
    return operation;
  }
  const NTSTATUS status = owner->beginHandshake(kind, operation);
  if (!NT_SUCCESS(status)) {
    operation->finish(status);
    return operation;
  }
  const bool posted = controller_->post([owner, kind] {
    if (owner->deleted()) return;  // the deletion ended the handshake
    auto callback = kind == Handshake::kPurge ? owner->purgeCallback() : owner->abortCallback();
    callback(owner->controller()->controllerHandle(), owner->endpointHandle());
  });
  if (!posted) owner->abandonHandshake(kind, operation, STATUS_DELETE_PENDING);
  return operation;
}

OperationPtr HostSide::purgeEndpoint(UCXENDPOINT endpoint, Callback callback) {
  return endpointHandshake(endpoint, Handshake::kPurge, std::move(callback));
}

OperationPtr HostSide::abortEndpoint(UCXENDPOINT endpoint, Callback callback) {
  return endpointHandshake(endpoint, Handshake::kAbort, std::move(callback));
}

OperationPtr HostSide::endpointNotice(UCXENDPOINT endpoint, bool start, Callback callback) {
  OperationPtr operation = newOperation(std::move(callback));
  if (operation->completed()) return operation;  // going away
  ObjectRef<Endpoint> owner = ownedEndpoint(endpoint);
  if (!owner) {
    operation->finish(STATUS_INVALID_HANDLE);
    return operation;
  }
  const bool posted = controller_->post([owner, start, operation] {
    if (owner->deleted()) {
      operation->finish(STATUS_DELETE_PENDING);
      return;
    }
    if (start) {
      owner->startCallback()(owner->controller()->controllerHandle(), owner->endpointHandle());
    } else {
      owner->okToCancelTransfersCallback()(owner->endpointHandle());
    }
    operation->finish(STATUS_SUCCESS);
  });
  if (!posted) operation->finish(STATUS_DELETE_PENDING);
  return operation;
}

OperationPtr HostSide::startEndpoint(UCXENDPOINT endpoint, Callback callback) {
  return endpointNotice(endpoint, true, std::move(callback));
}

OperationPtr HostSide::okToCancelTransfers(UCXENDPOINT endpoint, Callback callback) {
  return endpointNotice(endpoint, false, std::move(callback));
}

OperationPtr HostSide::resetEndpoint(UCXENDPOINT endpoint, Callback callback) {
  OperationPtr operation = newOperation(std::move(callback));
  if (operation->completed()) return operation;  // going away
  ObjectRef<Endpoint> owner = ownedEndpoint(endpoint);
  if (!owner || owner->isDefault()) {
    operation->finish(owner ? STATUS_INVALID_PARAMETER : STATUS_INVALID_HANDLE);
    return operation;
  }
  Endpoint* target = owner.get();
  postRequest(operation, kRecordIoControlCode, nullptr, ObjectRef<wdf::Object>(target),
              [target](WDFREQUEST request) {
                target->callbacks().EvtEndpointReset(target->controller()->controllerHandle(),
                                                     target->endpointHandle(), request);
              });
  return operation;
}

OperationPtr HostSide::updateDefaultEndpoint(UCXENDPOINT endpoint, ULONG maxPacketSize, Callback callback) {
  OperationPtr operation = newOperation(std::move(callback));
  if (operation->completed()) return operation;  // going away
  ObjectRef<Endpoint> owner = ownedEndpoint(endpoint);
  if (!owner || !owner->isDefault()) {
    operation->finish(owner ? STATUS_INVALID_PARAMETER : STATUS_INVALID_HANDLE);
    return operation;
  }
  auto* update =
      static_cast<DEFAULT_ENDPOINT_UPDATE*>(operation->allocateRecord(sizeof(DEFAULT_ENDPOINT_UPDATE)));
  update->Header.Size = sizeof(DEFAULT_ENDPOINT_UPDATE);
  update->Header.UsbDevice = owner->usbDevice()->usbDeviceHandle();
  update->DefaultEndpoint = endpoint;
  update->MaxPacketSize = maxPacketSize;
  Endpoint* target = owner.get();
  postRequest(operation, kRecordIoControlCode, update, ObjectRef<wdf::Object>(target),
              [target](WDFREQUEST request) {
                target->defaultCallbacks().EvtDefaultEndpointUpdate(target->controller()->controllerHandle(),
                                                                    request);
              });
  return operation;
}

OperationPtr HostSide::openStaticStreams(UCXENDPOINT endpoint, ULONG numberOfStreams, Callback callback) {
  requirePassive("HostSide::openStaticStreams above PASSIVE_LEVEL");
  OperationPtr operation = newOperation(std::move(callback));
  if (operation->completed()) return operation;  // going away
  ObjectRef<Endpoint> owner = ownedEndpoint(endpoint);
  if (!owner) {
    operation->finish(STATUS_INVALID_HANDLE);
    return operation;
  }
  const UCX_ENDPOINT_EVENT_CALLBACKS& callbacks = owner->callbacks();
  if (owner->isDefault() || !callbacks.EvtEndpointStaticStreamsAdd ||
      !callbacks.EvtEndpointStaticStreamsEnable || !callbacks.EvtEndpointStaticStreamsDisable) {
    operation->finish(STATUS_NOT_SUPPORTED);
    return operation;
  }
  // Stream ids are 16 bits on the bus.
  if (numberOfStreams == 0 || numberOfStreams > std::numeric_limits<USHORT>::max()) {
    operation->finish(STATUS_INVALID_PARAMETER);
    return operation;
  }
  NTSTATUS status = owner->beginOpenStreams();
  if (!NT_SUCCESS(status)) {
    operation->finish(status);
    return operation;
  }
  ControllerCall call(controller_);
  if (!call) {
    owner->openStreamsFinished(false);
    operation->finish(STATUS_DELETE_PENDING);
    return operation;
  }
  UCXSSTREAMS_INIT init;
  init.Endpoint = endpoint;
  init.NumberOfStreams = numberOfStreams;
  status = callbacks.EvtEndpointStaticStreamsAdd(endpoint, numberOfStreams, &init);
  // A streams object the driver made stays a child of the endpoint even when the opening fails: the
  // driver may have kept its queues.
  ObjectRef<StaticStreams> made(init.Created, true);
  if (!NT_SUCCESS(status) || !made || !made->everyStreamSet()) {
    owner->openStreamsFinished(false);
    operation->finish(NT_SUCCESS(status) ? STATUS_INVALID_DEVICE_STATE : status);
    return operation;
  }
  made->reference();  // the endpoint's, taken over by streamsAdded
  owner->streamsAdded(made.get());
  operation->setUrb(usb::UrbBuffer::openStaticStreams(numberOfStreams));
  operation->urb()->UrbHeader.Status = USBD_STATUS_PENDING;
  operation->setFinishHook([owner](NTSTATUS finished) { owner->openStreamsFinished(NT_SUCCESS(finished)); });
  Endpoint* target = owner.get();
  postRequest(operation, IOCTL_INTERNAL_USB_SUBMIT_URB, operation->urb(), ObjectRef<wdf::Object>(target),
              [target, made](WDFREQUEST request) {
                target->callbacks().EvtEndpointStaticStreamsEnable(target->endpointHandle(),
                                                                   made->staticStreamsHandle(), request);
              });
  return operation;
}

OperationPtr HostSide::closeStaticStreams(UCXENDPOINT endpoint, Callback callback) {
  OperationPtr operation = newOperation(std::move(callback));
  if (operation->completed()) return operation;  // going away
  ObjectRef<Endpoint> owner = ownedEndpoint(endpoint);
  if (!owner) {
    operation->finish(STATUS_INVALID_HANDLE);
    return operation;
  }
  ObjectRef<StaticStreams> streams(owner->beginCloseStreams(), true);
  if (!streams) {
    operation->finish(owner->deleted() ? STATUS_DELETE_PENDING : STATUS_INVALID_DEVICE_STATE);
    return operation;
  }
  operation->setUrb(usb::UrbBuffer::closeStaticStreams());
  operation->urb()->UrbHeader.Status = USBD_STATUS_PENDING;
  operation->setFinishHook([owner](NTSTATUS) { owner->closeStreamsFinished(); });
  Endpoint* target = owner.get();
  postRequest(operation, IOCTL_INTERNAL_USB_SUBMIT_URB, operation->urb(), ObjectRef<wdf::Object>(target),
              [target, streams](WDFREQUEST request) {
                target->callbacks().EvtEndpointStaticStreamsDisable(target->endpointHandle(),
                                                                    streams->staticStreamsHandle(), request);
              });
  return operation;
}

WDFQUEUE HostSide::endpointQueue(UCXENDPOINT endpoint, ULONG streamId) {
  ObjectRef<Endpoint> owner = ownedEndpoint(endpoint);
  if (!owner) return nullptr;
  ObjectRef<wdf::Queue> queue(owner->queueReferenced(streamId), true);
  return queue ? queue->queueHandle() : nullptr;
}

}  // namespace kernel::ucx
