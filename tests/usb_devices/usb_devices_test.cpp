// Remote devices through the USB stack side: the real controller and hubs, a bus against the simulated
// box with a claimed device shown on a hub port, and URBs that travel to the box and back.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "driver/device_commands.h"
#include "driver/device_table.h"
#include "driver/host_controller.h"
#include "driver/usb_device_callbacks.h"
#include "driver/virtual_hub.h"
#include "driver/virtual_hub_seam.h"
#include "platform/kernel/debug_print.h"
#include "platform/kernel/ucx_host_side.h"
#include "platform/kernel/wdf_driver.h"
#include "platform/kernel/wdf_test_request.h"
#include "tests/data_path/data_path_support.h"

namespace usb_devices_testing {
namespace {

using data_path_testing::kStick;
using kernel::ucx::HostSide;
using kernel::ucx::OperationPtr;
using kernel::usb::UrbBuffer;
using tethra::serverbox::ServerBoxConfig;
using namespace std::chrono_literals;

constexpr UCHAR kUas = 5;  // SuperSpeed, bulk 0x81 with streams in its second alternate setting

WDFDEVICE gDevice = nullptr;

NTSTATUS deviceAdd(WDFDRIVER, PWDFDEVICE_INIT deviceInit) {
  NTSTATUS status = WdfDeviceCreate(&deviceInit, WDF_NO_OBJECT_ATTRIBUTES, &gDevice);
  if (!NT_SUCCESS(status)) return status;
  return ucxHostControllerCreate(gDevice);
}

void driverUnload(WDFDRIVER) {
  ucxHostControllerExit();
}

USB_DEFAULT_PIPE_SETUP_PACKET setup(UCHAR type, UCHAR request, USHORT value, USHORT index, USHORT length) {
  return {type, request, value, index, length};
}

std::vector<uint8_t> bytesOf(const OperationPtr& operation) {
  return {operation->transferred().begin(), operation->transferred().end()};
}

// Bulk-only transport built here, so that a misreading in the box is not mirrored.
std::vector<uint8_t> commandBlockWrapper(uint32_t tag, uint32_t length, bool in, std::vector<uint8_t> cb) {
  std::vector<uint8_t> w(31, 0);
  wire::storeLe32(w.data(), 0x43425355);
  wire::storeLe32(w.data() + 4, tag);
  wire::storeLe32(w.data() + 8, length);
  w[12] = in ? 0x80 : 0x00;
  w[14] = static_cast<uint8_t>(cb.size());
  std::copy(cb.begin(), cb.end(), w.begin() + 15);
  return w;
}

std::vector<uint8_t> readWrite10(uint8_t op, uint32_t lba, uint16_t blocks) {
  return {op,           0, uint8_t(lba >> 24),   uint8_t(lba >> 16), uint8_t(lba >> 8),
          uint8_t(lba), 0, uint8_t(blocks >> 8), uint8_t(blocks)};
}

// A device as the stack sees it: its object, default endpoint and address.
struct Enumerated {
  UCXUSBDEVICE device = nullptr;
  UCXENDPOINT ep0 = nullptr;
  ULONG address = 0;
};

class UsbDevicesTest : public data_path_testing::DataPathTest {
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
    host_ = HostSide::attach(gDevice);
    ASSERT_NE(host_, nullptr);
  }

  void TearDown() override {
    host_.reset();
    if (loaded_) kernel::wdf::unloadDriver(&driverObject_);
    DataPathTest::TearDown();
  }

  // Claims the device, which shows it on a hub port; returns that hubPort.
  LONG claim(TcpBus& bus, UCHAR devNO) {
    EXPECT_EQ(bus._claimOccupiedDevice(devNO), device_commands::kClaimed);
    USBDevice* device = bus.getAndIncRefUsbDeviceByNo(devNO, "test", __LINE__);
    if (device == nullptr) return 0;
    const LONG hubPort = device->hubPort.load();
    device->decRef("test", __LINE__);
    return hubPort;
  }

