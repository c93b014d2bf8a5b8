#include "driver/host_controller.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "driver/brand_profile.h"
#include "driver/controller_seam.h"
#include "driver/debug_log.h"
#include "driver/frame_counter.h"
#include "driver/hub_request.h"
#include "driver/usb_device_callbacks.h"
#include "driver/virtual_hub.h"
#include "platform/kernel/urb.h"

namespace {

using namespace port_word;

constexpr ULONG kRootPorts = 4;
constexpr size_t kRootBitmapBytes = 8;

// Capabilities answered by GUID alone.
constexpr GUID kCapabilitySelectiveSuspend = {
    0x09051E1F, 0x0DC9, 0x4E6B, {0x8B, 0x12, 0x96, 0x0C, 0xBD, 0x81, 0xAA, 0x8F}};
constexpr GUID kCapabilityNotSupported = {
    0x755C630D, 0xA0C8, 0x4765, {0x94, 0x6F, 0x90, 0xCC, 0x70, 0x38, 0x56, 0xA4}};
constexpr GUID kCapabilitySupported = {
    0x9C8A8A27, 0x15F9, 0x42E3, {0xA3, 0x56, 0xCD, 0xA6, 0xAE, 0x97, 0xA8, 0xC8}};

// Root-port words, the change bitmap and the held interrupt request, all under `lock`.
struct RootHubState {
  std::mutex lock;
  std::array<USHORT, kRootPorts + 1> status{};  // index 0 unused
  std::array<USHORT, kRootPorts + 1> change{};
  std::array<UCHAR, kRootBitmapBytes> bitmap{};
  WDFREQUEST held = nullptr;
  bool terminating = false;
  bool hubsNotConnected = true;
};

RootHubState gRoot;

bool isUsb30Port(ULONG port) {
  return port == 1 || port == 2;
}

bool bitmapPending(const RootHubState& root) {
  for (UCHAR byte : root.bitmap) {
    if (byte != 0) return true;
  }
  return false;
}

void setBitLocked(ULONG port) {
  gRoot.bitmap[port / 8] |= static_cast<UCHAR>(1U << (port % 8));
}

// Takes the held request with the bitmap (clearing it) when a request is held; null otherwise.
WDFREQUEST takeForCompletionLocked(std::array<UCHAR, kRootBitmapBytes>* bitmap) {
  if (gRoot.held == nullptr) return nullptr;
  WDFREQUEST request = gRoot.held;
  gRoot.held = nullptr;
  *bitmap = gRoot.bitmap;
  // A short buffer leaves the changes it cannot carry for the next request.
  const size_t delivered = statusChangeBytes(request, gRoot.bitmap.size());
  std::fill_n(gRoot.bitmap.begin(), delivered, UCHAR{0});
  return request;
}

void finishTaken(WDFREQUEST request, const std::array<UCHAR, kRootBitmapBytes>& bitmap) {
  if (request == nullptr) return;
  printd("completeRoothubInterrupt ");
  completeStatusChange(request, bitmap.data(), bitmap.size());
}

ULONG connectLocked(ULONG speed) {
  ULONG port = 0;
  if (speed == 3) {
    for (ULONG p = 1; p <= 2 && port == 0; ++p) {
      if ((gRoot.status[p] & kStatusConnection) == 0) port = p;
    }
    if (port == 0) return 0;
    gRoot.status[port] = static_cast<USHORT>((gRoot.status[port] & ~kStatusLinkStateMask) |
                                             kStatusConnection | kStatusEnabled);
  } else {
    for (ULONG p = 3; p <= 4 && port == 0; ++p) {
      if ((gRoot.status[p] & kStatusConnection) == 0) port = p;
    }
    if (port == 0) return 0;
    USHORT status =
        static_cast<USHORT>((gRoot.status[port] | kStatusConnection) & ~(kStatusLowSpeed | kStatusHighSpeed));
    if (speed == 2) status |= kStatusHighSpeed;
    if (speed == 0) status |= kStatusLowSpeed;
    gRoot.status[port] = status;
  }
  gRoot.change[port] |= kChangeConnection;
  setBitLocked(port);
  return port;
}

// Ends a root-hub control URB: URB status, and the request with `status`.
void finishControl(WDFREQUEST request, URB& urb, USBD_STATUS urbStatus, NTSTATUS status) {
  urb.UrbHeader.Status = urbStatus;
  WdfRequestComplete(request, status);
}

void stall(WDFREQUEST request, URB& urb) {
  urb.UrbControlTransfer.TransferBufferLength = 0;
  finishControl(request, urb, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);
}

void logSetup(const UCHAR (&setup)[8]) {
  printd("    %02X %02X %02X %02X %02X %02X %02X %02X", setup[0], setup[1], setup[2], setup[3], setup[4],
         setup[5], setup[6], setup[7]);
}

void getPortStatus(WDFREQUEST request, URB& urb, ULONG port, USHORT wValue) {
  UCHAR answer[8];
  {
    const std::lock_guard lock(gRoot.lock);
    std::memcpy(answer, &gRoot.status[port], 2);
    std::memcpy(answer + 2, &gRoot.change[port], 2);
  }
  std::memcpy(answer + 4, &kExtendedPortStatus, 4);
  const bool extended = wValue == 2;
  const ULONG needed = extended ? 8 : 4;
  const ULONG length = urb.UrbControlTransfer.TransferBufferLength;
  if (length < needed || kernel::usb::transferBufferOf(urb) == nullptr) {
    if (extended) {
      printd("EvtRootHubProcessControlUrb getExtPortStatus buffer too small:%d", static_cast<int>(length));
    } else {
      printd("EvtRootHubProcessControlUrb getPortStatus buffer too small:%d", static_cast<int>(length));
    }
    urb.UrbControlTransfer.TransferBufferLength = 0;
    finishControl(request, urb, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);
    return;
  }
  writeUrbAnswer(urb, answer, needed);
  finishControl(request, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
}

void setPortFeature(ULONG port, USHORT feature, const UCHAR (&setup)[8]) {
  WDFREQUEST taken = nullptr;
  std::array<UCHAR, kRootBitmapBytes> bitmap{};
  {
    const std::lock_guard lock(gRoot.lock);
    bool changed = false;
    switch (feature) {
      case USB_FEATURE_PORT_POWER:
        if (isUsb30Port(port)) {
          gRoot.status[port] = static_cast<USHORT>((gRoot.status[port] & ~kStatusLinkStateMask) |
                                                   kStatusLinkRxDetect | kStatus30Power);
        } else {
          gRoot.status[port] |= kStatus20Power;
        }
        changed = true;
        break;
      case USB_FEATURE_PORT_RESET:
        gRoot.status[port] |= kStatusEnabled;
        gRoot.change[port] |= kChangeReset;
        printd("    Roothub set port:%d reset", static_cast<int>(port));
        changed = true;
        break;
      case USB_FEATURE_BH_PORT_RESET:
        gRoot.status[port] |= kStatusEnabled;
        gRoot.change[port] |= kChangeWarmReset;
        printd("    Roothub set port:%d bh_port_reset", static_cast<int>(port));
        changed = true;
        break;
      case USB_FEATURE_PORT_REMOTE_WAKE_MASK:
        break;
      case USB_FEATURE_PORT_INDICATOR:
        printd("    Roothub set port:%d PORT_INDICATOR ", static_cast<int>(port));
        break;
      case USB_FEATURE_PORT_U1_TIMEOUT:
        printd("    Roothub set port:%d U1 timeout ", static_cast<int>(port));
        break;
      case USB_FEATURE_PORT_U2_TIMEOUT:
        printd("    Roothub set port:%d U2 timeout ", static_cast<int>(port));
        break;
      default:
        printd("setFeature: unknown");
        logSetup(setup);
        break;
    }
    if (changed) {
      setBitLocked(port);
      taken = takeForCompletionLocked(&bitmap);
    }
  }
  finishTaken(taken, bitmap);
}

void clearPortFeature(ULONG port, USHORT feature) {
  const std::lock_guard lock(gRoot.lock);
  switch (feature) {
    case USB_FEATURE_C_PORT_CONNECTION:
      gRoot.change[port] &= static_cast<USHORT>(~kChangeConnection);
      printd("    Roothub clear port:%d CONNECTION", static_cast<int>(port));
      break;
    case USB_FEATURE_C_PORT_RESET:
      gRoot.change[port] &= static_cast<USHORT>(~kChangeReset);
      printd("    Roothub clear port:%d reset", static_cast<int>(port));
      break;
    case USB_FEATURE_C_BH_PORT_RESET:
      gRoot.change[port] &= static_cast<USHORT>(~kChangeWarmReset);
      printd("    Roothub clear port:%d bh_reset", static_cast<int>(port));
      break;
    case USB_FEATURE_PORT_POWER:
      gRoot.status[port] = 0;
      gRoot.change[port] = 0;
      printd("    Roothub clear port:%d power", static_cast<int>(port));
      break;
    default:
      printd("    Roothub clear port:%d feature:%02X NOT handled", static_cast<int>(port), feature);
      break;
  }
}

template <typename Ports>
bool checkPortList(Ports* ports, size_t portRecordSize, const char* sizeMessage, const char* countMessage,
                   const char* recordMessage) {
  if (ports == nullptr || ports->Size < sizeof(Ports)) {
    printd(sizeMessage, ports == nullptr ? 0 : static_cast<int>(ports->Size));
    return false;
  }
  if (ports->NumberOfPorts != 2 || ports->PortInfoArray == nullptr) {
    printd(countMessage, static_cast<int>(ports->NumberOfPorts));
    return false;
  }
  if (ports->PortInfoSize < portRecordSize) {
    printd(recordMessage, static_cast<int>(ports->PortInfoSize));
    return false;
  }
  return true;
}

}  // namespace

NTSTATUS ucxHostControllerCreate(WDFDEVICE device) {
  {
    const std::lock_guard lock(gRoot.lock);
    gRoot.status.fill(0);
    gRoot.change.fill(0);
    gRoot.bitmap.fill(0);
    gRoot.held = nullptr;
    gRoot.terminating = false;
    gRoot.hubsNotConnected = true;
  }
  resetVirtualHubs();
  resetUsbAddresses();

  UCX_CONTROLLER_CONFIG config;
  UCX_CONTROLLER_CONFIG_INIT(&config, u"Tethra Controller");
  config.EvtControllerUsbDeviceAdd = EvtControllerUsbDeviceAdd;
  config.EvtControllerQueryUsbCapability = EvtControllerQueryUsbCapability;
  config.EvtControllerReset = EvtControllerReset;
  config.EvtControllerGetCurrentFrameNumber = EvtControllerGetCurrentFrameNumber;
  UCXCONTROLLER controller = nullptr;
  NTSTATUS status = UcxControllerCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &controller);
  if (!NT_SUCCESS(status)) {
    printd("UcxControllerCreate Failed STATUS:%d", static_cast<int>(status));
    return status;
  }

