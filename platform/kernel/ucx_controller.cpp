#include "platform/kernel/ucx_controller.h"

#include <algorithm>
#include <vector>

#include "platform/kernel/bug_check.h"
#include "platform/kernel/ucx_root_hub.h"
#include "platform/kernel/wdf_driver.h"

namespace kernel::ucx {

namespace {

// Every live controller, for the stack side to find and for UcxIoDeviceControl.
std::mutex gRegistryLock;
std::vector<Controller*> gControllers;

bool nameTerminated(const UCX_CONTROLLER_CONFIG& config) {
  return std::find(std::begin(config.FriendlyName), std::end(config.FriendlyName), u'\0') !=
         std::end(config.FriendlyName);
}

}  // namespace

Controller* Controller::from(UCXCONTROLLER handle, const char* what) {
  return static_cast<Controller*>(Object::fromHandle(handle, objectKind(UcxKind::kController), what));
}

Controller::Controller(wdf::Device* device, const UCX_CONTROLLER_CONFIG& config)
    : UcxObject(UcxKind::kController, device), device_(device), config_(config) {}

NTSTATUS Controller::create(wdf::Device* device, const UCX_CONTROLLER_CONFIG& config,
                            const WDF_OBJECT_ATTRIBUTES* attributes, Controller** controller) {
  if (config.Size != sizeof(UCX_CONTROLLER_CONFIG) || !nameTerminated(config) ||
      config.EvtControllerUsbDeviceAdd == nullptr || config.EvtControllerQueryUsbCapability == nullptr ||
      config.EvtControllerReset == nullptr || config.EvtControllerGetCurrentFrameNumber == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  std::lock_guard registry(gRegistryLock);
  for (Controller* existing : gControllers) {
    if (existing->device_ == device) return STATUS_INVALID_DEVICE_STATE;
  }
  auto* made = new (NonPagedPool, wdf::kObjectTag) Controller(device, config);
  if (made == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  const NTSTATUS status = made->finishCreate(attributes);
  if (!NT_SUCCESS(status)) {
    made->dereference();
    return status;
  }
  gControllers.push_back(made);
  *controller = made;
  return STATUS_SUCCESS;
}

Controller* Controller::findReferenced(WDFDEVICE device) {
  std::lock_guard registry(gRegistryLock);
  for (Controller* controller : gControllers) {
    if (device != nullptr && controller->device_->deviceHandle() != device) continue;
    std::lock_guard lock(controller->lock_);
    if (controller->closing_) continue;
    controller->reference();
    return controller;
  }
  return nullptr;
}

std::u16string Controller::friendlyName() const {
  return std::u16string(config_.FriendlyName);
}

bool Controller::enter() {
  std::lock_guard lock(lock_);
  if (closing_) return false;
  ++activeCalls_;
  return true;
}

void Controller::leave() {
  std::lock_guard lock(lock_);
  if (activeCalls_ == 0) bugCheck("a UCX controller call left more often than it entered");
  if (--activeCalls_ == 0) idle_.notify_all();
}

bool Controller::post(std::function<void()> task) {
  if (!enter()) return false;
  // The rundown keeps the controller, its device and the driver's threads alive until the task is done.
  const bool posted = device_->driver()->pool().post([this, task = std::move(task)] {
    task();
    leave();
  });
  if (!posted) leave();
  return posted;
}

RootHub* Controller::rootHub() {
  std::lock_guard lock(lock_);
  return rootHub_;
}

NTSTATUS Controller::attachRootHub(RootHub* rootHub) {
  std::lock_guard lock(lock_);
  if (closing_) return STATUS_DELETE_PENDING;
  if (rootHub_ != nullptr) return STATUS_INVALID_DEVICE_STATE;
  rootHub->reference();
  rootHub_ = rootHub;
  return STATUS_SUCCESS;
}

NTSTATUS Controller::beginReset(const OperationPtr& operation) {
  std::lock_guard lock(lock_);
  if (closing_) return STATUS_DELETE_PENDING;
  if (pendingReset_) return STATUS_INVALID_DEVICE_STATE;
  pendingReset_ = operation;
  return STATUS_SUCCESS;
}

void Controller::resetComplete(const UCX_CONTROLLER_RESET_COMPLETE_INFO& info) {
  OperationPtr operation;
  {
    std::lock_guard lock(lock_);
    if (!pendingReset_) {
      if (closing_) return;  // the reset was given up when the controller went
      bugCheck("UcxControllerResetComplete without a reset in progress");
    }
    operation = std::move(pendingReset_);
    lastResetInfo_ = info;
  }
  operation->finish(STATUS_SUCCESS);
}

UCX_CONTROLLER_RESET_COMPLETE_INFO Controller::lastResetInfo() {
  std::lock_guard lock(lock_);
  return lastResetInfo_;
}

void Controller::onDelete() {
  RootHub* rootHub = nullptr;
  OperationPtr reset;
  {
    std::unique_lock lock(lock_);
    closing_ = true;
    idle_.wait(lock, [this] { return activeCalls_ == 0; });
    rootHub = std::exchange(rootHub_, nullptr);
    reset = std::move(pendingReset_);
  }
  {
    std::lock_guard registry(gRegistryLock);
    gControllers.erase(std::remove(gControllers.begin(), gControllers.end(), this), gControllers.end());
  }
  if (reset) reset->finish(STATUS_DELETE_PENDING);
  // The root hub stays a child until the framework deletes the children; only this reference goes.
  if (rootHub) rootHub->dereference();
}

}  // namespace kernel::ucx

using kernel::ucx::Controller;

void UCX_CONTROLLER_CONFIG_INIT(PUCX_CONTROLLER_CONFIG config, const WCHAR* friendlyName) {
  *config = {};
  config->Size = sizeof(UCX_CONTROLLER_CONFIG);
  if (friendlyName == nullptr) return;
  for (size_t i = 0; i + 1 < UCX_CONTROLLER_FRIENDLY_NAME_CAPACITY && friendlyName[i] != u'\0'; ++i) {
    config->FriendlyName[i] = friendlyName[i];
  }
}

NTSTATUS UcxControllerCreate(WDFDEVICE device, PUCX_CONTROLLER_CONFIG config,
                             PWDF_OBJECT_ATTRIBUTES attributes, UCXCONTROLLER* controller) {
  if (config == nullptr || controller == nullptr) return STATUS_INVALID_PARAMETER;
  Controller* made = nullptr;
  const NTSTATUS status = Controller::create(
      kernel::wdf::Device::from(device, "UcxControllerCreate: not a device"), *config, attributes, &made);
  *controller = NT_SUCCESS(status) ? made->controllerHandle() : nullptr;
  return status;
}

void UcxControllerResetComplete(UCXCONTROLLER controller, PUCX_CONTROLLER_RESET_COMPLETE_INFO info) {
  Controller* c = Controller::from(controller, "UcxControllerResetComplete: not a UCX controller");
  if (info == nullptr || info->Size != sizeof(UCX_CONTROLLER_RESET_COMPLETE_INFO)) {
    kernel::bugCheck("UcxControllerResetComplete: no reset-complete information");
  }
  c->resetComplete(*info);
}

BOOLEAN UcxIoDeviceControl(WDFDEVICE device, WDFREQUEST request, size_t, size_t, ULONG ioControlCode) {
  kernel::wdf::Device::from(device, "UcxIoDeviceControl: not a device");
  Controller* controller = Controller::findReferenced(device);
  if (controller == nullptr) return FALSE_B;
  controller->dereference();
  switch (ioControlCode) {
    case IOCTL_USB_GET_ROOT_HUB_NAME:
    case IOCTL_GET_HCD_DRIVERKEY_NAME:
    case IOCTL_USB_USER_REQUEST:
      WdfRequestComplete(request, STATUS_NOT_SUPPORTED);
      return TRUE_B;
    default:
      return FALSE_B;
  }
}
