#include "platform/usbstack/class_driver.h"

namespace usbstack {

using kernel::usb::UrbBuffer;

std::vector<EnumeratedDevice> ClassDriver::findDevices(std::optional<USHORT> vendor,
                                                       std::optional<USHORT> product) const {
  std::vector<EnumeratedDevice> found;
  for (EnumeratedDevice& device : hubs_.devices()) {
    if (device.isHub || device.state != EnumeratedDevice::State::Configured) continue;
    const std::vector<uint8_t>& d = device.deviceDescriptor;  // 18 bytes once configured
    const USHORT idVendor = static_cast<USHORT>(d[8] | d[9] << 8);
    const USHORT idProduct = static_cast<USHORT>(d[10] | d[11] << 8);
    if ((vendor && *vendor != idVendor) || (product && *product != idProduct)) continue;
    found.push_back(std::move(device));
  }
  return found;
}

UCXENDPOINT ClassDriver::endpointOf(uint64_t id, UCHAR endpointAddress) const {
  std::optional<EnumeratedDevice> device = hubs_.device(id);
  if (!device) return nullptr;
  if (endpointAddress == 0) return device->defaultEndpoint;
  for (const OpenedEndpoint& endpoint : device->endpoints) {
    if (endpoint.descriptor.bEndpointAddress == endpointAddress) return endpoint.handle;
  }
  return nullptr;
}

ClassDriver::OperationPtr ClassDriver::submit(uint64_t device, UCHAR endpointAddress, UrbBuffer urb,
                                              Callback callback) {
  // An unknown endpoint still goes through the HostSide, which refuses the null handle without the driver.
  return hubs_.host().submitUrb(endpointOf(device, endpointAddress), std::move(urb), std::move(callback));
}

ClassDriver::OperationPtr ClassDriver::control(uint64_t device, const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                               std::vector<uint8_t> outData, Callback callback) {
  return submit(device, 0, UrbBuffer::controlTransfer(setup, std::move(outData)), std::move(callback));
}

ClassDriver::OperationPtr ClassDriver::controlWithTimeout(uint64_t device,
                                                          const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                                          ULONG timeoutMs, std::vector<uint8_t> outData,
                                                          Callback callback) {
  return submit(device, 0, UrbBuffer::controlTransferEx(setup, timeoutMs, std::move(outData)),
                std::move(callback));
}

ClassDriver::OperationPtr ClassDriver::bulkOrInterruptIn(uint64_t device, UCHAR endpointAddress, ULONG length,
                                                         Callback callback) {
  return submit(device, endpointAddress, UrbBuffer::bulkOrInterruptIn(length), std::move(callback));
}

ClassDriver::OperationPtr ClassDriver::bulkOrInterruptOut(uint64_t device, UCHAR endpointAddress,
                                                          std::vector<uint8_t> data, Callback callback) {
  return submit(device, endpointAddress, UrbBuffer::bulkOrInterruptOut(std::move(data)), std::move(callback));
}

ClassDriver::OperationPtr ClassDriver::isochronousIn(uint64_t device, UCHAR endpointAddress, ULONG packets,
                                                     ULONG packetSize, Callback callback) {
  return submit(device, endpointAddress, UrbBuffer::isochronousIn(packets, packetSize), std::move(callback));
}

ClassDriver::OperationPtr ClassDriver::isochronousOut(uint64_t device, UCHAR endpointAddress, ULONG packets,
                                                      ULONG packetSize, std::vector<uint8_t> data,
                                                      Callback callback) {
  return submit(device, endpointAddress, UrbBuffer::isochronousOut(packets, packetSize, std::move(data)),
                std::move(callback));
}

ClassDriver::OperationPtr ClassDriver::isochronousOutAt(uint64_t device, UCHAR endpointAddress,
                                                        ULONG startFrame, ULONG packets, ULONG packetSize,
                                                        std::vector<uint8_t> data, Callback callback) {
  UrbBuffer urb = UrbBuffer::isochronousOut(packets, packetSize, std::move(data));
  _URB_ISOCH_TRANSFER& iso = urb.urb().UrbIsochronousTransfer;
  iso.TransferFlags &= ~USBD_START_ISO_TRANSFER_ASAP;
  iso.StartFrame = startFrame;
  return submit(device, endpointAddress, std::move(urb), std::move(callback));
}

ClassDriver::OperationPtr ClassDriver::submitStream(uint64_t device, UCHAR endpointAddress, ULONG streamId,
                                                    UrbBuffer urb, Callback callback) {
  return hubs_.host().submitStreamUrb(endpointOf(device, endpointAddress), streamId, std::move(urb),
                                      std::move(callback));
}

ClassDriver::OperationPtr ClassDriver::openStaticStreams(uint64_t device, UCHAR endpointAddress,
                                                         ULONG numberOfStreams, Callback callback) {
  return hubs_.host().openStaticStreams(endpointOf(device, endpointAddress), numberOfStreams,
                                        std::move(callback));
}

ClassDriver::OperationPtr ClassDriver::closeStaticStreams(uint64_t device, UCHAR endpointAddress,
                                                          Callback callback) {
  return hubs_.host().closeStaticStreams(endpointOf(device, endpointAddress), std::move(callback));
}

}  // namespace usbstack