  status = WdfDeviceCreateDeviceInterface(device, &GUID_DEVINTERFACE_USB_HOST_CONTROLLER, nullptr);
  if (!NT_SUCCESS(status)) {
    printd("CreateDeviceInterface:USB_HOST_CONTROLLER=%08X", static_cast<ULONG>(status));
    return status;
  }
  status = WdfDeviceCreateDeviceInterface(device, &gBrandProfile.masterBusGuid, nullptr);
  if (!NT_SUCCESS(status)) {
    printd("CreateDeviceInterface:MasterBusGUID=%08X", static_cast<ULONG>(status));
    return status;
  }

  UCX_ROOTHUB_CONFIG rootHubConfig;
  UCX_ROOTHUB_CONFIG_INIT(&rootHubConfig, EvtRootHubProcessControlUrb, EvtRootHubProcessControlUrb,
                          EvtRootHubProcessControlUrb, EvtRootHubProcessControlUrb,
                          EvtRootHubProcessControlUrb, EvtRootHubProcessControlUrb,
                          EvtRootHubProcessControlUrb, EvtRootHubInterrupt, EvtRootHubGetInfo,
                          EvtRootHubGet20PortInfo, EvtRootHubGet30PortInfo);
  UCXROOTHUB rootHub = nullptr;
  status = UcxRootHubCreate(controller, &rootHubConfig, WDF_NO_OBJECT_ATTRIBUTES, &rootHub);
  if (!NT_SUCCESS(status)) printd("UcxRootHubCreate Failed %08X", static_cast<ULONG>(status));
  return status;
}

