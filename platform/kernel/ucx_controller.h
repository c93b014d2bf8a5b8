#pragma once
/*
 * UCX host controllers: the object through which a host controller driver presents itself to the USB
 * stack, its event callbacks, and the host-controller device controls.
 *
 * Promises to the driver:
 * - UcxControllerCreate makes one controller per framework device (a second gets
 *   STATUS_INVALID_DEVICE_STATE) as a child of the device, with the friendly name and the four callbacks of
 *   the config, all of which are required (else STATUS_INVALID_PARAMETER). Pool failure gives
 *   STATUS_INSUFFICIENT_RESOURCES.
 * - Callbacks run at PASSIVE_LEVEL on platform threads, never on the USB stack side's own thread for the
 *   ones that end with a completion call or a request (EvtControllerReset here); EvtControllerUsbDeviceAdd,
 *   EvtControllerQueryUsbCapability and EvtControllerGetCurrentFrameNumber return their answer and run on
 *   the calling thread. A capability answer longer than the output buffer is a bug check.
 * - EvtControllerReset is answered with UcxControllerResetComplete, on any thread, once per reset; a call
 *   without a reset in progress is a bug check.
 * - UcxIoDeviceControl takes the device controls that belong to the host-controller stack (root hub name,
 *   driver key name, USB user requests), completes them with STATUS_NOT_SUPPORTED and returns TRUE; for
 *   every other code, and on a device without a controller, it returns FALSE and leaves the request alone.
 * - Deleting the controller (with its device) waits until every callback that is running has returned;
 *   no callback starts afterwards.
 * Does not: power-manage, enumerate a real bus, answer the root hub's descriptors itself, or take
 * controller state from the reset answer (it is recorded for the stack side).
 */
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "platform/kernel/guid.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/ucx_object.h"
#include "platform/kernel/ucx_operation.h"
#include "platform/kernel/wdf_device.h"
#include "platform/kernel/wdf_request.h"

struct UCXUSBDEVICE_INFO;
using PUCXUSBDEVICE_INFO = UCXUSBDEVICE_INFO*;

// The interface under which host controllers are listed.
inline constexpr GUID GUID_DEVINTERFACE_USB_HOST_CONTROLLER = {
    0x3ABF6F2D, 0x71C4, 0x462A, {0x8A, 0x92, 0x1E, 0x68, 0x61, 0xE6, 0xAF, 0x27}};
// Capabilities the stack asks a controller about.
inline constexpr GUID GUID_USB_CAPABILITY_CHAINED_MDLS = {
    0xF5CEEB23, 0xAD90, 0x458C, {0x97, 0x9A, 0xD5, 0x9B, 0x3A, 0xD6, 0x88, 0x4F}};
inline constexpr GUID GUID_USB_CAPABILITY_FUNCTION_SUSPEND = {
    0xF4563183, 0xD66E, 0x42BD, {0xBD, 0x53, 0x1A, 0xC7, 0xB0, 0x4C, 0xD5, 0x9D}};
inline constexpr GUID GUID_USB_CAPABILITY_CLEAR_TT_BUFFER_ON_ASYNC_TRANSFER_CANCEL = {
    0x09B76D52, 0x0A6D, 0x4E4F, {0xA9, 0x11, 0xD0, 0x36, 0xD1, 0x92, 0x94, 0x97}};

// Device controls of the host-controller stack, taken by UcxIoDeviceControl.
constexpr ULONG IOCTL_USB_GET_ROOT_HUB_NAME = 0x220408;
constexpr ULONG IOCTL_GET_HCD_DRIVERKEY_NAME = 0x220424;
constexpr ULONG IOCTL_USB_USER_REQUEST = 0x220438;

using EVT_UCX_CONTROLLER_USBDEVICE_ADD = NTSTATUS(UCXCONTROLLER controller, PUCXUSBDEVICE_INFO usbDeviceInfo,
                                                  PUCXUSBDEVICE_INIT usbDeviceInit);
using EVT_UCX_CONTROLLER_QUERY_USB_CAPABILITY = NTSTATUS(UCXCONTROLLER controller, const GUID* capabilityType,
                                                         ULONG outputBufferLength, PVOID outputBuffer,
                                                         ULONG* resultLength);
using EVT_UCX_CONTROLLER_RESET = void(UCXCONTROLLER controller);
using EVT_UCX_CONTROLLER_GET_CURRENT_FRAMENUMBER = NTSTATUS(UCXCONTROLLER controller, ULONG* frameNumber);
using PFN_UCX_CONTROLLER_USBDEVICE_ADD = EVT_UCX_CONTROLLER_USBDEVICE_ADD*;
using PFN_UCX_CONTROLLER_QUERY_USB_CAPABILITY = EVT_UCX_CONTROLLER_QUERY_USB_CAPABILITY*;
using PFN_UCX_CONTROLLER_RESET = EVT_UCX_CONTROLLER_RESET*;
using PFN_UCX_CONTROLLER_GET_CURRENT_FRAMENUMBER = EVT_UCX_CONTROLLER_GET_CURRENT_FRAMENUMBER*;

// Characters of the friendly name, the terminating zero included.
constexpr size_t UCX_CONTROLLER_FRIENDLY_NAME_CAPACITY = 64;

