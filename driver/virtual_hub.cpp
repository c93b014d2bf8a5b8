#include "driver/virtual_hub.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "driver/debug_log.h"
#include "driver/hub_request.h"
#include "driver/usb_device_callbacks.h"
#include "platform/kernel/urb.h"

namespace {

using namespace port_word;

constexpr ULONG kHubPorts = 15;
constexpr size_t kHubBitmapBytes = 2;

constexpr UCHAR kDevice20[] = {0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x01, 0x40, 0xC5,
                               0xF1, 0x20, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01};
constexpr UCHAR kDevice30[] = {0x12, 0x01, 0x00, 0x03, 0x09, 0x00, 0x03, 0x09, 0xC5,
                               0xF1, 0x30, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01};
// Configuration, interface, endpoint (and companion).
constexpr UCHAR kConfig20[] = {0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xE0, 0x32,  //
                               0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,  //
                               0x07, 0x05, 0x81, 0x03, 0x01, 0x00, 0x0C};
constexpr UCHAR kConfig30[] = {0x09, 0x02, 0x1F, 0x00, 0x01, 0x01, 0x00, 0xE0, 0x00,  //
                               0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,  //
                               0x07, 0x05, 0x81, 0x13, 0x02, 0x00, 0x08,              //
                               0x06, 0x30, 0x00, 0x00, 0x02, 0x00};
static_assert(sizeof(kConfig20) == 25 && sizeof(kConfig30) == 31);
constexpr UCHAR kHubDescriptor30[] = {0x0C, 0x2A, 0x0F, 0x00, 0x00, 0x0A, 0x90, 0x00, 0x4E, 0x01, 0x00, 0x00};
constexpr std::array<UCHAR, 71> hubDescriptor20() {
  std::array<UCHAR, 71> bytes{};
  constexpr UCHAR head[] = {0x0B, 0x29, 0x0F, 0x60, 0x00, 0x32, 0x64, 0x00, 0x00, 0x00, 0x00};
  for (size_t i = 0; i < sizeof(head); ++i) bytes[i] = head[i];
  return bytes;
}
constexpr std::array<UCHAR, 71> kHubDescriptor20 = hubDescriptor20();
constexpr UCHAR kBos30[] = {0x05, 0x0F, 0x2A, 0x00, 0x03,                                //
                            0x07, 0x10, 0x02, 0x02, 0x00, 0x00, 0x00,                    //
                            0x0A, 0x10, 0x03, 0x00, 0x0E, 0x00, 0x01, 0x08, 0xBE, 0x00,  //
                            0x14, 0x10, 0x04, 0x00, 0x9B, 0x53, 0x34, 0x53, 0x29, 0xA3,
                            0x41, 0xF5, 0x82, 0x30, 0x93, 0x6A, 0x6E, 0x68, 0xFA, 0x2B};
static_assert(sizeof(kBos30) == 42);

struct VirtualHub {
  std::mutex lock;
  std::array<USHORT, kHubPorts + 1> status{};  // index 0 unused
  std::array<USHORT, kHubPorts + 1> change{};
  std::array<UCHAR, kHubBitmapBytes> bitmap{};
  WDFREQUEST held = nullptr;
};

std::array<VirtualHub, 2> gHubs30;
std::array<VirtualHub, 2> gHubs20;

struct Taken {
  WDFREQUEST request = nullptr;
  std::array<UCHAR, kHubBitmapBytes> bitmap{};
};

void setBitLocked(VirtualHub& hub, ULONG port) {
  hub.bitmap[port / 8] |= static_cast<UCHAR>(1U << (port % 8));
}

bool pendingLocked(const VirtualHub& hub) {
  return hub.bitmap[0] != 0 || hub.bitmap[1] != 0;
}

Taken takeLocked(VirtualHub& hub) {
  Taken taken;
  if (hub.held == nullptr) return taken;
  taken.request = hub.held;
  hub.held = nullptr;
  taken.bitmap = hub.bitmap;
  // A short buffer leaves the changes it cannot carry for the next request.
  const size_t delivered = statusChangeBytes(taken.request, hub.bitmap.size());
  std::fill_n(hub.bitmap.begin(), delivered, UCHAR{0});
  return taken;
}

void finish(const Taken& taken) {
  if (taken.request != nullptr) completeStatusChange(taken.request, taken.bitmap.data(), taken.bitmap.size());
}

bool setupIs(const UCHAR (&setup)[8], std::initializer_list<UCHAR> bytes) {
  size_t i = 0;
  for (UCHAR byte : bytes) {
    if (setup[i++] != byte) return false;
  }
  return true;
}

void logSetup(const UCHAR (&setup)[8]) {
  printd("    %02X %02X %02X %02X %02X %02X %02X %02X", setup[0], setup[1], setup[2], setup[3], setup[4],
         setup[5], setup[6], setup[7]);
}

// Setting a port feature; the status-change request to complete, when the change is reported.
Taken setPortFeature(VirtualHub& hub, bool usb30, ULONG port, const UCHAR (&setup)[8]) {
  const UCHAR feature = setup[2];
  const std::lock_guard lock(hub.lock);
  bool changed = false;
  switch (feature) {
    case USB_FEATURE_PORT_POWER:
      if (usb30) {
        hub.status[port] = static_cast<USHORT>((hub.status[port] & ~kStatusLinkStateMask) |
                                               kStatusLinkRxDetect | kStatus30Power);
      } else {
        hub.status[port] |= kStatus20Power;
      }
      changed = true;
      break;
    case USB_FEATURE_PORT_RESET:
      hub.status[port] |= kStatusEnabled;
      hub.change[port] |= kChangeReset;
      printd("    virtual hub set port:%d reset", static_cast<int>(port));
      changed = true;
      break;
    case USB_FEATURE_BH_PORT_RESET:
      if (!usb30) goto unknown;
      hub.status[port] |= kStatusEnabled;
      hub.change[port] |= kChangeWarmReset;
      printd("    virtual hub set port:%d bh_port_reset", static_cast<int>(port));
      changed = true;
      break;
    case USB_FEATURE_PORT_LINK_STATE:
      if (!usb30) goto unknown;
      printd("    virtual hub set port:%d LinkState:%d ", static_cast<int>(port), setup[5]);
      break;
    case USB_FEATURE_PORT_INDICATOR:
      printd("    virtual hub set port:%d PORT_INDICATOR ", static_cast<int>(port));
      break;
    case USB_FEATURE_PORT_REMOTE_WAKE_MASK:
      break;
    case USB_FEATURE_PORT_U1_TIMEOUT:
    case USB_FEATURE_PORT_U2_TIMEOUT:
      if (!usb30) goto unknown;
      break;
    default:
    unknown:
      printd(usb30 ? "vhub30:setFeature: unknown" : "vhub20:setFeature: unknown");
      logSetup(setup);
      break;
  }
  if (!changed) return {};
  setBitLocked(hub, port);
  return takeLocked(hub);
}

void clearPortFeature(VirtualHub& hub, bool usb30, ULONG port, UCHAR feature) {
  printd("    vhub clear feature port:%02X feature:%02X", static_cast<unsigned>(port), feature);
  const std::lock_guard lock(hub.lock);
  switch (feature) {
    case USB_FEATURE_C_PORT_CONNECTION:
      hub.change[port] &= static_cast<USHORT>(~kChangeConnection);
      printd("    virtual hub clear port:%d CONNECTION", static_cast<int>(port));
      return;
    case USB_FEATURE_C_PORT_RESET:
      printd("    virtual hub clear port:%d reset", static_cast<int>(port));
      hub.change[port] &= static_cast<USHORT>(~kChangeReset);
      return;
    case USB_FEATURE_PORT_POWER:
      printd("    virtual hub clear port:%d power", static_cast<int>(port));
      hub.status[port] = 0;
      hub.change[port] = 0;
      return;
    case USB_FEATURE_C_BH_PORT_RESET:
      if (usb30) {
        printd("    virtual hub clear port:%d bh_reset", static_cast<int>(port));
        hub.change[port] &= static_cast<USHORT>(~kChangeWarmReset);
        return;
      }
      break;
    default:
      break;
  }
  printd("    virtual hub clear port:%d feature:%02X NOT handled", static_cast<int>(port), feature);
}

// The hub's control requests; false when the hub does not take it.
bool processControl(VirtualHub& hub, bool usb30, WDFREQUEST request, URB& urb, NTSTATUS* status) {
  const UCHAR(&setup)[8] = urb.UrbControlTransfer.SetupPacket;
  const char* routine = usb30 ? "vhub30_processIDCSubmitURB" : "vhub20_processIDCSubmitURB";
  auto answer = [&](const void* data, size_t length) { writeUrbAnswer(urb, data, length); };
  auto none = [&] { urb.UrbControlTransfer.TransferBufferLength = 0; };
  (void)request;

  if (setupIs(setup, {0x80, 0x06, 0x00, 0x01, 0x00, 0x00})) {
    printd("%s %d virtual hub get device descriptor", routine, __LINE__);
    if (usb30)
      answer(kDevice30, sizeof(kDevice30));
    else
      answer(kDevice20, sizeof(kDevice20));
  } else if (setupIs(setup, {0x80, 0x06, 0x00, 0x02, 0x00, 0x00})) {
    printd("%s %d virtual hub get config descriptor", routine, __LINE__);
    if (usb30)
      answer(kConfig30, sizeof(kConfig30));
    else
      answer(kConfig20, sizeof(kConfig20));
  } else if (usb30 && setupIs(setup, {0x80, 0x06, 0x00, 0x0F, 0x00, 0x00})) {
    printd("%s %d virtual hub get BOS descriptor", routine, __LINE__);
    answer(kBos30, sizeof(kBos30));
  } else if (setupIs(setup, {0xA0, 0x06, 0x00, static_cast<UCHAR>(usb30 ? 0x2A : 0x29), 0x00, 0x00})) {
    printd("%s %d virtual hub get HUB descriptor", routine, __LINE__);
    if (usb30)
      answer(kHubDescriptor30, sizeof(kHubDescriptor30));
    else
      answer(kHubDescriptor20.data(), kHubDescriptor20.size());
  } else if (setupIs(setup, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00})) {
    printd("%s %d virtual hub get status", routine, __LINE__);
    const UCHAR selfPowered[2] = {0x01, 0x00};
    answer(selfPowered, sizeof(selfPowered));
  } else if (setupIs(setup, {0xA0, 0x00, 0x00, 0x00, 0x00, 0x00})) {
    printd("%s %d virtual hub get hub status", routine, __LINE__);
    const UCHAR zeros[4] = {};
    answer(zeros, sizeof(zeros));
  } else if (setupIs(setup, {0x00, 0x09, 0x01, 0x00, 0x00, 0x00}) ||
             (usb30 && (setupIs(setup, {0x00, 0x31}) || setupIs(setup, {0x00, 0x30}) ||
                        setupIs(setup, {0x00, 0x03, 0x30, 0x00, 0x00, 0x00}) ||
                        setupIs(setup, {0x00, 0x03, 0x31, 0x00, 0x00, 0x00})))) {
    none();
  } else if (setupIs(setup, {0x20, 0x0C})) {
    printd("    vhub set hub depth:%02X %02X", setup[2], setup[3]);
    none();
  } else if (setupIs(setup, {0xA3, 0x00}) || setupIs(setup, {0x23, 0x01}) || setupIs(setup, {0x23, 0x03})) {
    const ULONG port = setup[4];
    if (port < 1 || port > kHubPorts) {
      // No such port: a stall, as a real hub answers.
      none();
      urb.UrbHeader.Status = USBD_STATUS_STALL_PID;
      *status = STATUS_UNSUCCESSFUL;
      return true;
    }
    if (setup[0] == 0xA3) {
      UCHAR words[8];
      {
        const std::lock_guard lock(hub.lock);
        std::memcpy(words, &hub.status[port], 2);
        std::memcpy(words + 2, &hub.change[port], 2);
      }
      std::memcpy(words + 4, &kExtendedPortStatus, 4);
      const USHORT wValue = static_cast<USHORT>(setup[2] | (setup[3] << 8));
      answer(words, usb30 && wValue == 2 ? 8 : 4);
    } else if (setup[1] == 0x03) {
      none();
      finish(setPortFeature(hub, usb30, port, setup));
    } else {
      none();
      clearPortFeature(hub, usb30, port, setup[2]);
    }
  } else {
    printd("    virtual hub: not support control transfer");
    return false;
  }
  urb.UrbHeader.Status = USBD_STATUS_SUCCESS;
  *status = STATUS_SUCCESS;
  return true;
}