void ucxHostControllerExit() {
  WDFREQUEST request = nullptr;
  {
    const std::lock_guard lock(gRoot.lock);
    gRoot.terminating = true;
    request = gRoot.held;
    gRoot.held = nullptr;
  }
  if (request == nullptr) return;
  printd("ucxHostControllerExit cancel RoothubIntrReq");
  completeStatusChangeCancelled(request, true);
}

NTSTATUS EvtControllerUsbDeviceAdd(UCXCONTROLLER controller, PUCXUSBDEVICE_INFO usbDeviceInfo,
                                   PUCXUSBDEVICE_INIT usbDeviceInit) {
  printd("EvtControllerUsbDeviceAdd");
  UCX_USBDEVICE_EVENT_CALLBACKS callbacks = usbDeviceEventCallbacks();
  UcxUsbDeviceInitSetEventCallbacks(usbDeviceInit, &callbacks);
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, UsbDeviceContext);
  attributes.EvtCleanupCallback = usbDeviceContextCleanup;
  UCXUSBDEVICE usbDevice = nullptr;
  const NTSTATUS status = UcxUsbDeviceCreate(controller, &usbDeviceInit, &attributes, &usbDevice);
  if (!NT_SUCCESS(status)) {
    printd("EvtControllerUsbDeviceAdd:UcxUsbDeviceCreate Failed %08X", static_cast<ULONG>(status));
    return status;
  }
  std::memcpy(usbDeviceContext(usbDevice)->portPath, usbDeviceInfo->PortPath.PortPath,
              sizeof(usbDeviceContext(usbDevice)->portPath));
  printd("EvtControllerUsbDeviceAdd speed:%d", static_cast<int>(usbDeviceInfo->DeviceSpeed));
  return STATUS_SUCCESS;
}

