#include "platform/usbstack/hub_driver.h"

#include <gtest/gtest.h>

#include "driver/virtual_hub.h"
#include "platform/usbstack/class_driver.h"
#include "tests/host_controller/host_controller_fixture.h"
#include "tests/usbstack/hub_waits.h"

namespace usbstack {
namespace {

using host_controller_test::HostControllerTest;

// The real virtual host controller with the hub driver running above it.
class HubDriverTest : public HostControllerTest {
 protected:
  void SetUp() override {
    HostControllerTest::SetUp();
    host_.reset();  // the hub driver attaches its own stack side
    hubs_ = HubDriver::start(host_controller_test::gDevice);
    ASSERT_NE(hubs_, nullptr);
    ASSERT_TRUE(hub_waits::waitForTheHubs(*hubs_));
  }
  void TearDown() override {
    hubs_.reset();
    HostControllerTest::TearDown();
  }
  std::optional<EnumeratedDevice> at(ULONG rootPort, ULONG hubPort) {
    return hub_waits::deviceAt(hubs_->devices(), rootPort, hubPort);
  }

  std::unique_ptr<HubDriver> hubs_;
};

TEST_F(HubDriverTest, PortsPoweredBeforeTheFirstInterruptThenFourHubsEnumerated) {
  EXPECT_EQ(hubs_->rootHubRequestOrder().substr(0, 5), "PPPPI") << hubs_->rootHubRequestOrder();
  std::vector<EnumeratedDevice> devices = hubs_->devices();
  ASSERT_EQ(devices.size(), 4U);
  std::vector<ULONG> addresses;
  for (ULONG port = 1; port <= 4; ++port) {
    const EnumeratedDevice& hub = devices[port - 1];
    const bool usb30 = port <= 2;
    SCOPED_TRACE(port);
    EXPECT_TRUE(hub.isHub);
    EXPECT_EQ(hub.rootPort, port);
    EXPECT_EQ(hub.state, EnumeratedDevice::State::Configured);
    EXPECT_EQ(hub.speed, usb30 ? UsbSuperSpeed : UsbHighSpeed);
    addresses.push_back(hub.address);
    ASSERT_EQ(hub.deviceDescriptor.size(), 18U);
    EXPECT_EQ(hub.deviceDescriptor[3], usb30 ? 0x03 : 0x02);
    EXPECT_EQ(hub.configurationDescriptor.size(), usb30 ? 31U : 25U);
    EXPECT_EQ(hub.bosDescriptor.size(), usb30 ? 42U : 0U);
    EXPECT_EQ(hub.hubDescriptor.size(), usb30 ? 12U : 71U);
    ASSERT_EQ(hub.endpoints.size(), 1U);
    EXPECT_EQ(hub.endpoints[0].descriptor.bEndpointAddress, 0x81);
    EXPECT_EQ(hub.endpoints[0].hasCompanion, usb30);
  }
  EXPECT_EQ(addresses, (std::vector<ULONG>{1, 2, 3, 4}));

  std::vector<USHORT> all(15);
  for (USHORT i = 0; i < 15; ++i) all[i] = static_cast<USHORT>(i + 1);
  for (const auto& [port, powered] : hubs_->poweredHubPorts()) EXPECT_EQ(powered, all) << port;
  EXPECT_EQ(hubs_->poweredHubPorts().size(), 4U);
  EXPECT_EQ(hubs_->hubRequestsPending(), (std::map<ULONG, bool>{{1, true}, {2, true}, {3, true}, {4, true}}));
  EXPECT_TRUE(hubs_->rootHubRequestPending());
  // Only requests the controller and hubs take.
  EXPECT_FALSE(log_.contains("not support control transfer"));
  EXPECT_FALSE(log_.contains("not handled"));
  EXPECT_FALSE(log_.contains("dup request"));
  EXPECT_NE(describeDevices(devices).find("hub root port 3 hub port 0, high speed, address 3, configured\n"
                                          "  device: 12 01 00 02 09 00 01 40 C5 F1 20 00"),
            std::string::npos);
}

// The driver has no remote device behind the port yet, so its URB entry answers the first descriptor
// read as a device that is gone; up to there the device goes the whole way through the driver.
TEST_F(HubDriverTest, DeviceShownOnAHubPortIsAddedAddressedAndReadThenRemoved) {
  struct Case {
    bool superSpeed;
    ULONG rootPort;
    USB_DEVICE_SPEED speed;
  };
  for (const Case& c : {Case{false, 3, UsbHighSpeed}, Case{true, 1, UsbSuperSpeed}}) {
    SCOPED_TRACE(c.rootPort);
    const LONG hubPort = c.superSpeed ? reportOneDeviceOnVirtualHub() : reportOneDeviceOnVirtualHub20(2);
    ASSERT_TRUE(hub_waits::waitForEnumerated(*hubs_, c.rootPort, 1));
    std::optional<EnumeratedDevice> device = at(c.rootPort, 1);
    ASSERT_TRUE(device.has_value());
    EXPECT_FALSE(device->isHub);
    EXPECT_EQ(device->speed, c.speed);
    EXPECT_GE(device->address, 5U);
    EXPECT_EQ(device->state, EnumeratedDevice::State::Failed);
    EXPECT_EQ(device->failure, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(log_.contains("processIDCSubmitURB: device not exist!"));
    EXPECT_EQ(hubs_->hubRequestsPending()[c.rootPort], true);

    if (c.superSpeed) {
      removeOneDeviceOnVirtualHub(hubPort);
    } else {
      removeOneDeviceOnVirtualHub20(hubPort);
    }
    ASSERT_TRUE(hub_waits::waitForNoDeviceAt(*hubs_, c.rootPort, 1));
    EXPECT_FALSE(at(c.rootPort, 1).has_value());
    EXPECT_TRUE(log_.contains("UcxEvtEndpointAbort"));
    EXPECT_TRUE(log_.contains("UcxEvtEndpointPurge"));
    EXPECT_EQ(hubs_->devices().size(), 4U);
  }
}

TEST_F(HubDriverTest, StopLeavesTheRootHubRequestForTheDriverToCancel) {
  hubs_->stop();
  EXPECT_TRUE(hubs_->rootHubRequestPending());
  unload();
  EXPECT_TRUE(log_.contains("ucxHostControllerExit cancel RoothubIntrReq"));
  EXPECT_FALSE(hubs_->rootHubRequestPending());
}

TEST_F(HubDriverTest, ClassDriverCallsReachTheDevicesAndRefuseUnknownOnes) {
  ClassDriver classDriver(*hubs_);
  EXPECT_TRUE(classDriver.findDevices().empty());  // only hubs so far
  const uint64_t hub = hubs_->devices()[3].id;
  auto status = classDriver.control(hub, USB_DEFAULT_PIPE_SETUP_PACKET{0x80, 0, 0, 0, 2});
  ASSERT_TRUE(ClassDriver::wait(status, std::chrono::seconds(60)));
  EXPECT_EQ(status->status(), STATUS_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(status->transferred().begin(), status->transferred().end()),
            (std::vector<uint8_t>{0x01, 0x00}));

  const USB_DEFAULT_PIPE_SETUP_PACKET getDevice{0x80, 6, 0x0100, 0, 18};
  const std::vector<ClassDriver::OperationPtr> refused = {
      classDriver.control(999, getDevice),
      classDriver.bulkOrInterruptIn(hub, 0x82, 64),
      classDriver.isochronousIn(999, 0x81, 8, 64),
      classDriver.openStaticStreams(hub, 0x02, 4),
  };
  for (const auto& operation : refused) {
    ASSERT_TRUE(ClassDriver::wait(operation, std::chrono::seconds(60)));
    EXPECT_FALSE(NT_SUCCESS(operation->status()));
  }
  EXPECT_EQ(refused[0]->status(), STATUS_INVALID_HANDLE);
}

}  // namespace
}  // namespace usbstack
