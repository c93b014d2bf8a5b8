#pragma once
/*
 * The UCX root hub of a host controller: its information and port-list callbacks, the hub and port
 * control requests, and the status-change interrupt transfer.
 *
 * Promises to the driver:
 * - UcxRootHubCreate makes the controller's one root hub (a second gets STATUS_INVALID_DEVICE_STATE); every
 *   callback of the config is required (else STATUS_INVALID_PARAMETER).
 * - Each callback gets a framework request of type internal device control that the driver completes
 *   (WdfRequestComplete), at once or later, on any thread; it may mark it cancelable while it holds it.
 *   The request belongs to no queue (WdfRequestGetIoQueue gives null). Callbacks run at PASSIVE_LEVEL on
 *   the driver's dispatch threads.
 * - Information requests carry their record in Parameters.Others.Arg1: ROOTHUB_INFO for
 *   EvtRootHubGetInfo, ROOTHUB_20PORTS_INFO and ROOTHUB_30PORTS_INFO for the port lists, whose
 *   PortInfoArray holds NumberOfPorts pointers to records of PortInfoSize bytes (never fewer bytes than the
 *   record type has). Size and the counts are the stack side's: the driver checks them.
 * - Control transfers and the interrupt transfer arrive as URBs (IOCTL_INTERNAL_USB_SUBMIT_URB, the URB in
 *   Arg1, see urb.h). A control URB goes to the callback its setup packet names: clear hub feature (20 01),
 *   clear port feature (23 01), get hub status (A0 00), get port status (A3 00), set hub feature (20 03),
 *   set port feature (23 03), get port error count (A3 0D). Bulk or interrupt URBs go to
 *   EvtRootHubInterruptTx.
 * Does not: answer the root hub's own descriptors or address (the stack side asks for the information
 * records instead), or keep port state: that is the driver's.
 */
#include "platform/kernel/nt_types.h"
#include "platform/kernel/ucx_controller.h"
#include "platform/kernel/ucx_object.h"
#include "platform/kernel/urb.h"
#include "platform/kernel/usb_chapter9.h"
#include "platform/kernel/wdf_request.h"

struct ROOTHUB_INFO {
  ULONG Size;
  ULONG ControllerType;
  USHORT NumberOf20Ports;
  USHORT NumberOf30Ports;
  USHORT MaxU1ExitLatency;
  USHORT MaxU2ExitLatency;
};
static_assert(sizeof(ROOTHUB_INFO) == 16);
static_assert(offsetof(ROOTHUB_INFO, ControllerType) == 4 && offsetof(ROOTHUB_INFO, NumberOf20Ports) == 8 &&
              offsetof(ROOTHUB_INFO, NumberOf30Ports) == 10 &&
              offsetof(ROOTHUB_INFO, MaxU1ExitLatency) == 12 &&
              offsetof(ROOTHUB_INFO, MaxU2ExitLatency) == 14);
using PROOTHUB_INFO = ROOTHUB_INFO*;

struct ROOTHUB_20PORT_INFO {
  USHORT PortNumber;
  UCHAR MinorRevision;
  UCHAR HubDepth;
  ULONG Removable;
  ULONG IntegratedHubImplemented;
  ULONG ControllerRemovable;
  ULONG DebugCapable;
};
static_assert(sizeof(ROOTHUB_20PORT_INFO) == 20);
static_assert(offsetof(ROOTHUB_20PORT_INFO, MinorRevision) == 2 &&
              offsetof(ROOTHUB_20PORT_INFO, HubDepth) == 3 && offsetof(ROOTHUB_20PORT_INFO, Removable) == 4);
using PROOTHUB_20PORT_INFO = ROOTHUB_20PORT_INFO*;

struct ROOTHUB_30PORT_INFO {
  USHORT PortNumber;
  UCHAR MinorRevision;
  UCHAR HubDepth;
  ULONG Removable;
  ULONG DebugCapable;
};
static_assert(sizeof(ROOTHUB_30PORT_INFO) == 12);
static_assert(offsetof(ROOTHUB_30PORT_INFO, MinorRevision) == 2 &&
              offsetof(ROOTHUB_30PORT_INFO, HubDepth) == 3 && offsetof(ROOTHUB_30PORT_INFO, Removable) == 4);
using PROOTHUB_30PORT_INFO = ROOTHUB_30PORT_INFO*;

struct ROOTHUB_20PORTS_INFO {
  ULONG Size;
  USHORT NumberOfPorts;
  USHORT PortInfoSize;
  PROOTHUB_20PORT_INFO* PortInfoArray;
};
static_assert(sizeof(ROOTHUB_20PORTS_INFO) == 16);
static_assert(offsetof(ROOTHUB_20PORTS_INFO, NumberOfPorts) == 4 &&
              offsetof(ROOTHUB_20PORTS_INFO, PortInfoSize) == 6 &&
              offsetof(ROOTHUB_20PORTS_INFO, PortInfoArray) == 8);
using PROOTHUB_20PORTS_INFO = ROOTHUB_20PORTS_INFO*;

struct ROOTHUB_30PORTS_INFO {
  ULONG Size;
  USHORT NumberOfPorts;
  USHORT PortInfoSize;
  PROOTHUB_30PORT_INFO* PortInfoArray;
};
static_assert(sizeof(ROOTHUB_30PORTS_INFO) == 16);
static_assert(offsetof(ROOTHUB_30PORTS_INFO, PortInfoArray) == 8);
using PROOTHUB_30PORTS_INFO = ROOTHUB_30PORTS_INFO*;

