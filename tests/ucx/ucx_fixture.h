#pragma once
// A loaded fake controller driver and the stack side attached to it, with helpers that make USB devices
// and endpoints the way a hub driver would.
#include <gtest/gtest.h>

#include <memory>

#include "platform/kernel/pool.h"
#include "platform/kernel/ucx_host_side.h"
#include "tests/ucx/fake_controller.h"

namespace ucx_test {

using kernel::ucx::HostSide;
using kernel::ucx::OperationPtr;
using kernel::usb::UrbBuffer;

class UcxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel::poolResetAccounting();
    fake_ = std::make_unique<FakeController>();
    host_ = HostSide::attach(fake_->device());
    ASSERT_NE(host_, nullptr);
  }

  void TearDown() override {
    host_.reset();
    fake_.reset();
    EXPECT_EQ(kernel::poolLeakReport(), "");
  }

  static UCXUSBDEVICE_INFO deviceInfo(ULONG rootPort, ULONG hubPort, USB_DEVICE_SPEED speed) {
    UCXUSBDEVICE_INFO info{};
    info.Size = sizeof(info);
    info.DeviceSpeed = speed;
    info.PortPath.Size = sizeof(info.PortPath);
    info.PortPath.PortPathDepth = 2;
    info.PortPath.PortPath[0] = rootPort;
    info.PortPath.PortPath[1] = hubPort;
    return info;
  }

  // A high-speed device on root port 3 with its default endpoint.
  UCXUSBDEVICE addDevice(ULONG hubPort, UCXENDPOINT* defaultEndpoint) {
    UCXUSBDEVICE device = nullptr;
    EXPECT_EQ(host_->createUsbDevice(deviceInfo(3, hubPort, UsbHighSpeed), &device), STATUS_SUCCESS);
    EXPECT_EQ(host_->addDefaultEndpoint(device, 64, defaultEndpoint), STATUS_SUCCESS);
    return device;
  }

  static USB_ENDPOINT_DESCRIPTOR endpointDescriptor(UCHAR address, UCHAR type, USHORT maxPacketSize = 512) {
    return USB_ENDPOINT_DESCRIPTOR{
        sizeof(USB_ENDPOINT_DESCRIPTOR), USB_ENDPOINT_DESCRIPTOR_TYPE, address, type, maxPacketSize, 0};
  }

  UCXENDPOINT addEndpoint(UCXUSBDEVICE device, UCHAR address, UCHAR type = USB_ENDPOINT_TYPE_BULK) {
    UCXENDPOINT endpoint = nullptr;
    EXPECT_EQ(host_->addEndpoint(device, endpointDescriptor(address, type), nullptr, &endpoint),
              STATUS_SUCCESS);
    return endpoint;
  }

  std::unique_ptr<FakeController> fake_;
  std::unique_ptr<HostSide> host_;
};

}  // namespace ucx_test
