#pragma once
/*
 * The USB stack's side of a UCX host controller: what the OS hub driver and class drivers above a
 * controller do with it, through the driver's own callback tables only.
 *
 * Promises:
 * - attach() finds a live controller; a HostSide holds a reference on it (and on every USB device and
 *   endpoint it created) so handles stay valid; once the controller is deleted with its device, calls fail
 *   with STATUS_DELETE_PENDING (URBs with USBD_STATUS_DEVICE_GONE) and deleting a device or endpoint only
 *   lets go of it.
 * - Calls that return an answer (device and endpoint creation, capability, frame number, static-streams
 *   add) run the driver's callback on the calling thread. Everything else returns an Operation at once and
 *   runs the callback on the driver's dispatch threads; the operation completes when the driver completes
 *   the request or makes the completion call (purge, abort, controller reset), or, for start and
 *   ok-to-cancel, when the callback returns. Callbacks given here run on this HostSide's completion thread
 *   in completion order, with no driver lock held (ucx_operation.h).
 * - Handles are checked: a USB device or endpoint this HostSide did not create, or has deleted, gives
 *   STATUS_INVALID_HANDLE without reaching the driver. A bad record size or count is passed on as given
 *   (the driver checks those); the memory behind it is always large enough for the record type.
 * - URBs: the URB gets USBD_STATUS_PENDING and its buffer (address or MDL) just before it is sent as an
 *   internal device control request (IOCTL_INTERNAL_USB_SUBMIT_URB) to the endpoint's queue, or to the
 *   queue of an open stream. An endpoint without a queue, or a stream that is not open, completes at once
 *   with STATUS_INVALID_PARAMETER and USBD_STATUS_INVALID_PIPE_HANDLE. Root-hub control URBs go to the root
 *   hub's callback for their setup packet; a setup packet no callback takes completes at once with
 *   STATUS_INVALID_DEVICE_REQUEST and USBD_STATUS_STALL_PID, as a stall.
 * - Purge and abort: one of each at a time per endpoint (another gives STATUS_INVALID_DEVICE_STATE), and a
 *   USB device or endpoint with one in progress is not deleted (STATUS_INVALID_DEVICE_STATE).
 * - Static streams: open calls the add callback, checks that every stream has its queue, then sends the
 *   open URB to the enable callback; the streams are open once that completes with success. Close sends the
 *   close URB to the disable callback; streams are closed from then on.
 * - The destructor refuses new operations (they complete at once with STATUS_CANCELLED, without reaching
 *   the driver and without their callback, also when a callback starts them), cancels every request still
 * out, waits until every operation has completed (a handshake the driver never answers holds it), runs the
 * callbacks already due, and stops the completion thread. It must not run on that thread. Does not: enumerate
 * devices, read descriptors or keep hub state (that is the stack above), or order calls on one device: the
 * caller serialises what must not overlap (deleting a device while creating its endpoints, for example).
 */
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/kernel/guid.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/ucx_controller.h"
#include "platform/kernel/ucx_endpoint.h"
#include "platform/kernel/ucx_object.h"
#include "platform/kernel/ucx_operation.h"
#include "platform/kernel/ucx_root_hub.h"
#include "platform/kernel/ucx_static_streams.h"
#include "platform/kernel/ucx_usb_device.h"
#include "platform/kernel/urb_buffer.h"
#include "platform/kernel/usb_chapter9.h"

namespace kernel::ucx {

class CompletionThread;

class HostSide {
 public:
  using Callback = Operation::Callback;

  // The first live controller (of `device` when given); null when there is none.
  static std::unique_ptr<HostSide> attach(WDFDEVICE device = nullptr);
  explicit HostSide(UCXCONTROLLER controller);
  ~HostSide();
  HostSide(const HostSide&) = delete;
  HostSide& operator=(const HostSide&) = delete;

  // The controller.
  UCXCONTROLLER controller() const { return controller_->controllerHandle(); }
  std::u16string friendlyName() const { return controller_->friendlyName(); }
  NTSTATUS queryUsbCapability(const GUID& capability, std::span<uint8_t> output, ULONG* resultLength);
  NTSTATUS currentFrameNumber(ULONG* frameNumber);
  OperationPtr resetController(Callback callback = {});
  UCX_CONTROLLER_RESET_COMPLETE_INFO lastResetInfo() const { return controller_->lastResetInfo(); }

  // The root hub. The records are the operation's (Operation::record); Size is set to `recordSize`.
  OperationPtr rootHubGetInfo(ULONG recordSize = sizeof(ROOTHUB_INFO), Callback callback = {});
  OperationPtr rootHubGet20PortInfo(USHORT numberOfPorts, USHORT portInfoSize = sizeof(ROOTHUB_20PORT_INFO),
                                    ULONG recordSize = sizeof(ROOTHUB_20PORTS_INFO), Callback callback = {});
  OperationPtr rootHubGet30PortInfo(USHORT numberOfPorts, USHORT portInfoSize = sizeof(ROOTHUB_30PORT_INFO),
                                    ULONG recordSize = sizeof(ROOTHUB_30PORTS_INFO), Callback callback = {});
  OperationPtr rootHubControl(usb::UrbBuffer urb, Callback callback = {});
  OperationPtr rootHubInterrupt(usb::UrbBuffer urb, Callback callback = {});