using EVT_UCX_ROOTHUB_CONTROL_URB = void(UCXROOTHUB rootHub, WDFREQUEST request);
using EVT_UCX_ROOTHUB_INTERRUPT_TX = void(UCXROOTHUB rootHub, WDFREQUEST request);
using EVT_UCX_ROOTHUB_GET_INFO = void(UCXROOTHUB rootHub, WDFREQUEST request);
using EVT_UCX_ROOTHUB_GET_20PORT_INFO = void(UCXROOTHUB rootHub, WDFREQUEST request);
using EVT_UCX_ROOTHUB_GET_30PORT_INFO = void(UCXROOTHUB rootHub, WDFREQUEST request);
using PFN_UCX_ROOTHUB_CONTROL_URB = EVT_UCX_ROOTHUB_CONTROL_URB*;
using PFN_UCX_ROOTHUB_INTERRUPT_TX = EVT_UCX_ROOTHUB_INTERRUPT_TX*;
using PFN_UCX_ROOTHUB_GET_INFO = EVT_UCX_ROOTHUB_GET_INFO*;
using PFN_UCX_ROOTHUB_GET_20PORT_INFO = EVT_UCX_ROOTHUB_GET_20PORT_INFO*;
using PFN_UCX_ROOTHUB_GET_30PORT_INFO = EVT_UCX_ROOTHUB_GET_30PORT_INFO*;

struct UCX_ROOTHUB_CONFIG {
  ULONG Size;
  PFN_UCX_ROOTHUB_CONTROL_URB EvtRootHubClearHubFeature;
  PFN_UCX_ROOTHUB_CONTROL_URB EvtRootHubClearPortFeature;
  PFN_UCX_ROOTHUB_CONTROL_URB EvtRootHubGetHubStatus;
  PFN_UCX_ROOTHUB_CONTROL_URB EvtRootHubGetPortStatus;
  PFN_UCX_ROOTHUB_CONTROL_URB EvtRootHubSetHubFeature;
  PFN_UCX_ROOTHUB_CONTROL_URB EvtRootHubSetPortFeature;
  PFN_UCX_ROOTHUB_CONTROL_URB EvtRootHubGetPortErrorCount;
  PFN_UCX_ROOTHUB_INTERRUPT_TX EvtRootHubInterruptTx;
  PFN_UCX_ROOTHUB_GET_INFO EvtRootHubGetInfo;
  PFN_UCX_ROOTHUB_GET_20PORT_INFO EvtRootHubGet20PortInfo;
  PFN_UCX_ROOTHUB_GET_30PORT_INFO EvtRootHubGet30PortInfo;
};
using PUCX_ROOTHUB_CONFIG = UCX_ROOTHUB_CONFIG*;

inline void UCX_ROOTHUB_CONFIG_INIT(
    PUCX_ROOTHUB_CONFIG config, PFN_UCX_ROOTHUB_CONTROL_URB clearHubFeature,
    PFN_UCX_ROOTHUB_CONTROL_URB clearPortFeature, PFN_UCX_ROOTHUB_CONTROL_URB getHubStatus,
    PFN_UCX_ROOTHUB_CONTROL_URB getPortStatus, PFN_UCX_ROOTHUB_CONTROL_URB setHubFeature,
    PFN_UCX_ROOTHUB_CONTROL_URB setPortFeature, PFN_UCX_ROOTHUB_CONTROL_URB getPortErrorCount,
    PFN_UCX_ROOTHUB_INTERRUPT_TX interruptTx, PFN_UCX_ROOTHUB_GET_INFO getInfo,
    PFN_UCX_ROOTHUB_GET_20PORT_INFO get20PortInfo, PFN_UCX_ROOTHUB_GET_30PORT_INFO get30PortInfo) {
  *config = {};
  config->Size = sizeof(UCX_ROOTHUB_CONFIG);
  config->EvtRootHubClearHubFeature = clearHubFeature;
  config->EvtRootHubClearPortFeature = clearPortFeature;
  config->EvtRootHubGetHubStatus = getHubStatus;
  config->EvtRootHubGetPortStatus = getPortStatus;
  config->EvtRootHubSetHubFeature = setHubFeature;
  config->EvtRootHubSetPortFeature = setPortFeature;
  config->EvtRootHubGetPortErrorCount = getPortErrorCount;
  config->EvtRootHubInterruptTx = interruptTx;
  config->EvtRootHubGetInfo = getInfo;
  config->EvtRootHubGet20PortInfo = get20PortInfo;
  config->EvtRootHubGet30PortInfo = get30PortInfo;
}

NTSTATUS UcxRootHubCreate(UCXCONTROLLER controller, PUCX_ROOTHUB_CONFIG config,
                          PWDF_OBJECT_ATTRIBUTES attributes, UCXROOTHUB* rootHub);

namespace kernel::ucx {

class RootHub final : public UcxObject {
 public:
  static RootHub* from(UCXROOTHUB handle, const char* what);
  UCXROOTHUB rootHubHandle() { return static_cast<UCXROOTHUB>(handle()); }

  static NTSTATUS create(Controller* controller, const UCX_ROOTHUB_CONFIG& config,
                         const WDF_OBJECT_ATTRIBUTES* attributes, RootHub** rootHub);

  Controller* controller() const { return controller_; }
  const UCX_ROOTHUB_CONFIG& config() const { return config_; }
  // The control callback for a setup packet; null for a request no callback takes.
  PFN_UCX_ROOTHUB_CONTROL_URB controlCallback(const USB_DEFAULT_PIPE_SETUP_PACKET& setup) const;

 private:
  RootHub(Controller* controller, const UCX_ROOTHUB_CONFIG& config);
  ~RootHub() override = default;

  Controller* const controller_;
  const UCX_ROOTHUB_CONFIG config_;
};

}  // namespace kernel::ucx
