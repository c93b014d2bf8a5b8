#pragma once
/*
 * UCX USB devices: the object a host controller driver makes for every device the USB stack enumerates
 * (hubs included), and the device-management callbacks the stack drives it with.
 *
 * Promises to the driver:
 * - EvtControllerUsbDeviceAdd gets the device's information (speed, port path) and an init; the driver sets
 *   its callbacks on the init (UcxUsbDeviceInitSetEventCallbacks, all nine required) and calls
 *   UcxUsbDeviceCreate once with it, which consumes the init (sets the pointer to null). The device is a
 *   child of the controller. Creating without callbacks set gives STATUS_INVALID_PARAMETER; a second
 *   create with one init, STATUS_INVALID_DEVICE_STATE.
 * - The management callbacks (endpoints configure, enable, disable, reset, address, update, hub info) get
 *   a request of type internal device control whose Parameters.Others.Arg1 is the record below; the driver
 *   completes it, at once or later, on any thread. They run at PASSIVE_LEVEL on the driver's dispatch
 *   threads. The address callback writes the address into USBDEVICE_ADDRESS.Address before completing.
 * - EvtUsbDeviceDefaultEndpointAdd and EvtUsbDeviceEndpointAdd run on the calling thread with an endpoint
 *   init (ucx_endpoint.h); a failure status they return is the stack side's answer, and an endpoint made
 *   before the failure is deleted.
 * Does not: check that records name the device the callback belongs to, or keep the address: the driver
 * gives it, the stack side uses it.
 */
#include <mutex>
#include <vector>

#include "platform/kernel/nt_types.h"
#include "platform/kernel/ucx_controller.h"
#include "platform/kernel/ucx_object.h"
#include "platform/kernel/usb_chapter9.h"
#include "platform/kernel/wdf_request.h"

constexpr ULONG USB_DEVICE_PORT_PATH_MAX_DEPTH = 6;

// Root port first, then the port on each hub below it; unused entries are zero.
struct USB_DEVICE_PORT_PATH {
  ULONG Size;
  ULONG PortPathDepth;
  ULONG PortPath[USB_DEVICE_PORT_PATH_MAX_DEPTH];
};

struct UCXUSBDEVICE_INFO {
  ULONG Size;
  USB_DEVICE_SPEED DeviceSpeed;
  USB_DEVICE_PORT_PATH PortPath;
};

struct USBDEVICE_MGMT_HEADER {
  ULONG Size;  // of the whole record
  UCXUSBDEVICE UsbDevice;
};

struct ENDPOINTS_CONFIGURE {
  USBDEVICE_MGMT_HEADER Header;
  ULONG EndpointsToEnableCount;
  UCXENDPOINT* EndpointsToEnable;
  ULONG EndpointsToDisableCount;
  UCXENDPOINT* EndpointsToDisable;
};

struct USBDEVICE_ENABLE {
  USBDEVICE_MGMT_HEADER Header;
  UCXENDPOINT DefaultEndpoint;
};

struct USBDEVICE_DISABLE {
  USBDEVICE_MGMT_HEADER Header;
  UCXENDPOINT DefaultEndpoint;
};

struct USBDEVICE_RESET {
  USBDEVICE_MGMT_HEADER Header;
  UCXENDPOINT DefaultEndpoint;
  ULONG EndpointsToDisableCount;
  UCXENDPOINT* EndpointsToDisable;
};

struct USBDEVICE_ADDRESS {
  USBDEVICE_MGMT_HEADER Header;
  ULONG Address;  // written by the driver
};

struct USBDEVICE_UPDATE {
  USBDEVICE_MGMT_HEADER Header;
};

struct USBDEVICE_HUB_INFO {
  USBDEVICE_MGMT_HEADER Header;
};

