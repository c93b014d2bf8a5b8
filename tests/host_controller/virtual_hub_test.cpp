#include "driver/virtual_hub.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/host_controller/host_controller_fixture.h"

namespace host_controller_test {
namespace {

// A virtual hub as the hub driver sees it: the USB device on a root port, its endpoint 0 and its
// status-change endpoint 0x81.
class VirtualHubTest : public HostControllerTest {
 protected:
  void addHub(ULONG rootPort, USB_DEVICE_SPEED speed) {
    UCXUSBDEVICE_INFO info{};
    info.Size = sizeof(info);
    info.DeviceSpeed = speed;
    info.PortPath.Size = sizeof(info.PortPath);
    info.PortPath.PortPathDepth = 1;
    info.PortPath.PortPath[0] = rootPort;
    ASSERT_EQ(host_->createUsbDevice(info, &hub_), STATUS_SUCCESS);
    ASSERT_EQ(host_->addDefaultEndpoint(hub_, 64, &ep0_), STATUS_SUCCESS);
    const USB_ENDPOINT_DESCRIPTOR descriptor{7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x81, 3, 2, 12};
    ASSERT_EQ(host_->addEndpoint(hub_, descriptor, nullptr, &status_), STATUS_SUCCESS);
  }
  OperationPtr control(const USB_DEFAULT_PIPE_SETUP_PACKET& packet) {
    OperationPtr operation = host_->submitUrb(ep0_, UrbBuffer::controlTransfer(packet));
    EXPECT_TRUE(done(operation));
    return operation;
  }
  static std::vector<uint8_t> bytes(const OperationPtr& operation) {
    return {operation->transferred().begin(), operation->transferred().end()};
  }
  std::pair<USHORT, USHORT> portStatus(USHORT port) {
    OperationPtr operation = control(setup(0xA3, 0, 0, port, 4));
    const std::vector<uint8_t> b = bytes(operation);
    if (b.size() != 4) return {0xFFFF, 0xFFFF};
    return {static_cast<USHORT>(b[0] | b[1] << 8), static_cast<USHORT>(b[2] | b[3] << 8)};
  }
  OperationPtr statusChange() { return host_->submitUrb(status_, UrbBuffer::bulkOrInterruptIn(2)); }

