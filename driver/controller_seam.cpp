#include "driver/controller_seam.h"

#include <atomic>

#include "driver/brand_profile.h"
#include "driver/debug_log.h"
#include "platform/kernel/wdf_device.h"

namespace {

ControllerSeam gDefaultControllerSeam;
std::atomic<ControllerSeam*> gControllerSeam{&gDefaultControllerSeam};

}  // namespace

NTSTATUS ControllerSeam::ucxHostControllerCreate(WDFDEVICE device) {
  NTSTATUS status = WdfDeviceCreateDeviceInterface(device, &kUsbHostControllerInterfaceGuid, nullptr);
  if (!NT_SUCCESS(status)) {
    printd("CreateDeviceInterface:USB_HOST_CONTROLLER=%08X", static_cast<ULONG>(status));
    return status;
  }
  status = WdfDeviceCreateDeviceInterface(device, &gBrandProfile.masterBusGuid, nullptr);
  if (!NT_SUCCESS(status)) printd("CreateDeviceInterface:MasterBusGUID=%08X", static_cast<ULONG>(status));
  return status;
}

void ControllerSeam::ucxHostControllerExit() {}

ControllerSeam& controllerSeam() {
  return *gControllerSeam.load(std::memory_order_acquire);
}

void setControllerSeam(ControllerSeam* seam) {
  gControllerSeam.store(seam != nullptr ? seam : &gDefaultControllerSeam, std::memory_order_release);
}