using EVT_UCX_USBDEVICE_ENDPOINTS_CONFIGURE = void(UCXCONTROLLER controller, WDFREQUEST request);
using EVT_UCX_USBDEVICE_ENABLE = void(UCXCONTROLLER controller, WDFREQUEST request);
using EVT_UCX_USBDEVICE_DISABLE = void(UCXCONTROLLER controller, WDFREQUEST request);
using EVT_UCX_USBDEVICE_RESET = void(UCXCONTROLLER controller, WDFREQUEST request);
using EVT_UCX_USBDEVICE_ADDRESS = void(UCXCONTROLLER controller, WDFREQUEST request);
using EVT_UCX_USBDEVICE_UPDATE = void(UCXCONTROLLER controller, WDFREQUEST request);
using EVT_UCX_USBDEVICE_HUB_INFO = void(UCXCONTROLLER controller, WDFREQUEST request);
using EVT_UCX_USBDEVICE_DEFAULT_ENDPOINT_ADD = NTSTATUS(UCXCONTROLLER controller, UCXUSBDEVICE usbDevice,
                                                        ULONG maxPacketSize, PUCXENDPOINT_INIT endpointInit);
using EVT_UCX_USBDEVICE_ENDPOINT_ADD =
    NTSTATUS(UCXCONTROLLER controller, UCXUSBDEVICE usbDevice, USB_ENDPOINT_DESCRIPTOR* endpointDescriptor,
             ULONG endpointDescriptorBufferLength,
             USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR* superSpeedEndpointCompanionDescriptor,
             PUCXENDPOINT_INIT endpointInit);
using PFN_UCX_USBDEVICE_ENDPOINTS_CONFIGURE = EVT_UCX_USBDEVICE_ENDPOINTS_CONFIGURE*;
using PFN_UCX_USBDEVICE_ENABLE = EVT_UCX_USBDEVICE_ENABLE*;
using PFN_UCX_USBDEVICE_DISABLE = EVT_UCX_USBDEVICE_DISABLE*;
using PFN_UCX_USBDEVICE_RESET = EVT_UCX_USBDEVICE_RESET*;
using PFN_UCX_USBDEVICE_ADDRESS = EVT_UCX_USBDEVICE_ADDRESS*;
using PFN_UCX_USBDEVICE_UPDATE = EVT_UCX_USBDEVICE_UPDATE*;
using PFN_UCX_USBDEVICE_HUB_INFO = EVT_UCX_USBDEVICE_HUB_INFO*;
using PFN_UCX_USBDEVICE_DEFAULT_ENDPOINT_ADD = EVT_UCX_USBDEVICE_DEFAULT_ENDPOINT_ADD*;
using PFN_UCX_USBDEVICE_ENDPOINT_ADD = EVT_UCX_USBDEVICE_ENDPOINT_ADD*;

struct UCX_USBDEVICE_EVENT_CALLBACKS {
  ULONG Size;
  PFN_UCX_USBDEVICE_ENDPOINTS_CONFIGURE EvtUsbDeviceEndpointsConfigure;
  PFN_UCX_USBDEVICE_ENABLE EvtUsbDeviceEnable;
  PFN_UCX_USBDEVICE_DISABLE EvtUsbDeviceDisable;
  PFN_UCX_USBDEVICE_RESET EvtUsbDeviceReset;
  PFN_UCX_USBDEVICE_ADDRESS EvtUsbDeviceAddress;
  PFN_UCX_USBDEVICE_UPDATE EvtUsbDeviceUpdate;
  PFN_UCX_USBDEVICE_HUB_INFO EvtUsbDeviceHubInfo;
  PFN_UCX_USBDEVICE_DEFAULT_ENDPOINT_ADD EvtUsbDeviceDefaultEndpointAdd;
  PFN_UCX_USBDEVICE_ENDPOINT_ADD EvtUsbDeviceEndpointAdd;
};
using PUCX_USBDEVICE_EVENT_CALLBACKS = UCX_USBDEVICE_EVENT_CALLBACKS*;