// The hub's status-change request: held, or completed at once when a change waits.
void holdStatusChange(VirtualHub& hub, bool usb30, WDFREQUEST request, NTSTATUS* status) {
  *status = STATUS_PENDING;
  Taken taken;
  {
    std::unique_lock lock(hub.lock);
    if (hub.held != nullptr) {
      lock.unlock();
      printd("\n*************************************\nHubInterrupt !!dup request!!\n");
      // Only one can be held; failing the newcomer keeps it from being lost.
      failStatusChange(request, STATUS_INVALID_DEVICE_STATE);
      return;
    }
    if (WdfRequestMarkCancelableEx(request, usb30 ? CancelHubIntr : vhub20CancelHubIntr) ==
        STATUS_CANCELLED) {
      lock.unlock();
      completeStatusChangeCancelled(request, false);
      return;
    }
    hub.held = request;
    if (pendingLocked(hub)) taken = takeLocked(hub);
  }
  finish(taken);
}

bool processSubmitUrb(bool usb30, WDFQUEUE queue, WDFREQUEST request, NTSTATUS* status) {
  const QueueContext* context = queueContext(queue);
  const ULONG rootPort = context->portPath[0];
  const ULONG firstRoot = usb30 ? 1 : 3;
  if (rootPort < firstRoot || rootPort > firstRoot + 1 || context->portPath[1] != 0) return false;
  URB* urb = kernel::usb::urbOfRequest(request);
  if (urb == nullptr) return false;
  VirtualHub& hub = usb30 ? gHubs30[rootPort - firstRoot] : gHubs20[rootPort - firstRoot];
  switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_CONTROL_TRANSFER:
    case URB_FUNCTION_CONTROL_TRANSFER_EX:
      return processControl(hub, usb30, request, *urb, status);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
    case URB_FUNCTION_ISOCH_TRANSFER:
      holdStatusChange(hub, usb30, request, status);
      return true;
    default:
      printd(usb30 ? "    vhub30_processIDCSubmitURB !!not handled!!"
                   : "    vhub20_processIDCSubmitURB !!not handled!!");
      return false;
  }
}

