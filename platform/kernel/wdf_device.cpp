#include "platform/kernel/wdf_device.h"

#include <algorithm>

#include "platform/kernel/bug_check.h"
#include "platform/kernel/wdf_device_interface.h"
#include "platform/kernel/wdf_queue.h"
#include "platform/kernel/wdf_request.h"

namespace kernel::wdf {

Device* Device::from(WDFDEVICE handle, const char* what) {
  return static_cast<Device*>(Object::fromHandle(handle, ObjectKind::kDevice, what));
}

Device::Device(Driver* driver) : Object(ObjectKind::kDevice, driver), driver_(driver) {}

NTSTATUS Device::create(Driver* driver, const WDF_OBJECT_ATTRIBUTES* attributes, Device** device) {
  auto* made = new (NonPagedPool, kObjectTag) Device(driver);
  if (made == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  const NTSTATUS status = made->applyAttributes(attributes);
  if (!NT_SUCCESS(status)) {
    made->dereference();
    return status;
  }
  made->attachToParent();
  driver->deviceCreated(made);
  *device = made;
  return STATUS_SUCCESS;
}

NTSTATUS Device::queueCreated(Queue* queue) {
  std::lock_guard lock(lock_);
  if (removing_) return STATUS_DELETE_PENDING;
  if (queue->isDefault()) {
    if (defaultQueue_) return STATUS_INVALID_DEVICE_REQUEST;
    defaultQueue_ = queue;
  }
  queues_.push_back(queue);
  return STATUS_SUCCESS;
}

void Device::queueDeleted(Queue* queue) {
  std::lock_guard lock(lock_);
  queues_.erase(std::remove(queues_.begin(), queues_.end(), queue), queues_.end());
  if (defaultQueue_ == queue) defaultQueue_ = nullptr;
}

WDFQUEUE Device::defaultQueue() {
  std::lock_guard lock(lock_);
  return defaultQueue_ ? defaultQueue_->queueHandle() : nullptr;
}

void Device::send(Request* request) {
  Queue* queue = nullptr;
  NTSTATUS refusal = STATUS_SUCCESS;
  {
    std::lock_guard lock(lock_);
    if (removing_ || deleted()) {
      refusal = STATUS_DELETE_PENDING;
    } else if (defaultQueue_ == nullptr) {
      refusal = STATUS_INVALID_DEVICE_REQUEST;
    } else {
      queue = defaultQueue_;
      queue->reference();
    }
  }
  if (queue == nullptr) {
    const ULONG_PTR none = 0;
    request->complete(refusal, &none);
    return;
  }
  queue->send(request);
  queue->dereference();
}

void Device::remove() {
  std::vector<Queue*> queues;
  {
    std::lock_guard lock(lock_);
    removing_ = true;
    queues = queues_;
    for (Queue* queue : queues) queue->reference();
  }
  for (Queue* queue : queues) queue->stopForRemoval();
  for (Queue* queue : queues) queue->waitForDriverRequests();
  for (Queue* queue : queues) queue->dereference();
  deleteObject();
}

void Device::onDelete() {
  {
    std::lock_guard lock(lock_);
    removing_ = true;
  }
  removeDeviceInterfaces(deviceHandle());
}

}  // namespace kernel::wdf

using kernel::wdf::Device;
using kernel::wdf::Driver;

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* deviceInit, PWDF_OBJECT_ATTRIBUTES attributes, WDFDEVICE* device) {
  if (deviceInit == nullptr || *deviceInit == nullptr || device == nullptr) return STATUS_INVALID_PARAMETER;
  WDFDEVICE_INIT* init = *deviceInit;
  if (init->Used) return STATUS_INVALID_DEVICE_STATE;
  Device* made = nullptr;
  const NTSTATUS status =
      Device::create(Driver::from(init->Driver, "WdfDeviceCreate: bad device-init"), attributes, &made);
  if (!NT_SUCCESS(status)) return status;
  init->Used = true;
  *deviceInit = nullptr;
  *device = made->deviceHandle();
  return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE device, const GUID* interfaceClassGuid,
                                        PCUNICODE_STRING referenceString) {
  Device* d = Device::from(device, "WdfDeviceCreateDeviceInterface: not a device");
  if (interfaceClassGuid == nullptr) return STATUS_INVALID_PARAMETER;
  std::string reference;
  if (referenceString != nullptr) {
    if (!isValidUnicodeString(referenceString)) return STATUS_INVALID_PARAMETER;
    reference = unicodeStringToUtf8(*referenceString);
  }
  return kernel::wdf::registerDeviceInterface(d->deviceHandle(), *interfaceClassGuid, std::move(reference));
}

WDFQUEUE WdfDeviceGetDefaultQueue(WDFDEVICE device) {
  return Device::from(device, "WdfDeviceGetDefaultQueue: not a device")->defaultQueue();
}

WDFDRIVER WdfDeviceGetDriver(WDFDEVICE device) {
  return Device::from(device, "WdfDeviceGetDriver: not a device")->driver()->driverHandle();
}