  // Creates the device at the given port path with its default endpoint and addresses it.
  Enumerated enumerate(std::vector<ULONG> path, USB_DEVICE_SPEED speed, ULONG maxPacket0 = 64) {
    Enumerated e;
    UCXUSBDEVICE_INFO info{};
    info.Size = sizeof(info);
    info.DeviceSpeed = speed;
    info.PortPath.Size = sizeof(info.PortPath);
    info.PortPath.PortPathDepth = static_cast<ULONG>(path.size());
    for (size_t i = 0; i < path.size(); ++i) info.PortPath.PortPath[i] = path[i];
    EXPECT_EQ(host_->createUsbDevice(info, &e.device), STATUS_SUCCESS);
    EXPECT_EQ(host_->addDefaultEndpoint(e.device, maxPacket0, &e.ep0), STATUS_SUCCESS);
    e.address = address(e.device);
    return e;
  }
  Enumerated enumerateRemote(LONG hubPort, USB_DEVICE_SPEED speed, ULONG maxPacket0 = 64) {
    const auto root = static_cast<ULONG>((hubPort - 1) / 15 + 1);
    const auto port = static_cast<ULONG>((hubPort - 1) % 15 + 1);
    return enumerate({root, port}, speed, maxPacket0);
  }
  // The address given, or 0 when the request failed.
  ULONG address(UCXUSBDEVICE device) {
    OperationPtr operation = host_->addressDevice(device);
    EXPECT_TRUE(operation->wait());
    if (operation->status() != STATUS_SUCCESS) return 0;
    return operation->record<USBDEVICE_ADDRESS>()->Address;
  }

  UCXENDPOINT addBulk(UCXUSBDEVICE device, UCHAR address, USHORT maxPacket,
                      const USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR* companion = nullptr) {
    const USB_ENDPOINT_DESCRIPTOR descriptor{7, USB_ENDPOINT_DESCRIPTOR_TYPE, address, 2, maxPacket, 0};
    UCXENDPOINT endpoint = nullptr;
    EXPECT_EQ(host_->addEndpoint(device, descriptor, companion, &endpoint), STATUS_SUCCESS);
    return endpoint;
  }

  OperationPtr waited(OperationPtr operation) {
    EXPECT_TRUE(operation->wait());
    return operation;
  }

