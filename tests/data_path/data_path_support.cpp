#include "tests/data_path/data_path_support.h"

#include <thread>

#include "driver/bus_list.h"
#include "driver/virtual_hub_seam.h"

namespace data_path_testing {

const ULONG DataPathTest::kServer = device_table_testing::ipv4(10, 7, 7, 7);

std::unique_ptr<Submitted> makeRequest(kernel::usb::UrbBuffer urb) {
  auto submitted = std::make_unique<Submitted>(std::move(urb));
  if (!rearm(*submitted)) return nullptr;
  return submitted;
}

bool rearm(Submitted& submitted) {
  if (!submitted.urb.attachData()) return false;
  kernel::wdf::RequestSpec spec;
  spec.type = WdfRequestTypeDeviceControlInternal;
  spec.ioControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  spec.arg1 = &submitted.urb.urb();
  submitted.request = std::make_unique<kernel::wdf::TestRequest>(spec);
  return true;
}

std::unique_ptr<Submitted> submit(TcpBus& bus, UCHAR devNO, UCHAR endpointAddress, kernel::usb::UrbBuffer urb,
                                  UCHAR streamID) {
  auto submitted = makeRequest(std::move(urb));
  bus.startIO(devNO, endpointAddress, submitted->request->handle(), streamID);
  return submitted;
}

void DataPathTest::SetUp() {
  TcpBusTest::SetUp();
  setBusSeams(&events);
  setVirtualHubs(&hubs);
}

void DataPathTest::TearDown() {
  if (bus_ != nullptr) bus_->decRef("DataPathTest", __LINE__);
  TcpBusTest::TearDown();
  setVirtualHubs(nullptr);
}

ServerBoxConfig DataPathTest::boxConfig(bool massStorage) {
  ServerBoxConfig config;
  config.capturePayloads = true;  // tests compare the bytes the box received
  if (!massStorage) config.devices[kStick - 1].model.kind = tethra::serverbox::ModelKind::Loopback;
  return config;
}

TcpBus& DataPathTest::startBoxAndBus(ServerBoxConfig config) {
  const ULONG lastDevNO = config.devices.back().devNO;
  box_ = &startBox(kServer, std::move(config));
  EXPECT_EQ(createBus(kServer), STATUS_SUCCESS);
  EXPECT_TRUE(waitTunnelUp(kServer));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline && bus_ == nullptr) {
    TcpBus* bus = getBusByIp(kServer);
    if (bus != nullptr) {
      USBDevice* device = bus->getAndIncRefUsbDeviceByNo(lastDevNO, "test", __LINE__);
      if (device != nullptr) {
        device->decRef("test", __LINE__);
        bus_ = bus;
        break;
      }
      bus->decRef("test", __LINE__);
    }
    std::this_thread::sleep_for(1ms);
  }
  if (bus_ == nullptr) throw std::runtime_error("no bus with devices");
  return *bus_;
}

std::vector<tethra::serverbox::ClientMessage> DataPathTest::transfers(UCHAR devNO) {
  const auto facts = box_->record().connection(1);
  return facts ? facts->transfers(devNO) : std::vector<tethra::serverbox::ClientMessage>{};
}

}  // namespace data_path_testing
