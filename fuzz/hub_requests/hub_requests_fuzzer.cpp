// Loads the virtual host controller with a USB 3.0 hub on root port 1 and a USB 2.0 hub on root port 3,
// then runs the input as a list of steps, each chosen by one byte (modulo 8):
//   0, 1, 2  a control transfer to the root hub, the USB 3.0 hub or the USB 2.0 hub: 8 setup bytes; an
//            OUT transfer sends wLength bytes (at most 64) that follow
//   3        a root-hub status-change transfer, buffer length in the next byte
//   4        a hub status-change transfer: hub in bit 0 of the next byte, buffer length in the bits above
//   5        a device shown on a hub: USB 3.0, or USB 2.0 at the speed in the next byte
//   6        the device on the hub port in the next byte hidden
//   7        the oldest held status-change transfer cancelled
// Every answer must fit the buffer it was given; held transfers are cancelled and the driver unloaded
// at the end, with nothing left behind.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "driver/host_controller.h"
#include "driver/virtual_hub.h"
#include "platform/kernel/debug_print.h"
#include "platform/kernel/ucx_host_side.h"
#include "platform/kernel/wdf_driver.h"

namespace {

using kernel::ucx::HostSide;
using kernel::ucx::OperationPtr;
using kernel::usb::UrbBuffer;

WDFDEVICE gDevice = nullptr;

NTSTATUS deviceAdd(WDFDRIVER, PWDFDEVICE_INIT deviceInit) {
  NTSTATUS status = WdfDeviceCreate(&deviceInit, WDF_NO_OBJECT_ATTRIBUTES, &gDevice);
  if (!NT_SUCCESS(status)) return status;
  return ucxHostControllerCreate(gDevice);
}

void driverUnload(WDFDRIVER) {
  ucxHostControllerExit();
}

struct Hub {
  UCXUSBDEVICE device = nullptr;
  UCXENDPOINT control = nullptr;
  UCXENDPOINT status = nullptr;
};

bool addHub(HostSide& host, ULONG rootPort, USB_DEVICE_SPEED speed, Hub& hub) {
  UCXUSBDEVICE_INFO info{};
  info.Size = sizeof(info);
  info.DeviceSpeed = speed;
  info.PortPath.Size = sizeof(info.PortPath);
  info.PortPath.PortPathDepth = 1;
  info.PortPath.PortPath[0] = rootPort;
  if (host.createUsbDevice(info, &hub.device) != STATUS_SUCCESS) return false;
  if (host.addDefaultEndpoint(hub.device, 64, &hub.control) != STATUS_SUCCESS) return false;
  const USB_ENDPOINT_DESCRIPTOR descriptor{7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x81, 3, 2, 12};
  return host.addEndpoint(hub.device, descriptor, nullptr, &hub.status) == STATUS_SUCCESS;
}

class Steps {
 public:
  Steps(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool more() const { return offset_ < size_; }
  uint8_t byte() { return offset_ < size_ ? data_[offset_++] : 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

// A completed transfer wrote no more than its buffer holds.
void checkFits(const OperationPtr& operation, ULONG bufferLength) {
  if (!operation->wait()) __builtin_trap();
  if (operation->transferLength() > bufferLength) __builtin_trap();
  if (operation->transferred().size() > bufferLength) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kernel::setDebugPrintToStderr(false);
  DRIVER_OBJECT driverObject{};
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, deviceAdd);
  config.EvtDriverUnload = driverUnload;
  if (WdfDriverCreate(&driverObject, nullptr, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr) != STATUS_SUCCESS)
    __builtin_trap();
  if (kernel::wdf::addDevice(&driverObject) != STATUS_SUCCESS) __builtin_trap();
  {
    std::unique_ptr<HostSide> host = HostSide::attach(gDevice);
    if (host == nullptr) __builtin_trap();
    Hub hubs[2];
    if (!addHub(*host, 1, UsbSuperSpeed, hubs[0]) || !addHub(*host, 3, UsbHighSpeed, hubs[1]))
      __builtin_trap();

    struct Held {
      OperationPtr operation;
      ULONG length;
    };
    std::deque<Held> held;
    Steps steps(data, size);
    while (steps.more()) {
      const uint8_t step = steps.byte() % 8;
      switch (step) {
        case 0:
        case 1:
        case 2: {
          USB_DEFAULT_PIPE_SETUP_PACKET setup{};
          setup.bmRequestType = steps.byte();
          setup.bRequest = steps.byte();
          setup.wValue = static_cast<USHORT>(steps.byte() | steps.byte() << 8);
          setup.wIndex = static_cast<USHORT>(steps.byte() | steps.byte() << 8);
          setup.wLength = static_cast<USHORT>(steps.byte() | steps.byte() << 8);
          std::vector<uint8_t> out;
          if ((setup.bmRequestType & 0x80) == 0) {
            const size_t n = setup.wLength < 64 ? setup.wLength : 64;
            for (size_t i = 0; i < n; ++i) out.push_back(steps.byte());
            setup.wLength = static_cast<USHORT>(out.size());
          }
          UrbBuffer urb = UrbBuffer::controlTransfer(setup, std::move(out));
          OperationPtr operation = step == 0 ? host->rootHubControl(std::move(urb))
                                             : host->submitUrb(hubs[step - 1].control, std::move(urb));
          checkFits(operation, setup.wLength);
          break;
        }
        case 3: {
          const ULONG length = steps.byte() % 16;
          held.push_back({host->rootHubInterrupt(UrbBuffer::bulkOrInterruptIn(length)), length});
          break;
        }
        case 4: {
          const uint8_t choice = steps.byte();
          const ULONG length = (choice >> 1) % 8;
          held.push_back(
              {host->submitUrb(hubs[choice & 1].status, UrbBuffer::bulkOrInterruptIn(length)), length});
          break;
        }
        case 5: {
          const uint8_t speed = steps.byte();
          const LONG port =
              (speed & 0x80) != 0 ? reportOneDeviceOnVirtualHub() : reportOneDeviceOnVirtualHub20(speed % 4);
          if (port != 0 && (port < 1 || port > 60)) __builtin_trap();
          break;
        }
        case 6: {
          const LONG port = steps.byte();
          if (port <= 30) {
            removeOneDeviceOnVirtualHub(port);
          } else {
            removeOneDeviceOnVirtualHub20(port);
          }
          break;
        }
        case 7:
          if (!held.empty()) {
            held.front().operation->cancel();
            checkFits(held.front().operation, held.front().length);
            held.pop_front();
          }
          break;
      }
      // Whatever a step completed must have fitted too.
      while (!held.empty() && held.front().operation->completed()) {
        checkFits(held.front().operation, held.front().length);
        held.pop_front();
      }
    }
    for (Held& h : held) h.operation->cancel();
    for (Held& h : held) checkFits(h.operation, h.length);
  }
  kernel::wdf::unloadDriver(&driverObject);
  return 0;
}
