#include "platform/kernel/wdf_device_interface.h"

#include <algorithm>
#include <mutex>

namespace kernel::wdf {
namespace {

struct InterfaceTable {
  std::mutex lock;
  std::vector<DeviceInterface> interfaces;
  DeviceInterfaceListener* listener = nullptr;
};

InterfaceTable& table() {
  static InterfaceTable instance;
  return instance;
}

}  // namespace

NTSTATUS registerDeviceInterface(WDFDEVICE device, const GUID& guid, std::string referenceString) {
  InterfaceTable& t = table();
  std::lock_guard lock(t.lock);
  DeviceInterface entry{guidText(guid), 0, device, std::move(referenceString)};
  for (;;) {
    const bool taken =
        std::any_of(t.interfaces.begin(), t.interfaces.end(), [&](const DeviceInterface& other) {
          return other.guid == entry.guid && other.instance == entry.instance;
        });
    if (!taken) break;
    ++entry.instance;
  }
  if (t.listener) {
    const NTSTATUS status = t.listener->interfaceAdded(entry);
    if (!NT_SUCCESS(status)) return status;
  }
  WdfObjectReference(device);
  t.interfaces.push_back(std::move(entry));
  return STATUS_SUCCESS;
}

void removeDeviceInterfaces(WDFDEVICE device) {
  std::vector<DeviceInterface> removed;
  {
    InterfaceTable& t = table();
    std::lock_guard lock(t.lock);
    auto gone = std::stable_partition(t.interfaces.begin(), t.interfaces.end(),
                                      [&](const DeviceInterface& entry) { return entry.device != device; });
    removed.assign(gone, t.interfaces.end());
    t.interfaces.erase(gone, t.interfaces.end());
    if (t.listener) {
      for (const DeviceInterface& entry : removed) t.listener->interfaceRemoved(entry);
    }
  }
  // Outside the lock: the last reference may run the device's destroy callback.
  for (const DeviceInterface& entry : removed) WdfObjectDereference(entry.device);
}

std::vector<DeviceInterface> registeredDeviceInterfaces() {
  InterfaceTable& t = table();
  std::lock_guard lock(t.lock);
  return t.interfaces;
}

NTSTATUS attachDeviceInterfaceListener(DeviceInterfaceListener* listener) {
  InterfaceTable& t = table();
  std::lock_guard lock(t.lock);
  if (t.listener) return STATUS_ADDRESS_ALREADY_EXISTS;
  for (size_t i = 0; i < t.interfaces.size(); ++i) {
    const NTSTATUS status = listener->interfaceAdded(t.interfaces[i]);
    if (!NT_SUCCESS(status)) {
      while (i-- > 0) listener->interfaceRemoved(t.interfaces[i]);
      return status;
    }
  }
  t.listener = listener;
  return STATUS_SUCCESS;
}

void detachDeviceInterfaceListener(DeviceInterfaceListener* listener) {
  InterfaceTable& t = table();
  std::lock_guard lock(t.lock);
  if (t.listener == listener) t.listener = nullptr;
}

}  // namespace kernel::wdf