  // USB devices.
  NTSTATUS createUsbDevice(const UCXUSBDEVICE_INFO& info, UCXUSBDEVICE* usbDevice);
  NTSTATUS deleteUsbDevice(UCXUSBDEVICE usbDevice);
  // The address is the record's (USBDEVICE_ADDRESS) once the operation succeeded.
  OperationPtr addressDevice(UCXUSBDEVICE usbDevice, Callback callback = {});
  OperationPtr enableDevice(UCXUSBDEVICE usbDevice, UCXENDPOINT defaultEndpoint, Callback callback = {});
  OperationPtr disableDevice(UCXUSBDEVICE usbDevice, UCXENDPOINT defaultEndpoint, Callback callback = {});
  OperationPtr resetDevice(UCXUSBDEVICE usbDevice, UCXENDPOINT defaultEndpoint,
                           std::vector<UCXENDPOINT> endpointsToDisable, Callback callback = {});
  OperationPtr updateDevice(UCXUSBDEVICE usbDevice, Callback callback = {});
  OperationPtr hubInfo(UCXUSBDEVICE usbDevice, Callback callback = {});
  OperationPtr configureEndpoints(UCXUSBDEVICE usbDevice, std::vector<UCXENDPOINT> endpointsToEnable,
                                  std::vector<UCXENDPOINT> endpointsToDisable, Callback callback = {});

  // Endpoints.
  NTSTATUS addDefaultEndpoint(UCXUSBDEVICE usbDevice, ULONG maxPacketSize, UCXENDPOINT* endpoint);
  NTSTATUS addEndpoint(UCXUSBDEVICE usbDevice, const USB_ENDPOINT_DESCRIPTOR& descriptor,
                       const USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR* companion, UCXENDPOINT* endpoint);
  NTSTATUS deleteEndpoint(UCXENDPOINT endpoint);
  OperationPtr submitUrb(UCXENDPOINT endpoint, usb::UrbBuffer urb, Callback callback = {});
  OperationPtr submitStreamUrb(UCXENDPOINT endpoint, ULONG streamId, usb::UrbBuffer urb,
                               Callback callback = {});
  OperationPtr purgeEndpoint(UCXENDPOINT endpoint, Callback callback = {});
  OperationPtr abortEndpoint(UCXENDPOINT endpoint, Callback callback = {});
  OperationPtr startEndpoint(UCXENDPOINT endpoint, Callback callback = {});
  OperationPtr okToCancelTransfers(UCXENDPOINT endpoint, Callback callback = {});
  OperationPtr resetEndpoint(UCXENDPOINT endpoint, Callback callback = {});
  OperationPtr updateDefaultEndpoint(UCXENDPOINT endpoint, ULONG maxPacketSize, Callback callback = {});
  OperationPtr openStaticStreams(UCXENDPOINT endpoint, ULONG numberOfStreams, Callback callback = {});
  OperationPtr closeStaticStreams(UCXENDPOINT endpoint, Callback callback = {});
  // The queue that takes the endpoint's URBs for `streamId` (0: its own); null when none. Valid while the
  // endpoint lives.
  WDFQUEUE endpointQueue(UCXENDPOINT endpoint, ULONG streamId = 0);

 private:
  explicit HostSide(Controller* controller);  // adopts the reference

  // Any of the driver's request callbacks with the same signature.
  using DeviceCallback = void (*UCX_USBDEVICE_EVENT_CALLBACKS::*)(UCXCONTROLLER, WDFREQUEST);
  // Fills the record; STATUS_INVALID_HANDLE stops the call.
  using RecordFiller = std::function<NTSTATUS(void* record, Operation& operation)>;

  OperationPtr newOperation(Callback callback);
  ObjectRef<UsbDevice> ownedUsbDevice(UCXUSBDEVICE handle);
  ObjectRef<Endpoint> ownedEndpoint(UCXENDPOINT handle);
  // Sends the operation's request to `invoke` on the driver's threads, unless `object` has been deleted
  // by then; a request that cannot reach the driver is completed with STATUS_DELETE_PENDING.
  void postRequest(const OperationPtr& operation, ULONG ioControlCode, PVOID arg1,
                   ObjectRef<wdf::Object> object, std::function<void(WDFREQUEST)> invoke);
  OperationPtr deviceRequest(UCXUSBDEVICE usbDevice, DeviceCallback member, size_t recordSize,
                             const RecordFiller& fill, Callback callback);
  OperationPtr endpointHandshake(UCXENDPOINT endpoint, Handshake kind, Callback callback);
  OperationPtr endpointNotice(UCXENDPOINT endpoint, bool start, Callback callback);
  OperationPtr rootHubPortInfo(bool usb30, USHORT numberOfPorts, USHORT portInfoSize, ULONG recordSize,
                               Callback callback);
  OperationPtr rootHubUrb(usb::UrbBuffer urb, bool interrupt, Callback callback);
  NTSTATUS addEndpointWith(UCXUSBDEVICE usbDevice, UCXENDPOINT_INIT& init, UCXENDPOINT* endpoint,
                           const std::function<NTSTATUS(UsbDevice&, UCXENDPOINT_INIT&)>& invoke);

  Controller* const controller_;  // referenced
  const std::shared_ptr<CompletionThread> thread_;

  std::mutex lock_;
  std::unordered_map<UCXUSBDEVICE, UsbDevice*> usbDevices_;  // referenced
  std::unordered_map<UCXENDPOINT, Endpoint*> endpoints_;     // referenced
  std::vector<std::weak_ptr<Operation>> operations_;         // for the destructor
  size_t pruneAt_ = 64;
  bool closing_ = false;
};

}  // namespace kernel::ucx
