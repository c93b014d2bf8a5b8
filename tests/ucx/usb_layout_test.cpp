#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/kernel/pool.h"
#include "platform/kernel/urb.h"
#include "platform/kernel/urb_buffer.h"
#include "platform/kernel/usb_chapter9.h"
#include "platform/kernel/wdf_request.h"

namespace {

template <typename T>
T fromBytes(const std::vector<uint8_t>& bytes) {
  EXPECT_EQ(bytes.size(), sizeof(T));
  T value;
  std::memcpy(&value, bytes.data(), sizeof(T));
  return value;
}

// Descriptors as a USB 2.0 and a USB 3.0 hub send them read back field by field.
TEST(UsbLayout, DescriptorsReadAsSent) {
  const auto device =
      fromBytes<USB_DEVICE_DESCRIPTOR>({0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x01, 0x40, 0xC5, 0xF1, 0x20,
                                        0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01});
  EXPECT_EQ(device.bcdUSB, 0x0200);
  EXPECT_EQ(device.bDeviceClass, 9);
  EXPECT_EQ(device.bDeviceProtocol, 1);
  EXPECT_EQ(device.bMaxPacketSize0, 0x40);
  EXPECT_EQ(device.idVendor, 0xF1C5);
  EXPECT_EQ(device.idProduct, 0x0020);
  EXPECT_EQ(device.bcdDevice, 0x0100);
  EXPECT_EQ(device.bNumConfigurations, 1);

  const auto configuration =
      fromBytes<USB_CONFIGURATION_DESCRIPTOR>({0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xE0, 0x32});
  EXPECT_EQ(configuration.wTotalLength, 25);
  EXPECT_EQ(configuration.bConfigurationValue, 1);
  EXPECT_EQ(configuration.bmAttributes, 0xE0);
  EXPECT_EQ(configuration.MaxPower, 0x32);

  const auto interface =
      fromBytes<USB_INTERFACE_DESCRIPTOR>({0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00});
  EXPECT_EQ(interface.bNumEndpoints, 1);
  EXPECT_EQ(interface.bInterfaceClass, 9);

  const auto endpoint = fromBytes<USB_ENDPOINT_DESCRIPTOR>({0x07, 0x05, 0x81, 0x13, 0x02, 0x00, 0x08});
  EXPECT_EQ(endpoint.bEndpointAddress, 0x81);
  EXPECT_EQ(endpoint.bmAttributes & USB_ENDPOINT_TYPE_MASK, USB_ENDPOINT_TYPE_INTERRUPT);
  EXPECT_EQ(endpoint.wMaxPacketSize, 2);
  EXPECT_EQ(endpoint.bInterval, 8);

  const auto companion =
      fromBytes<USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR>({0x06, 0x30, 0x00, 0x00, 0x02, 0x00});
  EXPECT_EQ(companion.bDescriptorType, USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR_TYPE);
  EXPECT_EQ(companion.wBytesPerInterval, 2);

  const auto bos = fromBytes<USB_BOS_DESCRIPTOR>({0x05, 0x0F, 0x2A, 0x00, 0x03});
  EXPECT_EQ(bos.bDescriptorType, USB_BOS_DESCRIPTOR_TYPE);
  EXPECT_EQ(bos.wTotalLength, 42);
  EXPECT_EQ(bos.bNumDeviceCaps, 3);
}

TEST(UsbLayout, SetupPacketKeepsItsEightBytes) {
  const UCHAR bytes[8] = {0xA3, 0x00, 0x02, 0x00, 0x03, 0x00, 0x08, 0x00};  // extended port status, port 3
  const USB_DEFAULT_PIPE_SETUP_PACKET setup = setupPacketFromBytes(bytes);
  EXPECT_EQ(setup.bmRequestType, 0xA3);
  EXPECT_EQ(setup.bRequest, USB_REQUEST_GET_STATUS);
  EXPECT_EQ(setup.wValue, 2);
  EXPECT_EQ(setup.wIndex, 3);
  EXPECT_EQ(setup.wLength, 8);
  UCHAR back[8] = {};
  setupPacketToBytes(setup, back);
  EXPECT_EQ(std::memcmp(back, bytes, sizeof(bytes)), 0);
}

// A control URB built in one form reads the same through the other, and through the bulk view.
TEST(UsbLayout, TransferFormsShareTheirCommonFields) {
  const USB_DEFAULT_PIPE_SETUP_PACKET setup{0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0200, 0, 9};
  kernel::usb::UrbBuffer urb = kernel::usb::UrbBuffer::controlTransferEx(setup, 5000);
  ASSERT_TRUE(urb.attachData());
  const URB& block = urb.urb();
  EXPECT_EQ(block.UrbHeader.Function, URB_FUNCTION_CONTROL_TRANSFER_EX);
  EXPECT_EQ(block.UrbHeader.Length, sizeof(URB));
  EXPECT_EQ(block.UrbControlTransferEx.Timeout, 5000u);
  EXPECT_EQ(block.UrbControlTransfer.TransferFlags, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
  EXPECT_EQ(block.UrbBulkOrInterruptTransfer.TransferBufferLength, 9u);
  EXPECT_EQ(block.UrbBulkOrInterruptTransfer.TransferBuffer, urb.data().data());
  const USB_DEFAULT_PIPE_SETUP_PACKET back = kernel::usb::setupPacketOf(block);
  EXPECT_EQ(back.wValue, 0x0200);
  EXPECT_EQ(back.wLength, 9);
}

TEST(UsbLayout, IsochronousUrbHoldsEveryPacket) {
  kernel::usb::UrbBuffer urb = kernel::usb::UrbBuffer::isochronousIn(32, 192);
  EXPECT_EQ(urb.urbLength(), GET_ISO_URB_SIZE(32));
  EXPECT_EQ(urb.urb().UrbHeader.Length, GET_ISO_URB_SIZE(32));
  _URB_ISOCH_TRANSFER& transfer = urb.urb().UrbIsochronousTransfer;
  EXPECT_EQ(transfer.NumberOfPackets, 32u);
  EXPECT_EQ(transfer.TransferFlags, USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP);
  for (ULONG k = 0; k < 32; ++k) EXPECT_EQ(transfer.IsoPacket[k].Offset, k * 192);
  ASSERT_TRUE(urb.attachData());
  EXPECT_EQ(transfer.TransferBufferLength, 32u * 192u);
  // More packets than a URB's 16-bit length can describe are refused, not cut.
  EXPECT_THROW(kernel::usb::UrbBuffer::isochronousIn(6000, 1), std::length_error);
}

TEST(UsbLayout, MdlFormCarriesTheBufferWithoutAnAddress) {
  kernel::poolResetAccounting();
  {
    kernel::usb::UrbBuffer urb = kernel::usb::UrbBuffer::bulkOrInterruptOut({1, 2, 3, 4});
    urb.setPassAsMdl(true);
    ASSERT_TRUE(urb.attachData());
    const _URB_BULK_OR_INTERRUPT_TRANSFER& transfer = urb.urb().UrbBulkOrInterruptTransfer;
    EXPECT_EQ(transfer.TransferBuffer, nullptr);
    ASSERT_NE(transfer.TransferBufferMDL, nullptr);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(transfer.TransferBufferMDL, NormalPagePriority),
              urb.data().data());
    EXPECT_EQ(MmGetMdlByteCount(transfer.TransferBufferMDL), 4u);

    // A refused MDL makes the attach fail rather than hand over a URB without its data.
    kernel::usb::UrbBuffer refused = kernel::usb::UrbBuffer::bulkOrInterruptOut({1});
    refused.setPassAsMdl(true);
    kernel::poolFailNext(1);
    EXPECT_FALSE(refused.attachData());
    kernel::poolClearFailures();
  }
  EXPECT_EQ(kernel::poolLeakReport(), "");
}

TEST(UsbLayout, TransferredNeverReadsPastTheBuffer) {
  kernel::usb::UrbBuffer urb = kernel::usb::UrbBuffer::bulkOrInterruptIn(4);
  ASSERT_TRUE(urb.attachData());
  urb.urb().UrbBulkOrInterruptTransfer.TransferBufferLength = 2;
  EXPECT_EQ(urb.transferred().size(), 2u);
  urb.urb().UrbBulkOrInterruptTransfer.TransferBufferLength = 4000;  // a driver that claims too much
  EXPECT_EQ(urb.transferred().size(), 4u);
}

TEST(UsbLayout, UrbOfRequestOnlyForUrbSubmissions) {
  URB urb{};
  struct Case {
    WDF_REQUEST_TYPE type;
    ULONG code;
    bool carriesUrb;
  };
  const Case cases[] = {
      {WdfRequestTypeDeviceControlInternal, IOCTL_INTERNAL_USB_SUBMIT_URB, true},
      {WdfRequestTypeDeviceControlInternal, 0x220013, false},
      {WdfRequestTypeDeviceControl, IOCTL_INTERNAL_USB_SUBMIT_URB, false},
  };
  for (const Case& c : cases) {
    kernel::wdf::RequestSpec spec;
    spec.type = c.type;
    spec.ioControlCode = c.code;
    spec.arg1 = &urb;
    WDFREQUEST request = kernel::wdf::createRequest(spec, nullptr);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(kernel::usb::urbOfRequest(request), c.carriesUrb ? &urb : nullptr) << std::hex << c.code;
    WdfRequestComplete(request, STATUS_SUCCESS);
    WdfObjectDereference(request);
  }
}

}  // namespace
