#pragma once
// Pieces shared by the device-table tests: fake virtual hubs with a settable number of free ports,
// seams that record the driver events a bus posts, a fixture that runs a scripted byte stream through
// the receive loop of a bus linked into gBusList (so cross-bus lookups see it), and a builder of raw
// device records for lies the simulated box will not tell.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "driver/bus_seams.h"
#include "driver/tcp_bus.h"
#include "driver/usb_device.h"
#include "driver/virtual_hub_seam.h"
#include "platform/kernel/debug_print.h"
#include "testbed/serverbox/simulated_device.h"

namespace device_table_testing {

class FakeHubs final : public VirtualHubSeam {
 public:
  LONG reportOneDeviceOnVirtualHub(const PortPublisher& publish) override;
  LONG reportOneDeviceOnVirtualHub20(ULONG speed, const PortPublisher& publish) override;
  void removeOneDeviceOnVirtualHub(LONG hubPort) override;
  void removeOneDeviceOnVirtualHub20(LONG hubPort) override;

  void setFreePorts(int superSpeed, int usb2);
  std::vector<LONG> shown() const;  // ports now taken
  int reports() const;
  std::vector<ULONG> speeds() const;  // speed of every USB 2.0 report, in order
  // Called with the hubPort where the real hubs signal the port change (after publishing it); set
  // before the bus starts.
  std::function<void(LONG hubPort)> onSignal;

 private:
  LONG take(LONG first, int& free, const PortPublisher& publish);
  mutable std::mutex mutex_;
  int freeSuper_ = 30;
  int freeUsb2_ = 30;
  std::vector<LONG> taken_;
  std::vector<ULONG> speeds_;
  int reports_ = 0;
};

struct RequestToUseEventRecord {
  UCHAR cmd = 0;
  UCHAR devNO = 0;
  ULONG serverIp = 0;
  ULONG remoteIp = 0;
  std::string name;
  std::vector<uint8_t> devices;  // 64 bytes, zero when none came
};

class EventSeams : public BusSeams {
 public:
  void postDeviceListChanged(ULONG serverIp) override;
  void postRequestToUseDevice(UCHAR cmd, UCHAR devNO, ULONG serverIp, ULONG remoteIp, const UCHAR* name,
                              ULONG nameLength, const UCHAR* devices) override;
  bool deleteServerRecord(const IpPort&) override { return true; }

  int deviceListEvents() const;
  std::vector<RequestToUseEventRecord> requestEvents() const;
  bool waitForDeviceListEvents(int count) const;

 private:
  mutable std::mutex mutex_;
  std::vector<ULONG> deviceListPosts_;
  std::vector<RequestToUseEventRecord> requests_;
};

// Holds a device reference for a scope.
class DeviceRef {
 public:
  explicit DeviceRef(USBDevice* device) : device_(device) {}
  ~DeviceRef() {
    if (device_ != nullptr) device_->decRef("test", __LINE__);
  }
  DeviceRef(const DeviceRef&) = delete;
  DeviceRef& operator=(const DeviceRef&) = delete;
  USBDevice* get() const { return device_; }
  USBDevice* operator->() const { return device_; }
  explicit operator bool() const { return device_ != nullptr; }

 private:
  USBDevice* device_;
};

using Bytes = std::vector<uint8_t>;

// The catalogue device of that name with devNO and portnum 1 (or as given).
tethra::serverbox::SimulatedDevice catalogueDevice(const std::string& name, uint8_t devNO = 1);
// Op 1 with these devices; op 2 with one; records carry portnum.
Bytes deviceListMessage(const std::vector<tethra::serverbox::SimulatedDevice>& devices);
Bytes newDeviceMessage(const tethra::serverbox::SimulatedDevice& device);

// A record written field by field, lengths as given (they may lie about nothing: bytes follow as long
// as the length says).
struct RawRecord {
  uint8_t devNO = 1;
  std::vector<uint8_t> descriptor;  // 18 bytes
  std::vector<uint8_t> configuration;
  std::string owner, manufacturer, product, serial;
  uint32_t portnum = 7;
  Bytes encode() const;
};

ULONG ipv4(UCHAR a, UCHAR b, UCHAR c, UCHAR d);

class ScriptedBusTest : public ::testing::Test {
 protected:
  static constexpr ULONG kDefaultOptions = 0;

  void SetUp() override;
  void TearDown() override;

  // Runs stream through the receive loop of a new bus for serverIp (linked into gBusList until the
  // test ends); the bus stays with its devices. ended: the receive loop stopped before the stream's
  // end (the connection would end there).
  TcpBus* run(const Bytes& stream, ULONG serverIp = ipv4(10, 0, 0, 1), ULONG options = kDefaultOptions);
  // Bytes of the last run's stream that the loop consumed.
  size_t consumed() const { return consumed_; }
  bool completed() const { return completedAll_; }

  DeviceRef device(TcpBus* bus, ULONG devNO) const {
    return DeviceRef(bus->getAndIncRefUsbDeviceByNo(devNO, "test", __LINE__));
  }
  std::string serialOf(TcpBus* bus, ULONG devNO) const;
  std::string classOf(TcpBus* bus, ULONG devNO) const;

  kernel::DebugPrintCapture log;
  EventSeams events;
  FakeHubs hubs;

 private:
  std::vector<TcpBus*> buses_;
  size_t consumed_ = 0;
  bool completedAll_ = false;
};

}  // namespace device_table_testing