NTSTATUS EvtControllerQueryUsbCapability(UCXCONTROLLER, const GUID* capabilityType, ULONG outputBufferLength,
                                         PVOID outputBuffer, ULONG* resultLength) {
  *resultLength = 0;
  const GUID& capability = *capabilityType;
  if (capability == GUID_USB_CAPABILITY_CHAINED_MDLS) {
    printd("EvtControllerQueryUsbCapability:GUID_USB_CAPABILITY_CHAINED_MDLS not supported");
    return STATUS_NOT_SUPPORTED;
  }
  if (capability == kCapabilitySelectiveSuspend) {
    if (outputBuffer != nullptr && outputBufferLength >= 2) {
      const USHORT value = 3;
      std::memcpy(outputBuffer, &value, sizeof(value));
      *resultLength = 2;
    }
    return STATUS_SUCCESS;
  }
  if (capability == GUID_USB_CAPABILITY_FUNCTION_SUSPEND) {
    printd("EvtControllerQueryUsbCapability:GUID_USB_CAPABILITY_FUNCTION_SUSPEND not supported");
    return STATUS_NOT_SUPPORTED;
  }
  if (capability == kCapabilityNotSupported) return STATUS_NOT_SUPPORTED;
  if (capability == GUID_USB_CAPABILITY_CLEAR_TT_BUFFER_ON_ASYNC_TRANSFER_CANCEL) {
    printd(
        "EvtControllerQueryUsbCapability:GUID_USB_CAPABILITY_CLEAR_TT_BUFFER_ON_ASYNC_TRANSFER_CANCEL not "
        "supported");
    return STATUS_NOT_SUPPORTED;
  }
  if (capability == kCapabilitySupported) return STATUS_SUCCESS;
  UCHAR bytes[16];
  std::memcpy(bytes, &capability.Data1, 4);
  std::memcpy(bytes + 4, &capability.Data2, 2);
  std::memcpy(bytes + 6, &capability.Data3, 2);
  std::memcpy(bytes + 8, capability.Data4, 8);
  printd("EvtControllerQueryUsbCapability:Unhandled USB capability");
  printd("    GUILD:%02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X",
         bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9],
         bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return STATUS_NOT_IMPLEMENTED;
}

