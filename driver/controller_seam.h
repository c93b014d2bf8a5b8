#pragma once
// What driver entry needs from the virtual host controller: creating the controller with its root hub
// and device interfaces at device add, and ending it at unload.
//
// One driver-wide object whose default is the real controller; tests install an object of their own with
// setControllerSeam before device add and keep it until the driver has unloaded. Both routines run at
// PASSIVE_LEVEL on the thread that adds the device or unloads the driver.
#include "platform/kernel/guid.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/wdf_object.h"

class ControllerSeam {
 public:
  virtual ~ControllerSeam() = default;

  // Creates the controller on `device`, registering the host-controller interface and the control
  // interface under the brand profile's GUID. Its status is logged, never the device add's result.
  // Default: the virtual host controller with its root hub (host_controller.h).
  virtual NTSTATUS ucxHostControllerCreate(WDFDEVICE device);

  // Ends the controller as the driver unloads (cancels the root hub's pending request).
  virtual void ucxHostControllerExit();
};

// GUID_DEVINTERFACE_USB_HOST_CONTROLLER, {3ABF6F2D-71C4-462A-8A92-1E6861E6AF27}: how the driver
// installer finds the driver.
inline constexpr GUID kUsbHostControllerInterfaceGuid = {
    0x3ABF6F2D, 0x71C4, 0x462A, {0x8A, 0x92, 0x1E, 0x68, 0x61, 0xE6, 0xAF, 0x27}};

// The installed seam (the default unless one was installed).
ControllerSeam& controllerSeam();
// Installs a seam; null puts the default back.
void setControllerSeam(ControllerSeam* seam);
