#pragma once
/*
 * Framework device objects (KMDF): the device a driver creates in EvtDriverDeviceAdd, its default queue
 * and its device interfaces.
 *
 * Promises:
 * - WdfDeviceCreate takes the device-init (setting the caller's pointer to null) and makes the device with
 *   its context; one device-init makes one device.
 * - WdfDeviceCreateDeviceInterface registers the interface (wdf_device_interface.h): while the
 *   control-device transport runs, its socket exists when the call returns, and a failure to make it is
 *   the call's status. The interfaces go when the device is removed.
 * - Requests sent to the device go to its default queue.
 * Does not: have PnP or power callbacks, I/O types other than buffered, request attributes, file objects,
 * or child devices.
 */
#include <mutex>
#include <vector>

#include "platform/kernel/guid.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/unicode_string.h"
#include "platform/kernel/wdf_driver.h"
#include "platform/kernel/wdf_object.h"

// Made by the framework for one EvtDriverDeviceAdd call.
struct WDFDEVICE_INIT {
  WDFDRIVER Driver = nullptr;
  bool Used = false;
};

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* deviceInit, PWDF_OBJECT_ATTRIBUTES attributes, WDFDEVICE* device);
// `referenceString` may be null.
NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE device, const GUID* interfaceClassGuid,
                                        PCUNICODE_STRING referenceString);
WDFQUEUE WdfDeviceGetDefaultQueue(WDFDEVICE device);
WDFDRIVER WdfDeviceGetDriver(WDFDEVICE device);

namespace kernel::wdf {

class Driver;
class Queue;
class Request;

class Device final : public Object {
 public:
  static Device* from(WDFDEVICE handle, const char* what);
  WDFDEVICE deviceHandle() { return static_cast<WDFDEVICE>(handle()); }

  static NTSTATUS create(Driver* driver, const WDF_OBJECT_ATTRIBUTES* attributes, Device** device);

  Driver* driver() const { return driver_; }
  NTSTATUS queueCreated(Queue* queue);
  void queueDeleted(Queue* queue);
  WDFQUEUE defaultQueue();
  // Sends to the default queue, or completes the request when the device cannot take it.
  void send(Request* request);
  // Stops every queue, waits for the driver's requests, deletes the device.
  void remove();

 private:
  explicit Device(Driver* driver);
  ~Device() override = default;
  void onDelete() override;

  Driver* const driver_;
  std::mutex lock_;
  std::vector<Queue*> queues_;
  Queue* defaultQueue_ = nullptr;
  bool removing_ = false;
};

}  // namespace kernel::wdf
