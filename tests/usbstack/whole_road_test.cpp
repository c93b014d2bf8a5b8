// The whole road below a class driver: the USB stack stand-in above the real controller and hubs, a
// bus against the simulated box, claimed devices shown on hub ports, enumerated by the stack through the
// driver and used through the class-driver calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "driver/device_commands.h"
#include "driver/host_controller.h"
#include "driver/usb_device_callbacks.h"
#include "driver/virtual_hub_seam.h"
#include "platform/kernel/debug_print.h"
#include "platform/kernel/wdf_driver.h"
#include "platform/sysroot/registry_store.h"
#include "platform/sysroot/scoped_sysroot.h"
#include "platform/sysroot/sysroot.h"
#include "platform/usbstack/class_driver.h"
#include "platform/usbstack/hub_driver.h"
#include "tests/data_path/data_path_support.h"
#include "tests/usbstack/hub_waits.h"

namespace usbstack {
namespace {

using data_path_testing::kKeyboard;
using data_path_testing::kStick;
using OperationPtr = ClassDriver::OperationPtr;
using namespace std::chrono_literals;

WDFDEVICE gDevice = nullptr;

NTSTATUS deviceAdd(WDFDRIVER, PWDFDEVICE_INIT deviceInit) {
  NTSTATUS status = WdfDeviceCreate(&deviceInit, WDF_NO_OBJECT_ATTRIBUTES, &gDevice);
  if (!NT_SUCCESS(status)) return status;
  return ucxHostControllerCreate(gDevice);
}

void driverUnload(WDFDRIVER) {
  ucxHostControllerExit();
}

std::string revision(const EnumeratedDevice& device) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X%02X", device.deviceDescriptor[13], device.deviceDescriptor[12]);
  return text;
}

std::vector<uint8_t> bytesOf(const OperationPtr& operation) {
  return {operation->transferred().begin(), operation->transferred().end()};
}

// Bulk-only transport built here, so that neither the box nor the driver host is mirrored.
std::vector<uint8_t> commandWrapper(uint32_t tag, bool in, uint8_t op, uint32_t lba) {
  std::vector<uint8_t> w(31, 0);
  wire::storeLe32(w.data(), 0x43425355);
  wire::storeLe32(w.data() + 4, tag);
  wire::storeLe32(w.data() + 8, 512);
  w[12] = in ? 0x80 : 0x00;
  w[14] = 10;
  const uint8_t cb[10] = {
      op, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0, 0, 1, 0};
  std::copy(std::begin(cb), std::end(cb), w.begin() + 15);
  return w;
}

class WholeRoadTest : public data_path_testing::DataPathTest {
 protected:
  void SetUp() override {
    DataPathTest::SetUp();
    setVirtualHubs(nullptr);  // the real hubs show the claimed devices
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, deviceAdd);
    config.EvtDriverUnload = driverUnload;
    ASSERT_EQ(WdfDriverCreate(&driverObject_, nullptr, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr),
              STATUS_SUCCESS);
    loaded_ = true;
    ASSERT_EQ(kernel::wdf::addDevice(&driverObject_), STATUS_SUCCESS);
    hubs_ = HubDriver::start(gDevice);
    ASSERT_NE(hubs_, nullptr);
    ASSERT_TRUE(hub_waits::waitForTheHubs(*hubs_));
    classDriver_.emplace(*hubs_);
  }

  void TearDown() override {
    classDriver_.reset();
    if (hubs_ != nullptr) hubs_->stop();
    if (loaded_) kernel::wdf::unloadDriver(&driverObject_);
    hubs_.reset();
    DataPathTest::TearDown();
  }

