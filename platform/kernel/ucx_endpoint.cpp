#include "platform/kernel/ucx_endpoint.h"

#include <utility>

#include "platform/kernel/bug_check.h"
#include "platform/kernel/ucx_static_streams.h"
#include "platform/kernel/wdf_device.h"

namespace kernel::ucx {

namespace {

bool complete(const UCXENDPOINT_INIT& init) {
  if (!init.CallbacksSet) return false;
  if (init.IsDefault) {
    const UCX_DEFAULT_ENDPOINT_EVENT_CALLBACKS& c = init.DefaultCallbacks;
    return c.Size == sizeof(c) && c.EvtEndpointPurge && c.EvtEndpointStart && c.EvtEndpointAbort &&
           c.EvtEndpointOkToCancelTransfers && c.EvtDefaultEndpointUpdate;
  }
  const UCX_ENDPOINT_EVENT_CALLBACKS& c = init.Callbacks;
  return c.Size == sizeof(c) && c.EvtEndpointPurge && c.EvtEndpointStart && c.EvtEndpointAbort &&
         c.EvtEndpointReset && c.EvtEndpointOkToCancelTransfers;
}

}  // namespace

Endpoint* Endpoint::from(UCXENDPOINT handle, const char* what) {
  return static_cast<Endpoint*>(Object::fromHandle(handle, objectKind(UcxKind::kEndpoint), what));
}

Endpoint::Endpoint(UsbDevice* usbDevice, const UCXENDPOINT_INIT& init)
    : UcxObject(UcxKind::kEndpoint, usbDevice),
      usbDevice_(usbDevice),
      isDefault_(init.IsDefault),
      maxPacketSize_(init.MaxPacketSize),
      descriptor_(init.Descriptor),
      defaultCallbacks_(init.DefaultCallbacks),
      callbacks_(init.Callbacks) {}

Endpoint::~Endpoint() {
  if (queue_) queue_->dereference();
  usbDevice_->endpointDestroyed(this);
}

NTSTATUS Endpoint::create(UsbDevice* usbDevice, UCXENDPOINT_INIT& init,
                          const WDF_OBJECT_ATTRIBUTES* attributes, Endpoint** endpoint) {
  if (init.UsbDevice != usbDevice->usbDeviceHandle())
    bugCheck("UcxEndpointCreate: init of another USB device");
  if (init.Created != nullptr) return STATUS_INVALID_DEVICE_STATE;
  if (!complete(init)) return STATUS_INVALID_PARAMETER;
  if (usbDevice->deleted()) return STATUS_DELETE_PENDING;
  auto* made = new (NonPagedPool, wdf::kObjectTag) Endpoint(usbDevice, init);
  if (made == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  usbDevice->endpointCreated(made);
  const NTSTATUS status = made->finishCreate(attributes);
  if (!NT_SUCCESS(status)) {
    made->dereference();
    return status;
  }
  made->reference();  // the platform's, handed over through the init
  init.Created = made;
  *endpoint = made;
  return STATUS_SUCCESS;
}

PFN_UCX_ENDPOINT_PURGE Endpoint::purgeCallback() const {
  return isDefault_ ? defaultCallbacks_.EvtEndpointPurge : callbacks_.EvtEndpointPurge;
}

PFN_UCX_ENDPOINT_START Endpoint::startCallback() const {
  return isDefault_ ? defaultCallbacks_.EvtEndpointStart : callbacks_.EvtEndpointStart;
}

PFN_UCX_ENDPOINT_ABORT Endpoint::abortCallback() const {
  return isDefault_ ? defaultCallbacks_.EvtEndpointAbort : callbacks_.EvtEndpointAbort;
}

PFN_UCX_ENDPOINT_OK_TO_CANCEL_TRANSFERS Endpoint::okToCancelTransfersCallback() const {
  return isDefault_ ? defaultCallbacks_.EvtEndpointOkToCancelTransfers
                    : callbacks_.EvtEndpointOkToCancelTransfers;
}

void Endpoint::setQueue(wdf::Queue* queue) {
  if (queue->device() != controller()->device()) {
    bugCheck("UcxEndpointSetWdfIoQueue: the queue belongs to another device");
  }
  std::lock_guard lock(lock_);
  if (queue_ != nullptr) bugCheck("UcxEndpointSetWdfIoQueue: the endpoint already has its queue");
  queue->reference();
  queue_ = queue;
}

wdf::Queue* Endpoint::queueReferenced(ULONG streamId) {
  std::lock_guard lock(lock_);
  if (gone_) return nullptr;
  if (streamId == 0) {
    if (queue_) queue_->reference();
    return queue_;
  }
  if (streamsState_ != StreamsState::kOpen || streams_ == nullptr) return nullptr;
  return streams_->queueReferenced(streamId);
}

NTSTATUS Endpoint::beginHandshake(Handshake kind, const OperationPtr& operation) {
  std::lock_guard lock(lock_);
  if (gone_) return STATUS_DELETE_PENDING;
  OperationPtr& slot = kind == Handshake::kPurge ? pendingPurge_ : pendingAbort_;
  if (slot) return STATUS_INVALID_DEVICE_STATE;
  slot = operation;
  return STATUS_SUCCESS;
}

void Endpoint::completeHandshake(Handshake kind) {
  OperationPtr operation;
  {
    std::lock_guard lock(lock_);
    OperationPtr& slot = kind == Handshake::kPurge ? pendingPurge_ : pendingAbort_;
    if (!slot) {
      if (gone_) return;  // given up when the endpoint went
      bugCheck(kind == Handshake::kPurge ? "UcxEndpointPurgeComplete without a purge in progress"
                                         : "UcxEndpointAbortComplete without an abort in progress");
    }
    operation = std::move(slot);
  }
  operation->finish(STATUS_SUCCESS);
}

void Endpoint::abandonHandshake(Handshake kind, const OperationPtr& operation, NTSTATUS status) {
  {
    std::lock_guard lock(lock_);
    OperationPtr& slot = kind == Handshake::kPurge ? pendingPurge_ : pendingAbort_;
    if (slot != operation) return;
    slot.reset();
  }
  operation->finish(status);
}

bool Endpoint::handshakePending() {
  std::lock_guard lock(lock_);
  return pendingPurge_ || pendingAbort_;
}

NTSTATUS Endpoint::beginOpenStreams() {
  std::lock_guard lock(lock_);
  if (gone_) return STATUS_DELETE_PENDING;
  if (streamsState_ != StreamsState::kNone) return STATUS_INVALID_DEVICE_STATE;
  streamsState_ = StreamsState::kOpening;
  return STATUS_SUCCESS;
}

void Endpoint::streamsAdded(StaticStreams* streams) {
  std::lock_guard lock(lock_);
  if (streams_ != nullptr) bugCheck("static streams added twice for one opening");
  streams_ = streams;
}

void Endpoint::openStreamsFinished(bool opened) {
  StaticStreams* dropped = nullptr;
  {
    std::lock_guard lock(lock_);
    if (streamsState_ != StreamsState::kOpening) return;  // the endpoint went meanwhile
    if (opened) {
      streamsState_ = StreamsState::kOpen;
    } else {
      streamsState_ = StreamsState::kNone;
      dropped = std::exchange(streams_, nullptr);
    }
  }
  if (dropped) dropped->dereference();
}

StaticStreams* Endpoint::beginCloseStreams() {
  std::lock_guard lock(lock_);
  if (gone_ || streamsState_ != StreamsState::kOpen) return nullptr;
  streamsState_ = StreamsState::kClosing;
  streams_->reference();
  return streams_;
}

void Endpoint::closeStreamsFinished() {
  StaticStreams* dropped = nullptr;
  {
    std::lock_guard lock(lock_);
    if (streamsState_ != StreamsState::kClosing) return;
    streamsState_ = StreamsState::kNone;
    // The object itself stays a child of the endpoint, so handles the driver kept remain valid.
    dropped = std::exchange(streams_, nullptr);
  }
  if (dropped) dropped->dereference();
}

void Endpoint::onDelete() {
  wdf::Queue* queue = nullptr;
  OperationPtr purge;
  OperationPtr abort;
  StaticStreams* streams = nullptr;
  {
    std::lock_guard lock(lock_);
    gone_ = true;
    queue = queue_;
    purge = std::move(pendingPurge_);
    abort = std::move(pendingAbort_);
    streams = std::exchange(streams_, nullptr);
    streamsState_ = StreamsState::kNone;
  }
  if (purge) purge->finish(STATUS_DELETE_PENDING);
  if (abort) abort->finish(STATUS_DELETE_PENDING);
  if (streams) streams->dereference();
  // Waits until the driver has completed the queue's requests. The handle stays valid (deleted) until the
  // endpoint itself goes, so the driver's cleanup callbacks may still name it.
  if (queue) queue->deleteObject();
}

}  // namespace kernel::ucx

using kernel::ucx::Endpoint;
using kernel::ucx::Handshake;
using kernel::ucx::UsbDevice;

void UcxDefaultEndpointInitSetEventCallbacks(PUCXENDPOINT_INIT endpointInit,
                                             PUCX_DEFAULT_ENDPOINT_EVENT_CALLBACKS eventCallbacks) {
  if (endpointInit == nullptr || eventCallbacks == nullptr || !endpointInit->IsDefault) {
    kernel::bugCheck("UcxDefaultEndpointInitSetEventCallbacks: not the init of a default endpoint");
  }
  endpointInit->DefaultCallbacks = *eventCallbacks;
  endpointInit->CallbacksSet = true;
}

void UcxEndpointInitSetEventCallbacks(PUCXENDPOINT_INIT endpointInit,
                                      PUCX_ENDPOINT_EVENT_CALLBACKS eventCallbacks) {
  if (endpointInit == nullptr || eventCallbacks == nullptr || endpointInit->IsDefault) {
    kernel::bugCheck(
        "UcxEndpointInitSetEventCallbacks: not the init of an endpoint other than the default one");
  }
  endpointInit->Callbacks = *eventCallbacks;
  endpointInit->CallbacksSet = true;
}

NTSTATUS UcxEndpointCreate(UCXUSBDEVICE usbDevice, PUCXENDPOINT_INIT* endpointInit,
                           PWDF_OBJECT_ATTRIBUTES attributes, UCXENDPOINT* endpoint) {
  if (endpointInit == nullptr || *endpointInit == nullptr || endpoint == nullptr)
    return STATUS_INVALID_PARAMETER;
  Endpoint* made = nullptr;
  const NTSTATUS status =
      Endpoint::create(UsbDevice::from(usbDevice, "UcxEndpointCreate: not a UCX USB device"), **endpointInit,
                       attributes, &made);
  if (!NT_SUCCESS(status)) {
    *endpoint = nullptr;
    return status;
  }
  *endpointInit = nullptr;
  *endpoint = made->endpointHandle();
  return STATUS_SUCCESS;
}

void UcxEndpointSetWdfIoQueue(UCXENDPOINT endpoint, WDFQUEUE wdfQueue) {
  Endpoint::from(endpoint, "UcxEndpointSetWdfIoQueue: not a UCX endpoint")
      ->setQueue(kernel::wdf::Queue::from(wdfQueue, "UcxEndpointSetWdfIoQueue: not a queue"));
}

void UcxEndpointPurgeComplete(UCXENDPOINT endpoint) {
  Endpoint::from(endpoint, "UcxEndpointPurgeComplete: not a UCX endpoint")
      ->completeHandshake(Handshake::kPurge);
}

void UcxEndpointAbortComplete(UCXENDPOINT endpoint) {
  Endpoint::from(endpoint, "UcxEndpointAbortComplete: not a UCX endpoint")
      ->completeHandshake(Handshake::kAbort);
}
