#include "platform/kernel/wdf_driver.h"

#include <memory>

#include "platform/kernel/bug_check.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/wdf_device.h"

namespace kernel::wdf {

Driver* Driver::from(WDFDRIVER handle, const char* what) {
  return static_cast<Driver*>(Object::fromHandle(handle, ObjectKind::kDriver, what));
}

Driver::Driver(PDRIVER_OBJECT driverObject, const WDF_DRIVER_CONFIG& config)
    : Object(ObjectKind::kDriver, nullptr), driverObject_(driverObject), config_(config) {}

NTSTATUS Driver::create(PDRIVER_OBJECT driverObject, const WDF_OBJECT_ATTRIBUTES* attributes,
                        const WDF_DRIVER_CONFIG& config, Driver** driver) {
  auto* made = new (NonPagedPool, kObjectTag) Driver(driverObject, config);
  if (made == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  const NTSTATUS status = made->applyAttributes(attributes);
  if (!NT_SUCCESS(status)) {
    made->dereference();
    return status;
  }
  *driver = made;
  return STATUS_SUCCESS;
}

void Driver::deviceCreated(Device* device) {
  std::lock_guard lock(lock_);
  device->reference();
  devices_.push_back(device);
}

NTSTATUS Driver::addDevice() {
  if (config_.EvtDriverDeviceAdd == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  auto init = std::make_unique<WDFDEVICE_INIT>();
  init->Driver = driverHandle();
  return config_.EvtDriverDeviceAdd(driverHandle(), init.get());
}

void Driver::unload() {
  std::vector<Device*> devices;
  {
    std::lock_guard lock(lock_);
    devices.swap(devices_);
  }
  for (Device* device : devices) {
    device->remove();
    device->dereference();
  }
  if (config_.EvtDriverUnload) config_.EvtDriverUnload(driverHandle());
  reference();  // the threads are joined before the object can go
  deleteObject();
  pool_.shutdown();
  driverObject_->FrameworkDriver = nullptr;
  dereference();
}

NTSTATUS addDevice(PDRIVER_OBJECT driverObject) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) bugCheck("addDevice above PASSIVE_LEVEL");
  if (driverObject == nullptr || driverObject->FrameworkDriver == nullptr)
    return STATUS_INVALID_DEVICE_REQUEST;
  return Driver::from(driverObject->FrameworkDriver, "addDevice: not a framework driver")->addDevice();
}

void unloadDriver(PDRIVER_OBJECT driverObject) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) bugCheck("unloadDriver above PASSIVE_LEVEL");
  if (driverObject == nullptr || driverObject->FrameworkDriver == nullptr) return;
  Driver::from(driverObject->FrameworkDriver, "unloadDriver: not a framework driver")->unload();
}

}  // namespace kernel::wdf

using kernel::wdf::Driver;

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT driverObject, PCUNICODE_STRING /*registryPath*/,
                         PWDF_OBJECT_ATTRIBUTES attributes, PWDF_DRIVER_CONFIG config, WDFDRIVER* driver) {
  if (driverObject == nullptr || config == nullptr || config->Size != sizeof(WDF_DRIVER_CONFIG)) {
    return STATUS_INVALID_PARAMETER;
  }
  if (driverObject->FrameworkDriver != nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  Driver* made = nullptr;
  const NTSTATUS status = Driver::create(driverObject, attributes, *config, &made);
  if (!NT_SUCCESS(status)) return status;
  driverObject->FrameworkDriver = made->driverHandle();
  if (driver) *driver = made->driverHandle();
  return STATUS_SUCCESS;
}