  size_t transfersSeen(UCHAR devNO) { return transfers(devNO).size(); }
  bool waitForTransfers(UCHAR devNO, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (transfersSeen(devNO) < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  kernel::DebugPrintCapture log_;
  DRIVER_OBJECT driverObject_{};
  bool loaded_ = false;
  std::unique_ptr<HostSide> host_;
};

TEST_F(UsbDevicesTest, RemoteDeviceEnumeratesThroughItsDefaultEndpoint) {
  TcpBus& bus = startBoxAndBus(boxConfig(true));
  const LONG hubPort = claim(bus, kStick);
  ASSERT_GT(hubPort, VirtualHubSeam::kSuperSpeedPorts);  // a high-speed stick sits on a USB 2.0 hub
  Enumerated stick = enumerateRemote(hubPort, UsbHighSpeed);
  ASSERT_NE(stick.address, 0u);
  EXPECT_TRUE(log_.contains("EvtUcxUsbDeviceAddress address:" + std::to_string(stick.address) + " "));

  // Control IN reaches the box and its descriptor comes back.
  OperationPtr descriptor =
      waited(host_->submitUrb(stick.ep0, UrbBuffer::controlTransfer(setup(0x80, 6, 0x0100, 0, 18))));
  EXPECT_EQ(descriptor->status(), STATUS_SUCCESS);
  const auto& expected = box().config().devices[kStick - 1].deviceDescriptor;
  EXPECT_EQ(bytesOf(descriptor), std::vector<uint8_t>(expected.begin(), expected.end()));
  // Control OUT, then the configuration, as the hub driver goes on.
  EXPECT_EQ(
      waited(host_->submitUrb(stick.ep0, UrbBuffer::controlTransfer(setup(0x00, 9, 1, 0, 0))))->status(),
      STATUS_SUCCESS);
  const auto sent = transfers(kStick);
  ASSERT_GE(sent.size(), 2u);
  EXPECT_TRUE(sent[0].directionIn);
  EXPECT_EQ(sent[0].endpoint, 0);
  EXPECT_FALSE(sent[1].directionIn);

  // Reset and addressed again: the same address.
  EXPECT_EQ(waited(host_->resetDevice(stick.device, stick.ep0, {}))->status(), STATUS_SUCCESS);
  EXPECT_EQ(address(stick.device), stick.address);

  // A URB function that is not a transfer never reaches the box.
  const size_t before = transfersSeen(kStick);
  UrbBuffer notTransfer = UrbBuffer::controlTransfer(setup(0x80, 6, 0x0100, 0, 18));
  notTransfer.urb().UrbHeader.Function = 0x0B;
  EXPECT_EQ(waited(host_->submitUrb(stick.ep0, std::move(notTransfer)))->status(), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(log_.contains("    !!not handled!!"));
  // Nor does an internal device control other than URB submission.
  kernel::wdf::RequestSpec spec;
  spec.type = WdfRequestTypeDeviceControlInternal;
  spec.ioControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB + 4;
  kernel::wdf::TestRequest other(spec);
  other.sendTo(host_->endpointQueue(stick.ep0));
  ASSERT_TRUE(other.waitForCompletion());
  EXPECT_EQ(other.status(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(transfersSeen(kStick), before);
}

TEST_F(UsbDevicesTest, MassStorageBlockWrittenAndReadBackOverBulkEndpoints) {
  TcpBus& bus = startBoxAndBus(boxConfig(true));
  Enumerated stick = enumerateRemote(claim(bus, kStick), UsbHighSpeed);
  UCXENDPOINT in = addBulk(stick.device, 0x81, 512);
  UCXENDPOINT out = addBulk(stick.device, 0x02, 512);
  ASSERT_EQ(waited(host_->configureEndpoints(stick.device, {in, out}, {}))->status(), STATUS_SUCCESS);

  std::vector<uint8_t> block(512);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 13 + 1);
  auto expectStatus = [&](uint32_t tag) {
    OperationPtr csw = waited(host_->submitUrb(in, UrbBuffer::bulkOrInterruptIn(13)));
    const auto bytes = bytesOf(csw);
    ASSERT_EQ(bytes.size(), 13u);
    EXPECT_EQ(wire::loadLe32(bytes.data()), 0x53425355u);
    EXPECT_EQ(wire::loadLe32(bytes.data() + 4), tag);
    EXPECT_EQ(bytes[12], 0) << "command failed";
  };
  OperationPtr cbw = host_->submitUrb(
      out, UrbBuffer::bulkOrInterruptOut(commandBlockWrapper(1, 512, false, readWrite10(0x2A, 9, 1))));
  // The endpoint's queue dispatches in parallel: two OUT transfers submitted together may enter the
  // driver in either order, so the data waits for its command.
  ASSERT_TRUE(cbw->wait());
  OperationPtr data = host_->submitUrb(out, UrbBuffer::bulkOrInterruptOut(block));
  ASSERT_TRUE(data->wait());
  EXPECT_EQ(data->status(), STATUS_SUCCESS);
  expectStatus(1);
  OperationPtr readCbw = host_->submitUrb(
      out, UrbBuffer::bulkOrInterruptOut(commandBlockWrapper(2, 512, true, readWrite10(0x28, 9, 1))));
  OperationPtr readData = host_->submitUrb(in, UrbBuffer::bulkOrInterruptIn(512));
  ASSERT_TRUE(readCbw->wait());
  ASSERT_TRUE(readData->wait());
  EXPECT_EQ(readData->status(), STATUS_SUCCESS);
  EXPECT_EQ(bytesOf(readData), block);
  expectStatus(2);
  for (const auto& m : transfers(kStick)) {
    if (m.function != 0) {
      EXPECT_EQ(m.endpoint, m.directionIn ? 1 : 2) << m.name;
    }
  }
}

TEST_F(UsbDevicesTest, StaticStreamsUpToEightOpenAndReachTheBox) {
  ServerBoxConfig config = boxConfig(true);
  config.optionMask |= wire::TUNNEL_OPTION_STREAMS;
  TcpBus& bus = startBoxAndBus(std::move(config));
  ASSERT_TRUE(bus.agreed(wire::TUNNEL_OPTION_STREAMS));
  const LONG hubPort = claim(bus, kUas);
  ASSERT_GE(hubPort, 1);
  ASSERT_LE(hubPort, VirtualHubSeam::kSuperSpeedPorts);
  Enumerated uas = enumerateRemote(hubPort, UsbSuperSpeed, 512);
  const USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR companion{6, 0x30, 15, 5, 0};
  UCXENDPOINT in = addBulk(uas.device, 0x81, 1024, &companion);
  UCXENDPOINT out = addBulk(uas.device, 0x02, 1024, &companion);

  // More than the endpoint can keep is refused, and nothing goes to the box.
  EXPECT_EQ(waited(host_->openStaticStreams(out, 9))->status(), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(log_.contains("EvtUcxEndpointStaticStreamAdd: NumberOfStreams:9 refused"));

  OperationPtr open = waited(host_->openStaticStreams(in, 8));
  EXPECT_EQ(open->status(), STATUS_SUCCESS);
  // A URB on stream 3 carries its stream number to the box.
  OperationPtr read = host_->submitStreamUrb(in, 3, UrbBuffer::bulkOrInterruptIn(512));
  ASSERT_TRUE(waitForTransfers(kUas, 1));
  const auto sent = transfers(kUas);
  EXPECT_TRUE(sent.back().streamForm);
  EXPECT_EQ(sent.back().streamID, 3);
  // With no command block the device has nothing to send: the read waits until the abort ends it, and
  // the abort asks the box to cancel it on its stream.
  EXPECT_FALSE(read->completed());
  const size_t before = sent.size();
  EXPECT_EQ(waited(host_->abortEndpoint(in))->status(), STATUS_SUCCESS);
  EXPECT_TRUE(log_.contains("UcxEvtEndpointAbort call epID:81 cleanupqueue()"));
  ASSERT_TRUE(read->wait());
  EXPECT_EQ(read->urbStatus(), USBD_STATUS_DEVICE_GONE);
  ASSERT_TRUE(waitForTransfers(kUas, before + 1));
  EXPECT_EQ(transfers(kUas)[before].function, wire::USB_OUT_CANCEL_URB_FUNC);
  EXPECT_EQ(transfers(kUas)[before].streamID, 3);
  EXPECT_EQ(waited(host_->purgeEndpoint(in))->status(), STATUS_SUCCESS);
  EXPECT_TRUE(log_.contains("    WdfIoQueuePurge on streamID:8"));
  EXPECT_FALSE(log_.contains("    WdfIoQueuePurge on streamID:9"));
  host_->startEndpoint(in)->wait();
  EXPECT_EQ(waited(host_->closeStaticStreams(in))->status(), STATUS_SUCCESS);
  EXPECT_TRUE(log_.contains("EvtUcxEndpointStaticStreamsDisable epID:81"));
}

TEST_F(UsbDevicesTest, RemovalCompletesPendingUrbsAndFreesAddressAndPort) {
  TcpBus& bus = startBoxAndBus(boxConfig());  // the stick as a loopback: IN waits for OUT data
  const LONG hubPort = claim(bus, kStick);
  Enumerated stick = enumerateRemote(hubPort, UsbHighSpeed);
  UCXENDPOINT in = addBulk(stick.device, 0x81, 512);
  std::vector<OperationPtr> pending;
  for (int i = 0; i < 3; ++i) pending.push_back(host_->submitUrb(in, UrbBuffer::bulkOrInterruptIn(64)));
  ASSERT_TRUE(waitForTransfers(kStick, 1));

  box().removeDevice(kStick);
  for (const auto& operation : pending) {
    ASSERT_TRUE(operation->wait());
    EXPECT_NE(operation->status(), STATUS_SUCCESS);
    EXPECT_EQ(operation->urbStatus(), USBD_STATUS_DEVICE_GONE);
  }
  // The old port path no longer names a device.
  TcpBus* owner = nullptr;
  EXPECT_EQ(getDeviceByRootHubPortNumberIncRef(static_cast<ULONG>((hubPort - 1) / 15 + 1),
                                               static_cast<ULONG>((hubPort - 1) % 15 + 1), &owner, nullptr),
            nullptr);
  OperationPtr late = waited(host_->submitUrb(in, UrbBuffer::bulkOrInterruptIn(64)));
  EXPECT_EQ(late->status(), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(late->urbStatus(), USBD_STATUS_DEVICE_GONE);
  EXPECT_EQ(waited(host_->abortEndpoint(in))->status(), STATUS_SUCCESS);
  EXPECT_TRUE(log_.contains("UcxEvtEndpointAbort: device not exist!"));

  // The stack lets the device go: its port and its address are free for the next one.
  ASSERT_EQ(host_->deleteEndpoint(in), STATUS_SUCCESS);
  ASSERT_EQ(host_->deleteEndpoint(stick.ep0), STATUS_SUCCESS);
  ASSERT_EQ(host_->deleteUsbDevice(stick.device), STATUS_SUCCESS);
  EXPECT_EQ(reportOneDeviceOnVirtualHub20(USBDevice::kHighSpeed), hubPort);
  removeOneDeviceOnVirtualHub20(hubPort);
  Enumerated next = enumerate({1}, UsbSuperSpeed, 512);
  EXPECT_EQ(next.address, stick.address);
}

TEST_F(UsbDevicesTest, ReleasedDeviceIsNotReachedByItsOldPort) {
  TcpBus& bus = startBoxAndBus(boxConfig(true));
  Enumerated stick = enumerateRemote(claim(bus, kStick), UsbHighSpeed);
  ASSERT_EQ(bus._releaseDevice(kStick), 1);
  const size_t before = transfersSeen(kStick);
  OperationPtr late =
      waited(host_->submitUrb(stick.ep0, UrbBuffer::controlTransfer(setup(0x80, 6, 0x0100, 0, 18))));
  EXPECT_EQ(late->status(), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(late->urbStatus(), USBD_STATUS_DEVICE_GONE);
  EXPECT_TRUE(log_.contains("processIDCSubmitURB: device not exist!"));
  EXPECT_EQ(transfersSeen(kStick), before);
}

TEST_F(UsbDevicesTest, AddressTableRunsOutAndRefills) {
  // Devices without a remote device behind them (hub ports nothing is shown on) take addresses 1 to 127.
  std::vector<Enumerated> devices;
  for (ULONG i = 0; i < 127; ++i) {
    devices.push_back(enumerate({1 + i % 4, 1 + i % 15}, UsbHighSpeed));
    ASSERT_EQ(devices.back().address, i + 1);
  }
  // Addressing a device again keeps its address rather than taking another.
  EXPECT_EQ(address(devices[5].device), 6u);

  UCXUSBDEVICE_INFO info{};
  info.Size = sizeof(info);
  info.DeviceSpeed = UsbHighSpeed;
  info.PortPath.Size = sizeof(info.PortPath);
  info.PortPath.PortPathDepth = 1;
  info.PortPath.PortPath[0] = 2;
  UCXUSBDEVICE extra = nullptr;
  ASSERT_EQ(host_->createUsbDevice(info, &extra), STATUS_SUCCESS);
  OperationPtr refused = waited(host_->addressDevice(extra));
  EXPECT_NE(refused->status(), STATUS_SUCCESS);
  EXPECT_TRUE(log_.contains("getDeviceAddress error! no more address"));
  EXPECT_TRUE(log_.contains("EvtUcxUsbDeviceAddress address:0 "));

  ASSERT_EQ(host_->deleteEndpoint(devices[40].ep0), STATUS_SUCCESS);
  ASSERT_EQ(host_->deleteUsbDevice(devices[40].device), STATUS_SUCCESS);
  EXPECT_EQ(address(extra), 41u);
}

}  // namespace
}  // namespace usb_devices_testing
