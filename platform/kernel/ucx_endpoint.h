#pragma once
/*
 * UCX endpoints: one per endpoint of a USB device, each with the framework queue on which its URBs
 * arrive, its purge, start and abort callbacks and their completion calls.
 *
 * Promises to the driver:
 * - EvtUsbDeviceDefaultEndpointAdd and EvtUsbDeviceEndpointAdd get an init on which the driver sets the
 *   default-endpoint or the endpoint callbacks (the wrong kind for the init is a bug check) and then
 *   calls UcxEndpointCreate once, which consumes it. Purge, start, abort and ok-to-cancel are required, so
 *   are the default-endpoint update and the endpoint reset; the three static-streams callbacks are
 *   optional (without them the stack side cannot open streams). The endpoint is a child of its USB device.
 * - UcxEndpointSetWdfIoQueue hands over the queue (a queue of the controller's device, set once; anything
 *   else is a bug check). From then on the endpoint owns it: the queue is deleted with the endpoint, so a
 *   handle kept in the driver's context stays valid as long as the endpoint does. Every URB the stack sends
 *   to the endpoint goes to that queue (EvtIoInternalDeviceControl with IOCTL_INTERNAL_USB_SUBMIT_URB).
 * - EvtEndpointPurge is answered by one UcxEndpointPurgeComplete, EvtEndpointAbort by one
 *   UcxEndpointAbortComplete, on any thread, once the driver has done it; a completion call without its
 *   callback in progress is a bug check, except on an endpoint already deleted, where it is ignored.
 *   EvtEndpointStart and EvtEndpointOkToCancelTransfers need no answer.
 * - EvtDefaultEndpointUpdate gets a request whose Arg1 is DEFAULT_ENDPOINT_UPDATE; EvtEndpointReset gets
 *   the endpoint and a request without a record. The driver completes both.
 * - All of these run at PASSIVE_LEVEL on the driver's dispatch threads.
 * Does not: order purge, abort and start for the driver (the stack side does), or keep transfers itself.
 */
#include <mutex>
#include <vector>

#include "platform/kernel/nt_types.h"
#include "platform/kernel/ucx_object.h"
#include "platform/kernel/ucx_operation.h"
#include "platform/kernel/ucx_usb_device.h"
#include "platform/kernel/usb_chapter9.h"
#include "platform/kernel/wdf_queue.h"
#include "platform/kernel/wdf_request.h"

struct DEFAULT_ENDPOINT_UPDATE {
  USBDEVICE_MGMT_HEADER Header;
  UCXENDPOINT DefaultEndpoint;
  ULONG MaxPacketSize;
};

using EVT_UCX_ENDPOINT_PURGE = void(UCXCONTROLLER controller, UCXENDPOINT endpoint);
using EVT_UCX_ENDPOINT_START = void(UCXCONTROLLER controller, UCXENDPOINT endpoint);
using EVT_UCX_ENDPOINT_ABORT = void(UCXCONTROLLER controller, UCXENDPOINT endpoint);
using EVT_UCX_ENDPOINT_OK_TO_CANCEL_TRANSFERS = void(UCXENDPOINT endpoint);
using EVT_UCX_DEFAULT_ENDPOINT_UPDATE = void(UCXCONTROLLER controller, WDFREQUEST request);
using EVT_UCX_ENDPOINT_RESET = void(UCXCONTROLLER controller, UCXENDPOINT endpoint, WDFREQUEST request);
using EVT_UCX_ENDPOINT_STATIC_STREAMS_ADD = NTSTATUS(UCXENDPOINT endpoint, ULONG numberOfStreams,
                                                     PUCXSSTREAMS_INIT staticStreamsInit);
using EVT_UCX_ENDPOINT_STATIC_STREAMS_ENABLE = void(UCXENDPOINT endpoint, UCXSSTREAMS staticStreams,
                                                    WDFREQUEST request);
using EVT_UCX_ENDPOINT_STATIC_STREAMS_DISABLE = void(UCXENDPOINT endpoint, UCXSSTREAMS staticStreams,
                                                     WDFREQUEST request);
using PFN_UCX_ENDPOINT_PURGE = EVT_UCX_ENDPOINT_PURGE*;
using PFN_UCX_ENDPOINT_START = EVT_UCX_ENDPOINT_START*;
using PFN_UCX_ENDPOINT_ABORT = EVT_UCX_ENDPOINT_ABORT*;
using PFN_UCX_ENDPOINT_OK_TO_CANCEL_TRANSFERS = EVT_UCX_ENDPOINT_OK_TO_CANCEL_TRANSFERS*;
using PFN_UCX_DEFAULT_ENDPOINT_UPDATE = EVT_UCX_DEFAULT_ENDPOINT_UPDATE*;
using PFN_UCX_ENDPOINT_RESET = EVT_UCX_ENDPOINT_RESET*;
using PFN_UCX_ENDPOINT_STATIC_STREAMS_ADD = EVT_UCX_ENDPOINT_STATIC_STREAMS_ADD*;
using PFN_UCX_ENDPOINT_STATIC_STREAMS_ENABLE = EVT_UCX_ENDPOINT_STATIC_STREAMS_ENABLE*;
using PFN_UCX_ENDPOINT_STATIC_STREAMS_DISABLE = EVT_UCX_ENDPOINT_STATIC_STREAMS_DISABLE*;