struct UCX_CONTROLLER_CONFIG {
  ULONG Size;
  WCHAR FriendlyName[UCX_CONTROLLER_FRIENDLY_NAME_CAPACITY];  // zero-terminated
  PFN_UCX_CONTROLLER_USBDEVICE_ADD EvtControllerUsbDeviceAdd;
  PFN_UCX_CONTROLLER_QUERY_USB_CAPABILITY EvtControllerQueryUsbCapability;
  PFN_UCX_CONTROLLER_RESET EvtControllerReset;
  PFN_UCX_CONTROLLER_GET_CURRENT_FRAMENUMBER EvtControllerGetCurrentFrameNumber;
};
using PUCX_CONTROLLER_CONFIG = UCX_CONTROLLER_CONFIG*;

// Zeroes the config and copies the name, cut to the capacity.
void UCX_CONTROLLER_CONFIG_INIT(PUCX_CONTROLLER_CONFIG config, const WCHAR* friendlyName);

enum UCX_CONTROLLER_STATE : ULONG {
  UcxControllerStateLost = 0,
  UcxControllerStatePreserved = 1,
};

struct UCX_CONTROLLER_RESET_COMPLETE_INFO {
  ULONG Size;
  UCX_CONTROLLER_STATE UcxControllerState;
  BOOLEAN UcxCoordinated;
};
using PUCX_CONTROLLER_RESET_COMPLETE_INFO = UCX_CONTROLLER_RESET_COMPLETE_INFO*;

inline void UCX_CONTROLLER_RESET_COMPLETE_INFO_INIT(PUCX_CONTROLLER_RESET_COMPLETE_INFO info,
                                                    UCX_CONTROLLER_STATE state, BOOLEAN coordinated) {
  *info = {};
  info->Size = sizeof(UCX_CONTROLLER_RESET_COMPLETE_INFO);
  info->UcxControllerState = state;
  info->UcxCoordinated = coordinated;
}

NTSTATUS UcxControllerCreate(WDFDEVICE device, PUCX_CONTROLLER_CONFIG config,
                             PWDF_OBJECT_ATTRIBUTES attributes, UCXCONTROLLER* controller);
void UcxControllerResetComplete(UCXCONTROLLER controller, PUCX_CONTROLLER_RESET_COMPLETE_INFO info);
BOOLEAN UcxIoDeviceControl(WDFDEVICE device, WDFREQUEST request, size_t outputBufferLength,
                           size_t inputBufferLength, ULONG ioControlCode);

namespace kernel::ucx {

class RootHub;

class Controller final : public UcxObject {
 public:
  static Controller* from(UCXCONTROLLER handle, const char* what);
  UCXCONTROLLER controllerHandle() { return static_cast<UCXCONTROLLER>(handle()); }

  static NTSTATUS create(wdf::Device* device, const UCX_CONTROLLER_CONFIG& config,
                         const WDF_OBJECT_ATTRIBUTES* attributes, Controller** controller);
  // The first live controller (of `device` when it is not null), with a reference for the caller.
  static Controller* findReferenced(WDFDEVICE device);

  const UCX_CONTROLLER_CONFIG& config() const { return config_; }
  wdf::Device* device() const { return device_; }
  std::u16string friendlyName() const;

  // Every call into the driver is made between enter() and leave(); enter() fails once deletion began.
  bool enter();
  void leave();
  // Runs `task` on the driver's dispatch threads inside enter()/leave(); false when the controller goes
  // or no dispatch thread can be had.
  bool post(std::function<void()> task);

  // The root hub, set once by its creation; null before, and once the controller is being deleted.
  // Read it only between enter() and leave().
  RootHub* rootHub();
  NTSTATUS attachRootHub(RootHub* rootHub);

  // The reset handshake: STATUS_INVALID_DEVICE_STATE while one is in progress.
  NTSTATUS beginReset(const OperationPtr& operation);
  void resetComplete(const UCX_CONTROLLER_RESET_COMPLETE_INFO& info);
  UCX_CONTROLLER_RESET_COMPLETE_INFO lastResetInfo();

 private:
  Controller(wdf::Device* device, const UCX_CONTROLLER_CONFIG& config);
  ~Controller() override = default;
  void onDelete() override;

  wdf::Device* const device_;
  const UCX_CONTROLLER_CONFIG config_;

  std::mutex lock_;
  std::condition_variable idle_;
  ULONG activeCalls_ = 0;
  bool closing_ = false;
  RootHub* rootHub_ = nullptr;  // referenced
  OperationPtr pendingReset_;
  UCX_CONTROLLER_RESET_COMPLETE_INFO lastResetInfo_{};
};

// enter()/leave() as a scope; false (and nothing to leave) when the controller is going.
class ControllerCall {
 public:
  explicit ControllerCall(Controller* controller) : controller_(controller->enter() ? controller : nullptr) {}
  ~ControllerCall() {
    if (controller_) controller_->leave();
  }
  ControllerCall(const ControllerCall&) = delete;
  ControllerCall& operator=(const ControllerCall&) = delete;
  explicit operator bool() const { return controller_ != nullptr; }

 private:
  Controller* controller_;
};

}  // namespace kernel::ucx
