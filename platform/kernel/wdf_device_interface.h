#pragma once
/*
 * The table of device interfaces that drivers register, and the one listener that serves them (the
 * control-device transport of the driver host).
 *
 * Promises:
 * - Each registration takes the lowest instance number not in use for its GUID (0 for the first) and holds
 *   a reference on its device until the interface is removed.
 * - While a listener is attached it hears of every interface added or removed, under the table's lock (so
 *   it must not call back into the table); attaching hands it every interface registered so far, and a
 *   listener that fails one of them is not attached (the ones it took are removed from it again).
 *   A registration the listener fails is not kept, and its status is the registration's. Detaching tells
 *   the listener nothing: it drops what it serves itself.
 * Does not: enable or disable interfaces, keep symbolic links, or notify anyone else.
 */
#include <string>
#include <vector>

#include "platform/kernel/guid.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/wdf_object.h"

namespace kernel::wdf {

struct DeviceInterface {
  std::string guid;  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
  unsigned instance = 0;
  WDFDEVICE device = nullptr;
  std::string referenceString;  // UTF-8, may be empty
};

class DeviceInterfaceListener {
 public:
  virtual NTSTATUS interfaceAdded(const DeviceInterface& deviceInterface) = 0;
  virtual void interfaceRemoved(const DeviceInterface& deviceInterface) = 0;

 protected:
  ~DeviceInterfaceListener() = default;
};

NTSTATUS registerDeviceInterface(WDFDEVICE device, const GUID& guid, std::string referenceString);
void removeDeviceInterfaces(WDFDEVICE device);
std::vector<DeviceInterface> registeredDeviceInterfaces();

// One listener at a time: a second gets STATUS_ADDRESS_ALREADY_EXISTS.
NTSTATUS attachDeviceInterfaceListener(DeviceInterfaceListener* listener);
void detachDeviceInterfaceListener(DeviceInterfaceListener* listener);

}  // namespace kernel::wdf