struct UCX_DEFAULT_ENDPOINT_EVENT_CALLBACKS {
  ULONG Size;
  PFN_UCX_ENDPOINT_PURGE EvtEndpointPurge;
  PFN_UCX_ENDPOINT_START EvtEndpointStart;
  PFN_UCX_ENDPOINT_ABORT EvtEndpointAbort;
  PFN_UCX_ENDPOINT_OK_TO_CANCEL_TRANSFERS EvtEndpointOkToCancelTransfers;
  PFN_UCX_DEFAULT_ENDPOINT_UPDATE EvtDefaultEndpointUpdate;
};
using PUCX_DEFAULT_ENDPOINT_EVENT_CALLBACKS = UCX_DEFAULT_ENDPOINT_EVENT_CALLBACKS*;

inline void UCX_DEFAULT_ENDPOINT_EVENT_CALLBACKS_INIT(
    PUCX_DEFAULT_ENDPOINT_EVENT_CALLBACKS callbacks, PFN_UCX_ENDPOINT_PURGE purge,
    PFN_UCX_ENDPOINT_START start, PFN_UCX_ENDPOINT_ABORT abort,
    PFN_UCX_ENDPOINT_OK_TO_CANCEL_TRANSFERS okToCancelTransfers, PFN_UCX_DEFAULT_ENDPOINT_UPDATE update) {
  *callbacks = {};
  callbacks->Size = sizeof(UCX_DEFAULT_ENDPOINT_EVENT_CALLBACKS);
  callbacks->EvtEndpointPurge = purge;
  callbacks->EvtEndpointStart = start;
  callbacks->EvtEndpointAbort = abort;
  callbacks->EvtEndpointOkToCancelTransfers = okToCancelTransfers;
  callbacks->EvtDefaultEndpointUpdate = update;
}

struct UCX_ENDPOINT_EVENT_CALLBACKS {
  ULONG Size;
  PFN_UCX_ENDPOINT_PURGE EvtEndpointPurge;
  PFN_UCX_ENDPOINT_START EvtEndpointStart;
  PFN_UCX_ENDPOINT_ABORT EvtEndpointAbort;
  PFN_UCX_ENDPOINT_RESET EvtEndpointReset;
  PFN_UCX_ENDPOINT_OK_TO_CANCEL_TRANSFERS EvtEndpointOkToCancelTransfers;
  PFN_UCX_ENDPOINT_STATIC_STREAMS_ADD EvtEndpointStaticStreamsAdd;
  PFN_UCX_ENDPOINT_STATIC_STREAMS_ENABLE EvtEndpointStaticStreamsEnable;
  PFN_UCX_ENDPOINT_STATIC_STREAMS_DISABLE EvtEndpointStaticStreamsDisable;
};
using PUCX_ENDPOINT_EVENT_CALLBACKS = UCX_ENDPOINT_EVENT_CALLBACKS*;

inline void UCX_ENDPOINT_EVENT_CALLBACKS_INIT(PUCX_ENDPOINT_EVENT_CALLBACKS callbacks,
                                              PFN_UCX_ENDPOINT_PURGE purge, PFN_UCX_ENDPOINT_START start,
                                              PFN_UCX_ENDPOINT_ABORT abort, PFN_UCX_ENDPOINT_RESET reset,
                                              PFN_UCX_ENDPOINT_OK_TO_CANCEL_TRANSFERS okToCancelTransfers,
                                              PFN_UCX_ENDPOINT_STATIC_STREAMS_ADD staticStreamsAdd,
                                              PFN_UCX_ENDPOINT_STATIC_STREAMS_ENABLE staticStreamsEnable,
                                              PFN_UCX_ENDPOINT_STATIC_STREAMS_DISABLE staticStreamsDisable) {
  *callbacks = {};
  callbacks->Size = sizeof(UCX_ENDPOINT_EVENT_CALLBACKS);
  callbacks->EvtEndpointPurge = purge;
  callbacks->EvtEndpointStart = start;
  callbacks->EvtEndpointAbort = abort;
  callbacks->EvtEndpointReset = reset;
  callbacks->EvtEndpointOkToCancelTransfers = okToCancelTransfers;
  callbacks->EvtEndpointStaticStreamsAdd = staticStreamsAdd;
  callbacks->EvtEndpointStaticStreamsEnable = staticStreamsEnable;
  callbacks->EvtEndpointStaticStreamsDisable = staticStreamsDisable;
}

namespace kernel::ucx {
class Endpoint;
}

