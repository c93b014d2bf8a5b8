#include "platform/kernel/ucx_root_hub.h"

namespace kernel::ucx {

namespace {

bool complete(const UCX_ROOTHUB_CONFIG& config) {
  return config.Size == sizeof(UCX_ROOTHUB_CONFIG) && config.EvtRootHubClearHubFeature &&
         config.EvtRootHubClearPortFeature && config.EvtRootHubGetHubStatus &&
         config.EvtRootHubGetPortStatus && config.EvtRootHubSetHubFeature &&
         config.EvtRootHubSetPortFeature && config.EvtRootHubGetPortErrorCount &&
         config.EvtRootHubInterruptTx && config.EvtRootHubGetInfo && config.EvtRootHubGet20PortInfo &&
         config.EvtRootHubGet30PortInfo;
}

// bmRequestType of hub-class requests: class type, recipient the hub (device) or one of its ports (other).
constexpr UCHAR kToHub = 0x20;
constexpr UCHAR kToPort = 0x23;
constexpr UCHAR kFromHub = 0xA0;
constexpr UCHAR kFromPort = 0xA3;

}  // namespace

RootHub* RootHub::from(UCXROOTHUB handle, const char* what) {
  return static_cast<RootHub*>(Object::fromHandle(handle, objectKind(UcxKind::kRootHub), what));
}

RootHub::RootHub(Controller* controller, const UCX_ROOTHUB_CONFIG& config)
    : UcxObject(UcxKind::kRootHub, controller), controller_(controller), config_(config) {}

NTSTATUS RootHub::create(Controller* controller, const UCX_ROOTHUB_CONFIG& config,
                         const WDF_OBJECT_ATTRIBUTES* attributes, RootHub** rootHub) {
  if (!complete(config)) return STATUS_INVALID_PARAMETER;
  auto* made = new (NonPagedPool, wdf::kObjectTag) RootHub(controller, config);
  if (made == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = made->applyAttributes(attributes);
  if (NT_SUCCESS(status)) status = controller->attachRootHub(made);
  if (!NT_SUCCESS(status)) {
    made->dereference();
    return status;
  }
  made->attachToParent();
  *rootHub = made;
  return STATUS_SUCCESS;
}

PFN_UCX_ROOTHUB_CONTROL_URB RootHub::controlCallback(const USB_DEFAULT_PIPE_SETUP_PACKET& setup) const {
  switch (setup.bmRequestType) {
    case kToHub:
      if (setup.bRequest == USB_REQUEST_CLEAR_FEATURE) return config_.EvtRootHubClearHubFeature;
      if (setup.bRequest == USB_REQUEST_SET_FEATURE) return config_.EvtRootHubSetHubFeature;
      break;
    case kToPort:
      if (setup.bRequest == USB_REQUEST_CLEAR_FEATURE) return config_.EvtRootHubClearPortFeature;
      if (setup.bRequest == USB_REQUEST_SET_FEATURE) return config_.EvtRootHubSetPortFeature;
      break;
    case kFromHub:
      if (setup.bRequest == USB_REQUEST_GET_STATUS) return config_.EvtRootHubGetHubStatus;
      break;
    case kFromPort:
      if (setup.bRequest == USB_REQUEST_GET_STATUS) return config_.EvtRootHubGetPortStatus;
      if (setup.bRequest == USB_REQUEST_GET_PORT_ERR_COUNT) return config_.EvtRootHubGetPortErrorCount;
      break;
    default:
      break;
  }
  return nullptr;
}

}  // namespace kernel::ucx

using kernel::ucx::Controller;
using kernel::ucx::RootHub;

NTSTATUS UcxRootHubCreate(UCXCONTROLLER controller, PUCX_ROOTHUB_CONFIG config,
                          PWDF_OBJECT_ATTRIBUTES attributes, UCXROOTHUB* rootHub) {
  if (config == nullptr || rootHub == nullptr) return STATUS_INVALID_PARAMETER;
  RootHub* made = nullptr;
  const NTSTATUS status = RootHub::create(
      Controller::from(controller, "UcxRootHubCreate: not a UCX controller"), *config, attributes, &made);
  *rootHub = NT_SUCCESS(status) ? made->rootHubHandle() : nullptr;
  return status;
}