void cancelHeld(std::array<VirtualHub, 2>& hubs, WDFREQUEST request) {
  for (VirtualHub& hub : hubs) {
    {
      const std::lock_guard lock(hub.lock);
      if (hub.held != request) continue;
      hub.held = nullptr;
    }
    completeStatusChangeCancelled(request, false);
    return;
  }
  printd("    no req now?");
}

// Shows a device on the first port without a connection; its hubPort, or 0.
LONG report(std::array<VirtualHub, 2>& hubs, bool usb30, ULONG speed,
            const std::function<void(LONG)>& publish) {
  for (size_t h = 0; h < hubs.size(); ++h) {
    VirtualHub& hub = hubs[h];
    Taken taken;
    ULONG port = 0;
    {
      const std::lock_guard lock(hub.lock);
      for (ULONG p = 1; p <= kHubPorts && port == 0; ++p) {
        if ((hub.status[p] & kStatusConnection) == 0) port = p;
      }
      if (port == 0) continue;
      // The device learns its port before the change can be seen.
      if (publish) publish(static_cast<LONG>(h * kHubPorts + port) + (usb30 ? 0 : 30));
      if (usb30) {
        hub.status[port] = static_cast<USHORT>(
            (hub.status[port] & ~(kStatusConnection | kStatusEnabled | kStatusLinkStateMask)) |
            kStatusConnection | kStatusEnabled);
      } else {
        USHORT status = static_cast<USHORT>((hub.status[port] | kStatusConnection) &
                                            ~(kStatusLowSpeed | kStatusHighSpeed));
        if (speed == 2) status |= kStatusHighSpeed;
        if (speed == 0) status |= kStatusLowSpeed;
        hub.status[port] = status;
      }
      hub.change[port] |= kChangeConnection;
      setBitLocked(hub, port);
      taken = takeLocked(hub);
    }
    printd(
        usb30 ? "reportOneDeviceOnVirtualHub hub:%d port:%d" : "reportOneDeviceOnVirtualHub20 hub:%d port:%d",
        static_cast<int>(h), static_cast<int>(port));
    finish(taken);
    return static_cast<LONG>(h * kHubPorts + port) + (usb30 ? 0 : 30);
  }
  return 0;
}

