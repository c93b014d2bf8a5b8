// DriverAPI against the real driver host and simulated boxes.
#include "hubdesk/core/driver_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/win32/guid.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/win32_error.h"
#include "tests/hubdesk_driver/driver_host_fixture.h"

namespace {

using tethra::serverbox::ServerBox;

std::string hex4(uint16_t value) {
  char text[5];
  std::snprintf(text, sizeof text, "%04X", value);
  return text;
}

using DriverApiTest = DriverHostTest;

TEST_F(DriverApiTest, OpensTheControlDeviceOnceAndReadsTheVersion) {
  EXPECT_TRUE(DriverAPI::GetMasterBus());  // already open
  std::string bus = "old", driver = "old";
  ASSERT_TRUE(DriverAPI::GetMasterBusVersion(bus, driver));
  EXPECT_EQ(bus, "2.0.16");
  EXPECT_EQ(driver, "2.16");  // major and build

  // Another interface class: nothing to open.
  CloseHandle(masterBusHandle);
  masterBusHandle = INVALID_HANDLE_VALUE;
  MasterBusGUID = *win32::guidFromString("{00000000-1111-2222-3333-444444444444}");
  EXPECT_FALSE(DriverAPI::GetMasterBus());
  EXPECT_EQ(masterBusHandle, INVALID_HANDLE_VALUE);
  // Requests on a closed control device fail, and the texts stay.
  EXPECT_FALSE(DriverAPI::GetMasterBusVersion(bus, driver));
  EXPECT_EQ(bus, "2.0.16");
  EXPECT_EQ(DriverAPI::GetDeviceList(ipValue("127.0.0.1")), nullptr);
  BusListTexts servers;
  EXPECT_EQ(DriverAPI::GetBusList(servers), -1);
}

TEST_F(DriverApiTest, BusListNamesEachServerWithItsFields) {
  startEventReader();
  BusListTexts none;
  EXPECT_EQ(DriverAPI::GetBusList(none), 0);
  ServerBox& box = addBox("Office", {"hid-keyboard-trust"});
  ASSERT_TRUE(waitForBuses(1));
  BusListTexts servers;
  ASSERT_EQ(DriverAPI::GetBusList(servers), 1);
  EXPECT_EQ(servers.ips, std::vector<std::string>{box.address()});
  EXPECT_EQ(servers.names, std::vector<std::string>{"Office"});
  EXPECT_EQ(servers.locations, std::vector<std::string>{"1"});
  EXPECT_EQ(servers.macs, std::vector<std::string>{"00:1C:42:00:00:01"});
  EXPECT_EQ(servers.announces, std::vector<std::string>{"1"});
}

TEST_F(DriverApiTest, ABusListLongerThanTheFirstBufferIsReadWhole) {
  // Thirty boxes take a while to come up on a loaded machine: a box that sent nothing for the driver's
  // receive limit would see its bus ended and counted again later, as a real box's keep-alives prevent.
  boxKeepAlive_ = std::chrono::seconds(2);
  startEventReader();
  // 38 bytes per entry with these names: 30 servers need more than 1024 bytes.
  constexpr size_t kServers = 30;
  for (size_t i = 0; i < kServers; ++i) addBox("Box-" + std::to_string(100 + i) + "-ABCDEF", {});
  ASSERT_TRUE(waitForBuses(kServers));
  BusListTexts servers;
  ASSERT_EQ(DriverAPI::GetBusList(servers), static_cast<int>(kServers));
  for (const auto& box : boxes_) {
    EXPECT_NE(std::find(servers.ips.begin(), servers.ips.end(), box->address()), servers.ips.end())
        << box->address();
  }
  EXPECT_EQ(servers.names.size(), kServers);
}

TEST_F(DriverApiTest, DeviceListsAreReadIntoDevicesAlsoWhenLongerThanTheFirstBuffer) {
  startEventReader();
  ServerBox& box = addBox("Office", tethra::serverbox::defaultDeviceNames());
  std::vector<std::string> many;
  for (int i = 0; i < 8; ++i) {
    for (const auto& name : tethra::serverbox::defaultDeviceNames()) many.push_back(name);
  }
  ServerBox& big = addBox("Lab", many);
  ASSERT_TRUE(waitForBuses(2));
  ASSERT_TRUE(waitForDevices(box, box.devices().size()));
  ASSERT_TRUE(waitForDevices(big, many.size()));

  auto devices = DriverAPI::GetDeviceList(ipValue(box.address()));
  ASSERT_NE(devices, nullptr);
  const auto simulated = box.devices();
  ASSERT_EQ(devices->size(), simulated.size());
  for (size_t i = 0; i < simulated.size(); ++i) {
    const CDevice& device = *(*devices)[i];
    const auto& want = simulated[i];
    const auto& d = want.deviceDescriptor;
    EXPECT_EQ(device.deviceNo, std::to_string(want.devNO));
    EXPECT_EQ(device.vid, hex4(static_cast<uint16_t>(d[8] | d[9] << 8)));
    EXPECT_EQ(device.pid, hex4(static_cast<uint16_t>(d[10] | d[11] << 8)));
    EXPECT_EQ(device.product, want.product);
    EXPECT_TRUE(device.owner.empty());
    EXPECT_EQ(device.key2, device.vid + "-" + device.pid + "-" + device.serial);
    for (char c : device.className)
      EXPECT_FALSE(std::islower(static_cast<unsigned char>(c))) << device.className;
  }

  // The big box's list does not fit 2048 bytes: it is asked for again at its size.
  auto all = DriverAPI::GetDeviceList(ipValue(big.address()));
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->size(), many.size());