inline void UCX_USBDEVICE_EVENT_CALLBACKS_INIT(
    PUCX_USBDEVICE_EVENT_CALLBACKS callbacks, PFN_UCX_USBDEVICE_ENDPOINTS_CONFIGURE endpointsConfigure,
    PFN_UCX_USBDEVICE_ENABLE enable, PFN_UCX_USBDEVICE_DISABLE disable, PFN_UCX_USBDEVICE_RESET reset,
    PFN_UCX_USBDEVICE_ADDRESS address, PFN_UCX_USBDEVICE_UPDATE update, PFN_UCX_USBDEVICE_HUB_INFO hubInfo,
    PFN_UCX_USBDEVICE_DEFAULT_ENDPOINT_ADD defaultEndpointAdd, PFN_UCX_USBDEVICE_ENDPOINT_ADD endpointAdd) {
  *callbacks = {};
  callbacks->Size = sizeof(UCX_USBDEVICE_EVENT_CALLBACKS);
  callbacks->EvtUsbDeviceEndpointsConfigure = endpointsConfigure;
  callbacks->EvtUsbDeviceEnable = enable;
  callbacks->EvtUsbDeviceDisable = disable;
  callbacks->EvtUsbDeviceReset = reset;
  callbacks->EvtUsbDeviceAddress = address;
  callbacks->EvtUsbDeviceUpdate = update;
  callbacks->EvtUsbDeviceHubInfo = hubInfo;
  callbacks->EvtUsbDeviceDefaultEndpointAdd = defaultEndpointAdd;
  callbacks->EvtUsbDeviceEndpointAdd = endpointAdd;
}

namespace kernel::ucx {
class UsbDevice;
}

// Made by the platform for one EvtControllerUsbDeviceAdd call; the driver only passes it on.
struct UCXUSBDEVICE_INIT {
  UCXCONTROLLER Controller = nullptr;
  UCXUSBDEVICE_INFO Info{};
  bool CallbacksSet = false;
  UCX_USBDEVICE_EVENT_CALLBACKS Callbacks{};
  kernel::ucx::UsbDevice* Created = nullptr;  // with a reference for the platform
};

void UcxUsbDeviceInitSetEventCallbacks(PUCXUSBDEVICE_INIT usbDeviceInit,
                                       PUCX_USBDEVICE_EVENT_CALLBACKS eventCallbacks);
NTSTATUS UcxUsbDeviceCreate(UCXCONTROLLER controller, PUCXUSBDEVICE_INIT* usbDeviceInit,
                            PWDF_OBJECT_ATTRIBUTES attributes, UCXUSBDEVICE* usbDevice);

namespace kernel::ucx {

class Endpoint;

class UsbDevice final : public UcxObject {
 public:
  static UsbDevice* from(UCXUSBDEVICE handle, const char* what);
  UCXUSBDEVICE usbDeviceHandle() { return static_cast<UCXUSBDEVICE>(handle()); }

  static NTSTATUS create(Controller* controller, UCXUSBDEVICE_INIT& init,
                         const WDF_OBJECT_ATTRIBUTES* attributes, UsbDevice** usbDevice);

  Controller* controller() const { return controller_; }
  const UCX_USBDEVICE_EVENT_CALLBACKS& callbacks() const { return callbacks_; }
  const UCXUSBDEVICE_INFO& info() const { return info_; }

  // Endpoints register themselves while they exist, so the stack side can ask about their handshakes.
  void endpointCreated(Endpoint* endpoint);
  void endpointDestroyed(Endpoint* endpoint);
  bool anyEndpointHandshakePending();

 private:
  UsbDevice(Controller* controller, const UCXUSBDEVICE_INIT& init);
  ~UsbDevice() override = default;

  Controller* const controller_;
  const UCX_USBDEVICE_EVENT_CALLBACKS callbacks_;
  const UCXUSBDEVICE_INFO info_;
  std::mutex lock_;
  std::vector<Endpoint*> endpoints_;
};

}  // namespace kernel::ucx