void remove(VirtualHub& hub, ULONG port, USHORT status) {
  Taken taken;
  {
    const std::lock_guard lock(hub.lock);
    hub.status[port] = status;
    hub.change[port] |= kChangeConnection;
    setBitLocked(hub, port);
    taken = takeLocked(hub);
  }
  finish(taken);
}

}  // namespace

bool vhub30_processIDCSubmitURB(WDFQUEUE queue, WDFREQUEST request, NTSTATUS* status) {
  return processSubmitUrb(true, queue, request, status);
}

bool vhub20_processIDCSubmitURB(WDFQUEUE queue, WDFREQUEST request, NTSTATUS* status) {
  return processSubmitUrb(false, queue, request, status);
}

void CancelHubIntr(WDFREQUEST request) {
  printd("CancelHubIntr");
  cancelHeld(gHubs30, request);
}

void vhub20CancelHubIntr(WDFREQUEST request) {
  printd("vhub20 CancelHubIntr");
  cancelHeld(gHubs20, request);
}

LONG reportOneDeviceOnVirtualHub(const std::function<void(LONG)>& publish) {
  return report(gHubs30, true, 3, publish);
}

LONG reportOneDeviceOnVirtualHub20(ULONG speed, const std::function<void(LONG)>& publish) {
  return report(gHubs20, false, speed, publish);
}

void removeOneDeviceOnVirtualHub(LONG hubPort) {
  if (hubPort < 1 || hubPort > 30) return;
  const auto index = static_cast<ULONG>(hubPort - 1);
  remove(gHubs30[index / kHubPorts], index % kHubPorts + 1, kStatusLinkRxDetect | kStatus30Power);
}

void removeOneDeviceOnVirtualHub20(LONG hubPort) {
  if (hubPort < 31 || hubPort > 60) return;
  const auto index = static_cast<ULONG>(hubPort - 1);
  const ULONG hub = index / kHubPorts - 2;
  const ULONG port = index % kHubPorts + 1;
  printd("removeOneDeviceOnVirtualHub20 hubindex:%d portindex:%d", static_cast<int>(hub),
         static_cast<int>(port));
  remove(gHubs20[hub], port, kStatus20Power);
}

void resetVirtualHubs() {
  for (auto* hubs : {&gHubs30, &gHubs20}) {
    for (VirtualHub& hub : *hubs) {
      const std::lock_guard lock(hub.lock);
      hub.status.fill(0);
      hub.change.fill(0);
      hub.bitmap.fill(0);
    }
  }
}