  // A server the driver does not know.
  EXPECT_EQ(DriverAPI::GetDeviceList(ipValue("127.1.2.3")), nullptr);
}

TEST_F(DriverApiTest, ClaimLockUnlockAndReleaseADevice) {
  startEventReader();
  ServerBox& box = addBox("Office", tethra::serverbox::defaultDeviceNames());
  ASSERT_TRUE(waitForBuses(1));
  ASSERT_TRUE(waitForDevices(box, box.devices().size()));
  const std::string ip = box.address();

  ASSERT_TRUE(DriverAPI::ClaimDevice(ip, "2")) << GetLastError();
  ASSERT_TRUE(DriverAPI::LockDevice(ip, "2", 3600, 2));
  // The box's claim and lock answers update the list after the requests returned.
  auto devices = waitForDeviceList(box, [](const CDeviceList& list) {
    return list.size() > 1 && !list[1]->owner.empty() && list[1]->deviceLockType == 2;
  });
  ASSERT_NE(devices, nullptr);
  ASSERT_GT(devices->size(), 1u);
  EXPECT_FALSE((*devices)[1]->owner.empty());
  EXPECT_EQ((*devices)[1]->deviceLockType, 2);

  EXPECT_TRUE(DriverAPI::UnlockDevice(ip, "2", 2));
  EXPECT_TRUE(DriverAPI::ReleaseDevice(ip, "2"));
  // Releasing a device not held counts as done.
  EXPECT_TRUE(DriverAPI::ReleaseDevice(ip, "2"));

  // Requests for a server the driver does not know fail.
  EXPECT_FALSE(DriverAPI::ClaimDevice("127.1.2.3", "1"));
  EXPECT_FALSE(DriverAPI::LockDevice("127.1.2.3", "1", 3600, 2));
  EXPECT_FALSE(DriverAPI::UnlockDevice("127.1.2.3", "1", 2));
  EXPECT_FALSE(DriverAPI::RequestDevice("127.1.2.3", "1", "", 1));
}

TEST_F(DriverApiTest, ClaimingADeviceAnotherHostHoldsFails) {
  startEventReader();
  ServerBox& box = addBox("Office", {"hid-keyboard-trust=OtherHost", "printer-epson-l100"});
  ASSERT_TRUE(waitForBuses(1));
  ASSERT_TRUE(waitForDevices(box, 2));
  EXPECT_FALSE(DriverAPI::ClaimDevice(box.address(), "1"));
  const DWORD error = GetLastError();
  EXPECT_NE(error, ERROR_SUCCESS);
  auto devices = DriverAPI::GetDeviceList(ipValue(box.address()));
  ASSERT_NE(devices, nullptr);
  EXPECT_EQ((*devices)[0]->owner, "OtherHost");
  // Asking the holder for it reaches the box.
  EXPECT_TRUE(DriverAPI::RequestDevice(box.address(), "1", "", 1));
}

TEST_F(DriverApiTest, AbortEndsThisClientsPendingRead) {
  startEventReader();
  DriverAPI::Abort();  // logged only; the driver forgets this client
  std::string bus, driver;
  EXPECT_TRUE(DriverAPI::GetMasterBusVersion(bus, driver));
}

}  // namespace