// Made by the platform for one endpoint-add callback; the driver only passes it on.
struct UCXENDPOINT_INIT {
  UCXUSBDEVICE UsbDevice = nullptr;
  bool IsDefault = false;
  ULONG MaxPacketSize = 0;               // the default endpoint's
  USB_ENDPOINT_DESCRIPTOR Descriptor{};  // the other endpoints'
  bool CallbacksSet = false;
  UCX_DEFAULT_ENDPOINT_EVENT_CALLBACKS DefaultCallbacks{};
  UCX_ENDPOINT_EVENT_CALLBACKS Callbacks{};
  kernel::ucx::Endpoint* Created = nullptr;  // with a reference for the platform
};

void UcxDefaultEndpointInitSetEventCallbacks(PUCXENDPOINT_INIT endpointInit,
                                             PUCX_DEFAULT_ENDPOINT_EVENT_CALLBACKS eventCallbacks);
void UcxEndpointInitSetEventCallbacks(PUCXENDPOINT_INIT endpointInit,
                                      PUCX_ENDPOINT_EVENT_CALLBACKS eventCallbacks);
NTSTATUS UcxEndpointCreate(UCXUSBDEVICE usbDevice, PUCXENDPOINT_INIT* endpointInit,
                           PWDF_OBJECT_ATTRIBUTES attributes, UCXENDPOINT* endpoint);
void UcxEndpointSetWdfIoQueue(UCXENDPOINT endpoint, WDFQUEUE wdfQueue);
void UcxEndpointPurgeComplete(UCXENDPOINT endpoint);
void UcxEndpointAbortComplete(UCXENDPOINT endpoint);

namespace kernel::ucx {

class StaticStreams;

enum class Handshake { kPurge, kAbort };

class Endpoint final : public UcxObject {
 public:
  static Endpoint* from(UCXENDPOINT handle, const char* what);
  UCXENDPOINT endpointHandle() { return static_cast<UCXENDPOINT>(handle()); }

  static NTSTATUS create(UsbDevice* usbDevice, UCXENDPOINT_INIT& init,
                         const WDF_OBJECT_ATTRIBUTES* attributes, Endpoint** endpoint);

  UsbDevice* usbDevice() const { return usbDevice_; }
  Controller* controller() const { return usbDevice_->controller(); }
  bool isDefault() const { return isDefault_; }
  // 0 for the default endpoint.
  UCHAR address() const { return isDefault_ ? 0 : descriptor_.bEndpointAddress; }
  ULONG maxPacketSize() const { return isDefault_ ? maxPacketSize_ : descriptor_.wMaxPacketSize; }
  const UCX_DEFAULT_ENDPOINT_EVENT_CALLBACKS& defaultCallbacks() const { return defaultCallbacks_; }
  const UCX_ENDPOINT_EVENT_CALLBACKS& callbacks() const { return callbacks_; }
  // The ones both kinds have.
  PFN_UCX_ENDPOINT_PURGE purgeCallback() const;
  PFN_UCX_ENDPOINT_START startCallback() const;
  PFN_UCX_ENDPOINT_ABORT abortCallback() const;
  PFN_UCX_ENDPOINT_OK_TO_CANCEL_TRANSFERS okToCancelTransfersCallback() const;

  void setQueue(wdf::Queue* queue);
  // The queue that takes URBs for `streamId` (0: the endpoint's own), with a reference for the caller;
  // null when there is none (no queue set, no such open stream, endpoint deleted).
  wdf::Queue* queueReferenced(ULONG streamId);

  // Purge and abort: STATUS_INVALID_DEVICE_STATE while the same one is in progress.
  NTSTATUS beginHandshake(Handshake kind, const OperationPtr& operation);
  void completeHandshake(Handshake kind);
  // Ends `operation` with `status` when it is still the one in progress (its callback could not be run).
  void abandonHandshake(Handshake kind, const OperationPtr& operation, NTSTATUS status);
  bool handshakePending();

  // Static streams: opening (the add made `streams`, the enable request is out), open, closing.
  NTSTATUS beginOpenStreams();                // STATUS_INVALID_DEVICE_STATE unless none are open or opening
  void streamsAdded(StaticStreams* streams);  // takes the platform's reference
  void openStreamsFinished(bool opened);
  StaticStreams* beginCloseStreams();  // referenced; null unless open
  void closeStreamsFinished();

 private:
  Endpoint(UsbDevice* usbDevice, const UCXENDPOINT_INIT& init);
  ~Endpoint() override;
  void onDelete() override;

  enum class StreamsState { kNone, kOpening, kOpen, kClosing };

  UsbDevice* const usbDevice_;
  const bool isDefault_;
  const ULONG maxPacketSize_;
  const USB_ENDPOINT_DESCRIPTOR descriptor_;
  const UCX_DEFAULT_ENDPOINT_EVENT_CALLBACKS defaultCallbacks_;
  const UCX_ENDPOINT_EVENT_CALLBACKS callbacks_;

  std::mutex lock_;
  bool gone_ = false;
  wdf::Queue* queue_ = nullptr;  // referenced
  OperationPtr pendingPurge_;
  OperationPtr pendingAbort_;
  StreamsState streamsState_ = StreamsState::kNone;
  StaticStreams* streams_ = nullptr;  // referenced while opening, open or closing
};

}  // namespace kernel::ucx
