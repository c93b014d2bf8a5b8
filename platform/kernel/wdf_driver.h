#pragma once
/*
 * The framework driver object (KMDF) and the driver host's side of it: loading, adding the device,
 * unloading.
 *
 * Promises:
 * - The host makes a DRIVER_OBJECT and calls the driver's entry point, which calls WdfDriverCreate once.
 *   kernel::wdf::addDevice then calls EvtDriverDeviceAdd with a fresh device-init, as the PnP manager does
 *   for the one root-enumerated device; its status is returned.
 * - kernel::wdf::unloadDriver removes every device (see wdf_queue.h: queues stop, EvtIoStop, cancels, and
 *   it waits until the driver has completed every request it holds; then each device is deleted with its
 *   queues and cleanup callbacks), then calls EvtDriverUnload, then deletes the driver object (its
 *   EvtCleanupCallback), and joins the driver's dispatch threads. Call it also when the entry point failed
 *   after WdfDriverCreate. It blocks as long as a callback of the driver blocks.
 * - The driver's dispatch pool (wdf_dispatch_pool.h) runs every queue callback of its devices.
 * Does not: load images, call DriverEntry (the host does), support more than one framework driver per
 * DRIVER_OBJECT, non-PnP drivers or driver-created control devices.
 */
#include <mutex>
#include <vector>

#include "platform/kernel/nt_types.h"
#include "platform/kernel/unicode_string.h"
#include "platform/kernel/wdf_dispatch_pool.h"
#include "platform/kernel/wdf_object.h"

// What the host hands to the driver's entry point; the stand-in keeps only the framework driver in it.
struct DRIVER_OBJECT {
  WDFDRIVER FrameworkDriver = nullptr;
};
using PDRIVER_OBJECT = DRIVER_OBJECT*;

struct WDFDEVICE_INIT;
using PWDFDEVICE_INIT = WDFDEVICE_INIT*;

using EVT_WDF_DRIVER_DEVICE_ADD = NTSTATUS(WDFDRIVER driver, PWDFDEVICE_INIT deviceInit);
using PFN_WDF_DRIVER_DEVICE_ADD = EVT_WDF_DRIVER_DEVICE_ADD*;
using EVT_WDF_DRIVER_UNLOAD = void(WDFDRIVER driver);
using PFN_WDF_DRIVER_UNLOAD = EVT_WDF_DRIVER_UNLOAD*;

struct WDF_DRIVER_CONFIG {
  ULONG Size;
  PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
  PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
};
using PWDF_DRIVER_CONFIG = WDF_DRIVER_CONFIG*;

inline void WDF_DRIVER_CONFIG_INIT(WDF_DRIVER_CONFIG* config, PFN_WDF_DRIVER_DEVICE_ADD evtDriverDeviceAdd) {
  *config = {};
  config->Size = sizeof(WDF_DRIVER_CONFIG);
  config->EvtDriverDeviceAdd = evtDriverDeviceAdd;
}

// `driver` may be null. A second framework driver on one DRIVER_OBJECT fails with
// STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS WdfDriverCreate(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath,
                         PWDF_OBJECT_ATTRIBUTES attributes, PWDF_DRIVER_CONFIG config, WDFDRIVER* driver);

namespace kernel::wdf {

class Device;

NTSTATUS addDevice(PDRIVER_OBJECT driverObject);
void unloadDriver(PDRIVER_OBJECT driverObject);

class Driver final : public Object {
 public:
  static Driver* from(WDFDRIVER handle, const char* what);
  WDFDRIVER driverHandle() { return static_cast<WDFDRIVER>(handle()); }

  static NTSTATUS create(PDRIVER_OBJECT driverObject, const WDF_OBJECT_ATTRIBUTES* attributes,
                         const WDF_DRIVER_CONFIG& config, Driver** driver);

  DispatchPool& pool() { return pool_; }
  void deviceCreated(Device* device);
  NTSTATUS addDevice();
  void unload();

 private:
  Driver(PDRIVER_OBJECT driverObject, const WDF_DRIVER_CONFIG& config);
  ~Driver() override = default;

  PDRIVER_OBJECT const driverObject_;
  const WDF_DRIVER_CONFIG config_;
  std::mutex lock_;
  std::vector<Device*> devices_;  // referenced
  DispatchPool pool_;
};

}  // namespace kernel::wdf
