#pragma once
// Runs URB requests through TcpBus::startIO against a simulated box on loopback: a fixture that starts
// the box and a bus and waits for its devices, and a submitted request that owns its URB, its buffer
// and the test's reference on the framework request.
#include <chrono>
#include <memory>
#include <vector>

#include "driver/tcp_bus.h"
#include "platform/kernel/urb_buffer.h"
#include "platform/kernel/wdf_test_request.h"
#include "tests/device_table/device_table_support.h"
#include "tests/tcp_bus/bus_test_support.h"

namespace data_path_testing {

using namespace std::chrono_literals;
using tethra::serverbox::ServerBox;
using tethra::serverbox::ServerBoxConfig;

inline constexpr UCHAR kKeyboard = 1;  // HID, interrupt IN 0x81
inline constexpr UCHAR kStick = 2;     // bulk IN 0x81, bulk OUT 0x02
inline constexpr UCHAR kStickIn = 0x81;
inline constexpr UCHAR kStickOut = 0x02;

struct Submitted {
  explicit Submitted(kernel::usb::UrbBuffer buffer) : urb(std::move(buffer)) {}
  kernel::usb::UrbBuffer urb;
  std::unique_ptr<kernel::wdf::TestRequest> request;

  bool wait() const { return request->waitForCompletion(60s); }
  NTSTATUS status() const { return request->status(); }
  USBD_STATUS urbStatus() const { return urb.urb().UrbHeader.Status; }
  std::vector<uint8_t> data() const {
    const auto bytes = urb.transferred();
    return {bytes.begin(), bytes.end()};
  }
};

// A URB request as the USB stack hands it over, not yet submitted.
std::unique_ptr<Submitted> makeRequest(kernel::usb::UrbBuffer urb);
// The same URB and buffer made ready to be submitted again, with a fresh framework request (the last
// one has completed). False when the URB data cannot be attached.
bool rearm(Submitted& submitted);
std::unique_ptr<Submitted> submit(TcpBus& bus, UCHAR devNO, UCHAR endpointAddress, kernel::usb::UrbBuffer urb,
                                  UCHAR streamID = 0);

class DataPathTest : public tcp_bus_testing::TcpBusTest {
 protected:
  static const ULONG kServer;

  void SetUp() override;
  void TearDown() override;

  // The default device set with the stick as a loopback device unless massStorage.
  static ServerBoxConfig boxConfig(bool massStorage = false);
  // Starts the box and a bus; returns the bus with a reference the fixture drops.
  TcpBus& startBoxAndBus(ServerBoxConfig config);
  ServerBox& box() { return *box_; }
  // Transfer requests the box received from the device, in arrival order.
  std::vector<tethra::serverbox::ClientMessage> transfers(UCHAR devNO);

  device_table_testing::EventSeams events;
  device_table_testing::FakeHubs hubs;

 private:
  ServerBox* box_ = nullptr;
  TcpBus* bus_ = nullptr;
};

}  // namespace data_path_testing