  // Claims the device, which shows it on a hub port, and lets the stack enumerate it; its port path.
  std::pair<ULONG, ULONG> claimAndEnumerate(TcpBus& bus, UCHAR devNO) {
    EXPECT_EQ(bus._claimOccupiedDevice(devNO), device_commands::kClaimed);
    USBDevice* device = bus.getAndIncRefUsbDeviceByNo(devNO, "test", __LINE__);
    if (device == nullptr) return {0, 0};
    const LONG hubPort = device->hubPort.load();
    device->decRef("test", __LINE__);
    const std::pair<ULONG, ULONG> path{static_cast<ULONG>((hubPort - 1) / 15 + 1),
                                       static_cast<ULONG>((hubPort - 1) % 15 + 1)};
    EXPECT_TRUE(hub_waits::waitForEnumerated(*hubs_, path.first, path.second));
    return path;
  }
  std::optional<EnumeratedDevice> at(std::pair<ULONG, ULONG> path) {
    return hub_waits::deviceAt(hubs_->devices(), path.first, path.second);
  }
  bool portHoldsRemoteDevice(std::pair<ULONG, ULONG> path) {
    TcpBus* owner = nullptr;
    USBDevice* device = getDeviceByRootHubPortNumberIncRef(path.first, path.second, &owner, nullptr);
    if (device == nullptr) return false;
    device->decRef("test", __LINE__);
    if (owner != nullptr) owner->decRef("test", __LINE__);
    return true;
  }
  bool waitForTransfers(UCHAR devNO, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (transfers(devNO).size() < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // The hardware ids of the device node at this key under HKLM, or nothing when there is no such key.
  static std::optional<std::vector<std::string>> deviceNode(const std::string& path) {
    auto store = tethra::sysroot::registry();
    tethra::sysroot::KeyId key = 0;
    if (!store || store->openKey(tethra::sysroot::hiveKey(tethra::sysroot::Hive::LocalMachine), path, key) !=
                      tethra::sysroot::RegistryResult::Ok)
      return std::nullopt;
    tethra::sysroot::RegistryValue ids;
    store->getValue(key, "HardwareID", ids);
    return ids.asMultiString().value_or(std::vector<std::string>{});
  }
  OperationPtr waited(OperationPtr operation) {
    EXPECT_TRUE(ClassDriver::wait(operation, 60s));
    return operation;
  }

  // A registry of its own: the stack writes the device nodes there, and tests running at the same time
  // claim the same devices.
  tethra::sysroot::ScopedSysroot sysroot_;
  kernel::DebugPrintCapture log_;
  DRIVER_OBJECT driverObject_{};
  bool loaded_ = false;
  std::unique_ptr<HubDriver> hubs_;
  std::optional<ClassDriver> classDriver_;
};

TEST_F(WholeRoadTest, ClaimedDiskIsConfiguredAndOneBlockIsWrittenAndReadBack) {
  TcpBus& bus = startBoxAndBus(boxConfig(true));
  const auto path = claimAndEnumerate(bus, kStick);
  std::optional<EnumeratedDevice> disk = at(path);
  ASSERT_TRUE(disk.has_value());
  ASSERT_EQ(disk->state, EnumeratedDevice::State::Configured) << describeDevice(*disk);
  EXPECT_EQ(disk->speed, UsbHighSpeed);
  const auto& expected = box().config().devices[kStick - 1].deviceDescriptor;
  EXPECT_EQ(disk->deviceDescriptor, std::vector<uint8_t>(expected.begin(), expected.end()));
  ASSERT_EQ(classDriver_->findDevices(0x0951, 0x1665).size(), 1u);
  ASSERT_EQ(disk->endpoints.size(), 2u);
  // Its device node, by its serial number, as the eject looks for it.
  const std::string serial = box().config().devices[kStick - 1].serial;
  EXPECT_EQ(disk->serialNumber, serial);
  EXPECT_EQ(
      deviceNode("SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_0951&PID_1665\\" + serial),
      (std::vector<std::string>{"USB\\VID_0951&PID_1665&REV_" + revision(*disk), "USB\\VID_0951&PID_1665"}));

  std::vector<uint8_t> block(512);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 29 + 3);
  auto expectPassed = [&](uint32_t tag) {
    OperationPtr csw = waited(classDriver_->bulkOrInterruptIn(disk->id, 0x81, 13));
    ASSERT_EQ(csw->status(), STATUS_SUCCESS);
    const auto bytes = bytesOf(csw);
    ASSERT_EQ(bytes.size(), 13u);
    EXPECT_EQ(wire::loadLe32(bytes.data()), 0x53425355u);
    EXPECT_EQ(wire::loadLe32(bytes.data() + 4), tag);
    EXPECT_EQ(bytes[12], 0) << "command failed";
  };
  EXPECT_EQ(
      waited(classDriver_->bulkOrInterruptOut(disk->id, 0x02, commandWrapper(7, false, 0x2A, 12)))->status(),
      STATUS_SUCCESS);
  EXPECT_EQ(waited(classDriver_->bulkOrInterruptOut(disk->id, 0x02, block))->status(), STATUS_SUCCESS);
  expectPassed(7);
  EXPECT_EQ(
      waited(classDriver_->bulkOrInterruptOut(disk->id, 0x02, commandWrapper(8, true, 0x28, 12)))->status(),
      STATUS_SUCCESS);
  OperationPtr data = waited(classDriver_->bulkOrInterruptIn(disk->id, 0x81, 512));
  EXPECT_EQ(data->status(), STATUS_SUCCESS);
  EXPECT_EQ(bytesOf(data), block);
  expectPassed(8);
  EXPECT_FALSE(log_.contains("processIDCSubmitURB: device not exist!"));
}

TEST_F(WholeRoadTest, ClaimedKeyboardIsConfiguredAndItsReportIsRead) {
  TcpBus& bus = startBoxAndBus(boxConfig());
  const auto path = claimAndEnumerate(bus, kKeyboard);
  std::optional<EnumeratedDevice> keyboard = at(path);
  ASSERT_TRUE(keyboard.has_value());
  ASSERT_EQ(keyboard->state, EnumeratedDevice::State::Configured) << describeDevice(*keyboard);
  ASSERT_FALSE(keyboard->endpoints.empty());
  EXPECT_EQ(keyboard->endpoints[0].descriptor.bEndpointAddress, 0x81);
  EXPECT_EQ(keyboard->endpoints[0].descriptor.bmAttributes & 3, 3);

  OperationPtr report = waited(classDriver_->bulkOrInterruptIn(keyboard->id, 0x81, 8));
  ASSERT_EQ(report->status(), STATUS_SUCCESS);
  const auto bytes = bytesOf(report);
  ASSERT_EQ(bytes.size(), 8u);
  EXPECT_EQ(bytes[2], 0x04);  // "a" pressed
}

TEST_F(WholeRoadTest, RemovalWhileTransfersArePendingCompletesThemAndFreesAddressAndPort) {
  TcpBus& bus = startBoxAndBus(boxConfig());  // the stick as a loopback: IN waits for OUT data
  const auto path = claimAndEnumerate(bus, kStick);
  std::optional<EnumeratedDevice> stick = at(path);
  ASSERT_TRUE(stick.has_value());
  ASSERT_EQ(stick->state, EnumeratedDevice::State::Configured) << describeDevice(*stick);
  const size_t before = transfers(kStick).size();
  std::vector<OperationPtr> pending;
  for (int i = 0; i < 3; ++i) pending.push_back(classDriver_->bulkOrInterruptIn(stick->id, 0x81, 64));
  ASSERT_TRUE(waitForTransfers(kStick, before + 1));

  const std::string node = stick->deviceNode;
  EXPECT_TRUE(deviceNode(node).has_value()) << node;
  box().removeDevice(kStick);
  for (const auto& operation : pending) {
    ASSERT_TRUE(ClassDriver::wait(operation, 60s));
    EXPECT_NE(operation->status(), STATUS_SUCCESS);
  }
  ASSERT_TRUE(hub_waits::waitForNoDeviceAt(*hubs_, path.first, path.second));
  EXPECT_FALSE(portHoldsRemoteDevice(path));
  EXPECT_TRUE(classDriver_->findDevices().empty());
  EXPECT_FALSE(deviceNode(node).has_value()) << "the device node stayed";
  // A late transfer on the copy the class driver still holds does not reach the driver.
  EXPECT_EQ(waited(classDriver_->bulkOrInterruptIn(stick->id, 0x81, 64))->status(), STATUS_INVALID_HANDLE);

  // The next device claimed takes the freed port and address.
  const auto next = claimAndEnumerate(bus, kKeyboard);
  EXPECT_EQ(next, path);
  std::optional<EnumeratedDevice> keyboard = at(next);
  ASSERT_TRUE(keyboard.has_value());
  EXPECT_EQ(keyboard->state, EnumeratedDevice::State::Configured);
  EXPECT_EQ(keyboard->address, stick->address);
}

TEST_F(WholeRoadTest, DroppedServerConnectionTakesTheShownDeviceAway) {
  TcpBus& bus = startBoxAndBus(boxConfig());
  const auto path = claimAndEnumerate(bus, kStick);
  std::optional<EnumeratedDevice> stick = at(path);
  ASSERT_TRUE(stick.has_value());
  ASSERT_EQ(stick->state, EnumeratedDevice::State::Configured);
  OperationPtr pending = classDriver_->bulkOrInterruptIn(stick->id, 0x81, 64);

  box().stop();
  ASSERT_TRUE(ClassDriver::wait(pending, 60s));
  EXPECT_NE(pending->status(), STATUS_SUCCESS);
  ASSERT_TRUE(hub_waits::waitForNoDeviceAt(*hubs_, path.first, path.second));
  EXPECT_FALSE(portHoldsRemoteDevice(path));
  EXPECT_EQ(hubs_->devices().size(), 4u);  // the hubs stay
  EXPECT_TRUE(hubs_->rootHubRequestPending());
}

TEST_F(WholeRoadTest, DriverUnloadWithAConfiguredDeviceCompletesEverything) {
  TcpBus& bus = startBoxAndBus(boxConfig());
  const auto path = claimAndEnumerate(bus, kStick);
  std::optional<EnumeratedDevice> stick = at(path);
  ASSERT_TRUE(stick.has_value());
  ASSERT_EQ(stick->state, EnumeratedDevice::State::Configured);
  const size_t before = transfers(kStick).size();
  OperationPtr pending = classDriver_->bulkOrInterruptIn(stick->id, 0x81, 64);
  ASSERT_TRUE(waitForTransfers(kStick, before + 1));

  classDriver_.reset();
  hubs_->stop();
  kernel::wdf::unloadDriver(&driverObject_);
  loaded_ = false;
  EXPECT_TRUE(log_.contains("ucxHostControllerExit cancel RoothubIntrReq"));
  hubs_.reset();
  ASSERT_TRUE(pending->wait(60s));
  EXPECT_NE(pending->status(), STATUS_SUCCESS);
}

}  // namespace
}  // namespace usbstack