void EvtControllerReset(UCXCONTROLLER controller) {
  printd("EvtControllerReset");
  UCX_CONTROLLER_RESET_COMPLETE_INFO info;
  UCX_CONTROLLER_RESET_COMPLETE_INFO_INIT(&info, UcxControllerStatePreserved, TRUE_B);
  UcxControllerResetComplete(controller, &info);
}

NTSTATUS EvtControllerGetCurrentFrameNumber(UCXCONTROLLER, ULONG* frameNumber) {
  *frameNumber = updateFrameCounter();
  return STATUS_SUCCESS;
}

void EvtRootHubGetInfo(UCXROOTHUB, WDFREQUEST request) {
  auto* info = kernel::usb::recordOf<ROOTHUB_INFO>(request);
  if (info == nullptr || info->Size < sizeof(ROOTHUB_INFO)) {
    printd("Invalid ROOTHUB_INFO Size %d", info == nullptr ? 0 : static_cast<int>(info->Size));
    WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
    return;
  }
  info->ControllerType = 1;
  info->NumberOf20Ports = 2;
  info->NumberOf30Ports = 2;
  info->MaxU1ExitLatency = 1;
  info->MaxU2ExitLatency = 10;
  WdfRequestComplete(request, STATUS_SUCCESS);
}

void EvtRootHubGet20PortInfo(UCXROOTHUB, WDFREQUEST request) {
  auto* ports = kernel::usb::recordOf<ROOTHUB_20PORTS_INFO>(request);
  if (!checkPortList(ports, sizeof(ROOTHUB_20PORT_INFO), "Invalid ROOTHUB_20PORTS_INFO Size %d",
                     "Invalid ROOTHUB_20PORTS_INFO NumberOfPorts %d",
                     "Invalid ROOTHUB_20PORT_INFO Size %d")) {
    WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
    return;
  }
  for (USHORT i = 0; i < 2; ++i) {
    ports->PortInfoArray[i]->PortNumber = static_cast<USHORT>(3 + i);
    ports->PortInfoArray[i]->Removable = 0x66;
  }
  WdfRequestComplete(request, STATUS_SUCCESS);
}

void EvtRootHubGet30PortInfo(UCXROOTHUB, WDFREQUEST request) {
  auto* ports = kernel::usb::recordOf<ROOTHUB_30PORTS_INFO>(request);
  if (!checkPortList(ports, sizeof(ROOTHUB_30PORT_INFO), "Invalid ROOTHUB_30PORTS_INFO Size %d",
                     "Invalid ROOTHUB_30PORTS_INFO NumberOfPorts %d",
                     "Invalid ROOTHUB_30PORT_INFO Size %d")) {
    WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
    return;
  }
  for (USHORT i = 0; i < 2; ++i) {
    ports->PortInfoArray[i]->PortNumber = static_cast<USHORT>(1 + i);
    ports->PortInfoArray[i]->Removable = 0x66;
  }
  WdfRequestComplete(request, STATUS_SUCCESS);
}

void EvtRootHubInterrupt(UCXROOTHUB, WDFREQUEST request) {
  WDFREQUEST taken = nullptr;
  std::array<UCHAR, kRootBitmapBytes> bitmap{};
  {
    std::unique_lock lock(gRoot.lock);
    if (gRoot.terminating) {
      lock.unlock();
      printd("EvtRootHubInterrupt: terminating");
      failStatusChange(request, STATUS_UNSUCCESSFUL);
      return;
    }
    if (gRoot.held != nullptr) {
      lock.unlock();
      printd("\n*************************************\nEvtRootHubInterrupt !!dup request!!\n");
      // Only one can be held; failing the newcomer keeps it from being lost.
      failStatusChange(request, STATUS_INVALID_DEVICE_STATE);
      return;
    }
    if (WdfRequestMarkCancelableEx(request, CancelRoothubIntr) == STATUS_CANCELLED) {
      lock.unlock();
      completeStatusChangeCancelled(request, false);
      return;
    }
    gRoot.held = request;
    if (!bitmapPending(gRoot) && gRoot.hubsNotConnected) {
      gRoot.hubsNotConnected = false;
      // The first connection goes out with this request; the others wait for the next one.
      connectLocked(3);
      taken = takeForCompletionLocked(&bitmap);
      connectLocked(3);
      connectLocked(2);
      connectLocked(2);
    } else if (bitmapPending(gRoot)) {
      taken = takeForCompletionLocked(&bitmap);
    }
  }
  finishTaken(taken, bitmap);
}

