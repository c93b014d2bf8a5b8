#pragma once
/*
 * The calls a class driver makes on devices the hub driver enumerated: find a device with its
 * descriptors, send control, bulk, interrupt and isochronous URBs, open and close static streams, cancel
 * and wait.
 *
 * Promises:
 * - Devices are named by EnumeratedDevice::id and endpoints by their address; a device or endpoint that
 *   is unknown (or already gone) gives an operation completed with STATUS_INVALID_HANDLE (URB status
 *   USBD_STATUS_INVALID_PIPE_HANDLE) without reaching the driver. A device that goes while a URB is out
 *   has that URB aborted by the hub driver's removal.
 * - Control transfers go to the default endpoint as URB function 0x08, or 0x32 when a time-out is given.
 * - Callbacks run on the HostSide's completion thread with no lock held (ucx_operation.h).
 * Does not: check that a transfer suits the endpoint's type (the driver does), or serialise URBs.
 */
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/kernel/ucx_operation.h"
#include "platform/usbstack/hub_driver.h"

namespace usbstack {

class ClassDriver {
 public:
  using Callback = kernel::ucx::Operation::Callback;
  using OperationPtr = kernel::ucx::OperationPtr;

  explicit ClassDriver(HubDriver& hubs) : hubs_(hubs) {}

  // Configured devices behind the hubs (not the hubs), optionally only those with this vendor and product.
  std::vector<EnumeratedDevice> findDevices(std::optional<USHORT> vendor = std::nullopt,
                                            std::optional<USHORT> product = std::nullopt) const;

  OperationPtr control(uint64_t device, const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                       std::vector<uint8_t> outData = {}, Callback callback = {});
  OperationPtr controlWithTimeout(uint64_t device, const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                  ULONG timeoutMs, std::vector<uint8_t> outData = {}, Callback callback = {});
  // Bulk or interrupt: IN reads `length` bytes, OUT sends `data`; the direction is bit 7 of the address.
  OperationPtr bulkOrInterruptIn(uint64_t device, UCHAR endpointAddress, ULONG length,
                                 Callback callback = {});
  OperationPtr bulkOrInterruptOut(uint64_t device, UCHAR endpointAddress, std::vector<uint8_t> data,
                                  Callback callback = {});
  OperationPtr isochronousIn(uint64_t device, UCHAR endpointAddress, ULONG packets, ULONG packetSize,
                             Callback callback = {});
  OperationPtr isochronousOut(uint64_t device, UCHAR endpointAddress, ULONG packets, ULONG packetSize,
                              std::vector<uint8_t> data, Callback callback = {});
  // Isochronous transfers go ASAP (each following the endpoint's last one) with packets packetSize bytes
  // apart; this one starts at `startFrame` of the frame counter instead.
  OperationPtr isochronousOutAt(uint64_t device, UCHAR endpointAddress, ULONG startFrame, ULONG packets,
                                ULONG packetSize, std::vector<uint8_t> data, Callback callback = {});
  // Any URB on one stream of a bulk endpoint whose streams are open.
  OperationPtr submitStream(uint64_t device, UCHAR endpointAddress, ULONG streamId,
                            kernel::usb::UrbBuffer urb, Callback callback = {});
  OperationPtr openStaticStreams(uint64_t device, UCHAR endpointAddress, ULONG numberOfStreams,
                                 Callback callback = {});
  OperationPtr closeStaticStreams(uint64_t device, UCHAR endpointAddress, Callback callback = {});

  static void cancel(const OperationPtr& operation) { operation->cancel(); }
  static bool wait(const OperationPtr& operation,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return operation->wait(limit);
  }

 private:
  // Null when the device or endpoint is unknown; address 0 is the default endpoint.
  UCXENDPOINT endpointOf(uint64_t device, UCHAR endpointAddress) const;
  OperationPtr submit(uint64_t device, UCHAR endpointAddress, kernel::usb::UrbBuffer urb, Callback callback);

  HubDriver& hubs_;
};

}  // namespace usbstack