  UCXUSBDEVICE hub_ = nullptr;
  UCXENDPOINT ep0_ = nullptr;
  UCXENDPOINT status_ = nullptr;
};

TEST_F(VirtualHubTest, Usb20HubDescriptorsCutToTheRequestedLength) {
  addHub(3, UsbHighSpeed);
  OperationPtr device = control(setup(0x80, 6, 0x0100, 0, 18));
  EXPECT_EQ(bytes(device), (std::vector<uint8_t>{0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x01, 0x40, 0xC5, 0xF1,
                                                 0x20, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01}));
  EXPECT_EQ(control(setup(0x80, 6, 0x0200, 0, 255))->transferLength(), 25U);
  OperationPtr full = control(setup(0xA0, 6, 0x2900, 0, 71));
  ASSERT_EQ(full->transferLength(), 71U);
  const std::vector<uint8_t> fullBytes = bytes(full);
  EXPECT_EQ(std::vector<uint8_t>(fullBytes.begin(), fullBytes.begin() + 11),
            (std::vector<uint8_t>{0x0B, 0x29, 0x0F, 0x60, 0x00, 0x32, 0x64, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(control(setup(0xA0, 6, 0x2900, 0, 8))->transferLength(), 8U);
  // Not a USB 2.0 hub's: falls through to the device lookup, which finds no device.
  OperationPtr bos = control(setup(0x80, 6, 0x0F00, 0, 42));
  EXPECT_EQ(bos->status(), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(bos->urbStatus(), USBD_STATUS_DEVICE_GONE);
}

TEST_F(VirtualHubTest, Usb30HubDescriptorsAndExtendedPortStatus) {
  addHub(1, UsbSuperSpeed);
  EXPECT_EQ(control(setup(0x80, 6, 0x0200, 0, 255))->transferLength(), 31U);
  OperationPtr bos = control(setup(0x80, 6, 0x0F00, 0, 255));
  ASSERT_EQ(bos->transferLength(), 42U);
  EXPECT_EQ(bytes(bos)[41], 0x2B);
  OperationPtr hub = control(setup(0xA0, 6, 0x2A00, 0, 12));
  EXPECT_EQ(bytes(hub),
            (std::vector<uint8_t>{0x0C, 0x2A, 0x0F, 0x00, 0x00, 0x0A, 0x90, 0x00, 0x4E, 0x01, 0x00, 0x00}));
  control(setup(0x23, 3, USB_FEATURE_PORT_POWER, 1, 0));
  OperationPtr ext = control(setup(0xA3, 0, 2, 1, 8));
  EXPECT_EQ(bytes(ext), (std::vector<uint8_t>{0xA0, 0x02, 0x00, 0x00, 0x33, 0x55, 0x00, 0x00}));
}

TEST_F(VirtualHubTest, PortsOutOfRangeStallAndSecondStatusRequestIsFailed) {
  addHub(4, UsbHighSpeed);
  for (USHORT port : {0, 16, 0xFF}) {
    OperationPtr operation = control(setup(0x23, 3, USB_FEATURE_PORT_POWER, port, 0));
    EXPECT_EQ(operation->status(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(operation->urbStatus(), USBD_STATUS_STALL_PID);
  }
  OperationPtr a = statusChange();
  OperationPtr b = statusChange();
  // Requests are dispatched in parallel, so either may reach the hub first: the later one is failed,
  // the earlier one held.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!a->completed() && !b->completed() && std::chrono::steady_clock::now() < deadline)
    a->wait(std::chrono::milliseconds(5));
  ASSERT_TRUE(a->completed() || b->completed());
  const OperationPtr& failed = b->completed() ? b : a;
  const OperationPtr& held = b->completed() ? a : b;
  EXPECT_EQ(failed->status(), STATUS_INVALID_DEVICE_STATE);
  EXPECT_FALSE(held->completed());
  control(setup(0x23, 3, USB_FEATURE_PORT_POWER, 9, 0));
  ASSERT_TRUE(done(held));
  EXPECT_EQ(bytes(held), (std::vector<uint8_t>{0x00, 0x02}));
}

// A request whose buffer is too short for the whole bitmap carries what fits; the rest waits for the
// next request.
TEST_F(VirtualHubTest, ShortStatusChangeBufferKeepsTheChangesItCannotCarry) {
  addHub(4, UsbHighSpeed);
  control(setup(0x23, 3, USB_FEATURE_PORT_POWER, 2, 0));
  control(setup(0x23, 3, USB_FEATURE_PORT_POWER, 9, 0));
  OperationPtr shortOne = host_->submitUrb(status_, UrbBuffer::bulkOrInterruptIn(1));
  ASSERT_TRUE(done(shortOne));
  EXPECT_EQ(bytes(shortOne), (std::vector<uint8_t>{0x04}));
  OperationPtr next = statusChange();
  ASSERT_TRUE(done(next));
  EXPECT_EQ(bytes(next), (std::vector<uint8_t>{0x00, 0x02}));
}

TEST_F(VirtualHubTest, ShowAndHideOnUsb20HubPorts) {
  addHub(3, UsbHighSpeed);
  control(setup(0x23, 3, USB_FEATURE_PORT_POWER, 1, 0));
  OperationPtr power = statusChange();
  ASSERT_TRUE(done(power));
  EXPECT_EQ(bytes(power), (std::vector<uint8_t>{0x02, 0x00}));

  OperationPtr held = statusChange();
  EXPECT_EQ(reportOneDeviceOnVirtualHub20(2), 31);
  ASSERT_TRUE(done(held));
  EXPECT_EQ(bytes(held), (std::vector<uint8_t>{0x02, 0x00}));
  EXPECT_EQ(portStatus(1), std::make_pair(USHORT{0x0501}, USHORT{0x0001}));
  control(setup(0x23, 3, USB_FEATURE_PORT_RESET, 1, 0));
  EXPECT_EQ(portStatus(1), std::make_pair(USHORT{0x0503}, USHORT{0x0011}));
  control(setup(0x23, 1, USB_FEATURE_C_PORT_CONNECTION, 1, 0));
  control(setup(0x23, 1, USB_FEATURE_C_PORT_RESET, 1, 0));

  removeOneDeviceOnVirtualHub20(31);
  EXPECT_EQ(portStatus(1), std::make_pair(USHORT{0x0100}, USHORT{0x0001}));
  // The change waits in the bitmap for the next request.
  OperationPtr later = statusChange();
  ASSERT_TRUE(done(later));
  EXPECT_EQ(bytes(later), (std::vector<uint8_t>{0x02, 0x00}));
}

TEST_F(VirtualHubTest, ShowAndHideOnUsb30HubPorts) {
  addHub(1, UsbSuperSpeed);
  control(setup(0x23, 3, USB_FEATURE_PORT_POWER, 1, 0));
  EXPECT_EQ(reportOneDeviceOnVirtualHub(), 1);
  EXPECT_EQ(portStatus(1), std::make_pair(USHORT{0x0203}, USHORT{0x0001}));
  removeOneDeviceOnVirtualHub(1);
  EXPECT_EQ(portStatus(1), std::make_pair(USHORT{0x02A0}, USHORT{0x0001}));
}

TEST_F(VirtualHubTest, PortsFillInOrderAndRemovesCheckTheirRanges) {
  for (LONG expected = 31; expected <= 46; ++expected) EXPECT_EQ(reportOneDeviceOnVirtualHub20(2), expected);
  removeOneDeviceOnVirtualHub20(33);
  for (LONG wrong : {0, -1, 30, 61}) removeOneDeviceOnVirtualHub20(wrong);
  for (LONG wrong : {0, 31, 60}) removeOneDeviceOnVirtualHub(wrong);
  EXPECT_EQ(reportOneDeviceOnVirtualHub20(0), 33);
  EXPECT_EQ(reportOneDeviceOnVirtualHub20(1), 47);
  for (LONG expected = 1; expected <= 30; ++expected) EXPECT_EQ(reportOneDeviceOnVirtualHub(), expected);
  EXPECT_EQ(reportOneDeviceOnVirtualHub(), 0);
}

}  // namespace
}  // namespace host_controller_test
