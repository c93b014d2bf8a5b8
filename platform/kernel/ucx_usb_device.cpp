#include "platform/kernel/ucx_usb_device.h"

#include <algorithm>

#include "platform/kernel/bug_check.h"
#include "platform/kernel/ucx_endpoint.h"

namespace kernel::ucx {

namespace {

bool complete(const UCX_USBDEVICE_EVENT_CALLBACKS& callbacks) {
  return callbacks.Size == sizeof(UCX_USBDEVICE_EVENT_CALLBACKS) &&
         callbacks.EvtUsbDeviceEndpointsConfigure && callbacks.EvtUsbDeviceEnable &&
         callbacks.EvtUsbDeviceDisable && callbacks.EvtUsbDeviceReset && callbacks.EvtUsbDeviceAddress &&
         callbacks.EvtUsbDeviceUpdate && callbacks.EvtUsbDeviceHubInfo &&
         callbacks.EvtUsbDeviceDefaultEndpointAdd && callbacks.EvtUsbDeviceEndpointAdd;
}

}  // namespace

UsbDevice* UsbDevice::from(UCXUSBDEVICE handle, const char* what) {
  return static_cast<UsbDevice*>(Object::fromHandle(handle, objectKind(UcxKind::kUsbDevice), what));
}

UsbDevice::UsbDevice(Controller* controller, const UCXUSBDEVICE_INIT& init)
    : UcxObject(UcxKind::kUsbDevice, controller),
      controller_(controller),
      callbacks_(init.Callbacks),
      info_(init.Info) {}

NTSTATUS UsbDevice::create(Controller* controller, UCXUSBDEVICE_INIT& init,
                           const WDF_OBJECT_ATTRIBUTES* attributes, UsbDevice** usbDevice) {
  if (init.Controller != controller->controllerHandle())
    bugCheck("UcxUsbDeviceCreate: init of another controller");
  if (init.Created != nullptr) return STATUS_INVALID_DEVICE_STATE;
  if (!init.CallbacksSet || !complete(init.Callbacks)) return STATUS_INVALID_PARAMETER;
  auto* made = new (NonPagedPool, wdf::kObjectTag) UsbDevice(controller, init);
  if (made == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  const NTSTATUS status = made->finishCreate(attributes);
  if (!NT_SUCCESS(status)) {
    made->dereference();
    return status;
  }
  made->reference();  // the platform's, handed over through the init
  init.Created = made;
  *usbDevice = made;
  return STATUS_SUCCESS;
}

void UsbDevice::endpointCreated(Endpoint* endpoint) {
  std::lock_guard lock(lock_);
  endpoints_.push_back(endpoint);
}

void UsbDevice::endpointDestroyed(Endpoint* endpoint) {
  std::lock_guard lock(lock_);
  endpoints_.erase(std::remove(endpoints_.begin(), endpoints_.end(), endpoint), endpoints_.end());
}

bool UsbDevice::anyEndpointHandshakePending() {
  std::lock_guard lock(lock_);
  return std::any_of(endpoints_.begin(), endpoints_.end(),
                     [](Endpoint* endpoint) { return endpoint->handshakePending(); });
}

}  // namespace kernel::ucx

using kernel::ucx::Controller;
using kernel::ucx::UsbDevice;

void UcxUsbDeviceInitSetEventCallbacks(PUCXUSBDEVICE_INIT usbDeviceInit,
                                       PUCX_USBDEVICE_EVENT_CALLBACKS eventCallbacks) {
  if (usbDeviceInit == nullptr || eventCallbacks == nullptr) {
    kernel::bugCheck("UcxUsbDeviceInitSetEventCallbacks: no init or no callbacks");
  }
  usbDeviceInit->Callbacks = *eventCallbacks;
  usbDeviceInit->CallbacksSet = true;
}

NTSTATUS UcxUsbDeviceCreate(UCXCONTROLLER controller, PUCXUSBDEVICE_INIT* usbDeviceInit,
                            PWDF_OBJECT_ATTRIBUTES attributes, UCXUSBDEVICE* usbDevice) {
  if (usbDeviceInit == nullptr || *usbDeviceInit == nullptr || usbDevice == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  UsbDevice* made = nullptr;
  const NTSTATUS status =
      UsbDevice::create(Controller::from(controller, "UcxUsbDeviceCreate: not a UCX controller"),
                        **usbDeviceInit, attributes, &made);
  if (!NT_SUCCESS(status)) {
    *usbDevice = nullptr;
    return status;
  }
  *usbDeviceInit = nullptr;
  *usbDevice = made->usbDeviceHandle();
  return STATUS_SUCCESS;
}