void CancelRoothubIntr(WDFREQUEST request) {
  printd("CancelRoothubIntr");
  {
    const std::lock_guard lock(gRoot.lock);
    if (gRoot.held != request) {
      printd("    no req now?");
      return;
    }
    gRoot.held = nullptr;
  }
  completeStatusChangeCancelled(request, false);
}

void EvtRootHubProcessControlUrb(UCXROOTHUB, WDFREQUEST request) {
  URB* urb = kernel::usb::urbOfRequest(request);
  if (urb == nullptr) {
    WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
    return;
  }
  const UCHAR(&raw)[8] = urb->UrbControlTransfer.SetupPacket;
  const USB_DEFAULT_PIPE_SETUP_PACKET setup = kernel::usb::setupPacketOf(*urb);
  const ULONG port = setup.wIndex & 0xFF;
  const USHORT feature = setup.wValue & 0xFF;
  const bool portRequest = setup.bmRequestType == 0xA3 || setup.bmRequestType == 0x23;
  if (portRequest && (setup.bRequest == USB_REQUEST_GET_STATUS || setup.bRequest == USB_REQUEST_SET_FEATURE ||
                      setup.bRequest == USB_REQUEST_CLEAR_FEATURE)) {
    if (port < 1 || port > kRootPorts) {
      stall(request, *urb);
      return;
    }
    if (setup.bmRequestType == 0xA3) {
      getPortStatus(request, *urb, port, setup.wValue);
      return;
    }
    if (setup.bRequest == USB_REQUEST_SET_FEATURE) {
      setPortFeature(port, feature, raw);
    } else {
      clearPortFeature(port, feature);
    }
    urb->UrbControlTransfer.TransferBufferLength = 0;
    finishControl(request, *urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    return;
  }
  if (setup.bmRequestType == 0xA0 && setup.bRequest == USB_REQUEST_GET_STATUS && setup.wValue == 0 &&
      setup.wIndex == 0) {
    const ULONG length = urb->UrbControlTransfer.TransferBufferLength;
    if (length < 4) {
      printd("EvtRootHubProcessControlUrb getHubstatus buffer too small:%d", static_cast<int>(length));
    }
    const UCHAR zeros[4] = {};
    writeUrbAnswer(*urb, zeros, sizeof(zeros));
    finishControl(request, *urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    return;
  }
  printd("roothub: control not handled");
  urb->UrbControlTransfer.TransferBufferLength = 0;
  finishControl(request, *urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
}

ULONG connectVirtualHubOnRootPort(ULONG speed) {
  WDFREQUEST taken = nullptr;
  std::array<UCHAR, kRootBitmapBytes> bitmap{};
  ULONG port = 0;
  {
    const std::lock_guard lock(gRoot.lock);
    port = connectLocked(speed);
    if (port != 0) taken = takeForCompletionLocked(&bitmap);
  }
  finishTaken(taken, bitmap);
  return port;
}

void setRoothubChangeBit(ULONG port) {
  if (port < 1 || port > kRootPorts) return;
  const std::lock_guard lock(gRoot.lock);
  setBitLocked(port);
}

bool isRoothubChangePending() {
  const std::lock_guard lock(gRoot.lock);
  return bitmapPending(gRoot);
}

void completeRoothubInterrupt() {
  WDFREQUEST taken = nullptr;
  std::array<UCHAR, kRootBitmapBytes> bitmap{};
  {
    const std::lock_guard lock(gRoot.lock);
    taken = takeForCompletionLocked(&bitmap);
  }
  finishTaken(taken, bitmap);
}
