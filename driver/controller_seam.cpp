#include "driver/controller_seam.h"

#include <atomic>

#include "driver/host_controller.h"

namespace {

ControllerSeam gDefaultControllerSeam;
std::atomic<ControllerSeam*> gControllerSeam{&gDefaultControllerSeam};

}  // namespace

NTSTATUS ControllerSeam::ucxHostControllerCreate(WDFDEVICE device) {
  return ::ucxHostControllerCreate(device);
}

void ControllerSeam::ucxHostControllerExit() {
  ::ucxHostControllerExit();
}

ControllerSeam& controllerSeam() {
  return *gControllerSeam.load(std::memory_order_acquire);
}

void setControllerSeam(ControllerSeam* seam) {
  gControllerSeam.store(seam != nullptr ? seam : &gDefaultControllerSeam, std::memory_order_release);
}
