#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hubdesk/core/driver_api.h"
#include "platform/sysroot/registry_fixture.h"
#include "platform/sysroot/sysroot.h"
#include "platform/win32/cfgmgr.h"
#include "platform/win32/debug_output.h"
#include "tests/hubdesk_core/hubdesk_fixture.h"

namespace {

using tethra::sysroot::RegistryResult;

const std::string kLongSerial(127, 'S');

// A flash drive and a USB 3 enclosure as Windows leaves them after their first connection; the
// enclosure's HardwareID sits in the key with "MSFT30" before the serial.
class EjectDevice : public HubDeskTest {
 protected:
  void SetUp() override {
    HubDeskTest::SetUp();
    win32::resetDeviceNodes();
    const std::string fixture = R"(
HKLM\SYSTEM\CurrentControlSet\Enum\USB\VID_0951&PID_1665\1C6F654E48EB1FC1391B7D69 | HardwareID | REG_MULTI_SZ | USB\VID_0951&PID_1665&REV_0200;USB\VID_0951&PID_1665
HKLM\SYSTEM\CurrentControlSet\Enum\USB\VID_0951&PID_1665\1C6F654E48EB1FC1391B7D69 | Service | REG_SZ | USBSTOR
HKLM\SYSTEM\CurrentControlSet\Enum\USB\VID_174C&PID_55AA\MSFT30ASMT1153e | HardwareID | REG_MULTI_SZ | USB\VID_174C&PID_55AA&REV_0100;USB\VID_174C&PID_55AA
HKLM\SYSTEM\CurrentControlSet\Enum\USB\VID_174C&PID_55AA\ASMT1153e
HKLM\SYSTEM\CurrentControlSet\Enum\USB\VID_174C&PID_55AB\MSFT30ASMT1153e | HardwareID | REG_MULTI_SZ | USB\VID_174C&PID_55AB
HKLM\SYSTEM\CurrentControlSet\Enum\USB\VID_0951&PID_1666\)" +
                                kLongSerial +
                                R"( | HardwareID | REG_SZ | USB\VID_0951&PID_1666
)";
    std::string error;
    ASSERT_EQ(tethra::sysroot::loadRegistryFixture(*tethra::sysroot::registry(), fixture, &error),
              RegistryResult::Ok)
        << error;
  }
  void TearDown() override {
    win32::resetDeviceNodes();
    HubDeskTest::TearDown();
  }
};

TEST_F(EjectDevice, LocatesTheNodeByItsPlainInstanceIdAndEjectsIt) {
  const struct {
    const char *vid, *pid;
    std::string serial;
    const char* node;
  } cases[] = {
      {"0951", "1665", "1C6F654E48EB1FC1391B7D69", "USB\\Vid_0951&Pid_1665\\1C6F654E48EB1FC1391B7D69"},
      // Only the key with "MSFT30" has the HardwareID; the node is still located by the plain id.
      {"174C", "55AA", "ASMT1153e", "USB\\Vid_174C&Pid_55AA\\ASMT1153e"},
      {"0951", "1666", kLongSerial, nullptr},  // the longest serial an instance id takes here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    win32::resetDeviceNodes();
    EXPECT_EQ(DriverAPI::ejectDevice(c.vid, c.pid, c.serial), 0);
    const std::string node =
        c.node ? c.node : std::string("USB\\Vid_") + c.vid + "&Pid_" + c.pid + "\\" + c.serial;
    EXPECT_EQ(win32::ejectedDevices(), std::vector<std::string>{node});
  }
}

TEST_F(EjectDevice, NoKeyNoNodeVetoAndFailedRequestAreTold) {
  win32::DebugOutputCapture log;
  EXPECT_EQ(DriverAPI::ejectDevice("0951", "1665", "OTHERSERIAL"), -1);
  EXPECT_TRUE(log.contains("DriverAPI::ejectDevice : Open regKey or read fail."));
  // The key with "MSFT30" exists, the plain node does not.
  EXPECT_EQ(DriverAPI::ejectDevice("174C", "55AB", "ASMT1153e"), -2);
  EXPECT_TRUE(log.contains("CM_Locate_DevNode Failed"));

  const std::string node = "USB\\VID_0951&PID_1665\\1C6F654E48EB1FC1391B7D69";
  win32::setEjectOutcome(node, {CR_REMOVE_VETOED, PNP_VetoOutstandingOpen, u"STORAGE\\Volume\\1"});
  EXPECT_EQ(DriverAPI::ejectDevice("0951", "1665", "1C6F654E48EB1FC1391B7D69"), -3);
  // A request that fails without a veto type is no eject either.
  win32::setEjectOutcome(node, {CR_FAILURE, PNP_VetoTypeUnknown, u""});
  EXPECT_EQ(DriverAPI::ejectDevice("0951", "1665", "1C6F654E48EB1FC1391B7D69"), -3);
  EXPECT_EQ(log.count("CM_Request_Device_Eject Faile"), 2u);
  EXPECT_TRUE(win32::ejectedDevices().empty());
}

TEST_F(EjectDevice, IdsThatCannotNameOneNodeAreRefused) {
  // Each would reach another key or no valid instance id; none is looked up or ejected.
  const struct {
    const char *vid, *pid;
    std::string serial;
  } cases[] = {
      {"0951", "1665", "1C6F654E48EB1FC1391B7D69\\..\\..\\VID_174C&PID_55AA\\ASMT1153e"},
      {"0951", "1665", "1C6F/654E"},
      {"0951", "1665", std::string("1C6F\x01") + "654E"},
      {"0951", "1665", std::string("1C6F\n")},
      {"0951", "1665", std::string("1C6F\x7F")},
      {"0951", "1666", kLongSerial + "S"},
      {"951", "1665", "1C6F654E48EB1FC1391B7D69"},
      {"09510", "1665", "1C6F654E48EB1FC1391B7D69"},
      {"0951", "16G5", "1C6F654E48EB1FC1391B7D69"},
      {"0951", "1665\\..", "1C6F654E48EB1FC1391B7D69"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    win32::DebugOutputCapture log;
    EXPECT_EQ(DriverAPI::ejectDevice(c.vid, c.pid, c.serial), -1);
    EXPECT_TRUE(log.contains("refused"));
    EXPECT_FALSE(log.contains("regKey:"));
  }
  EXPECT_TRUE(win32::ejectedDevices().empty());
}

}  // namespace
