/*
 * Tests looking up USB device nodes by instance path and asking for their ejection through the
 * configuration manager calls. The device tree is a registry fixture inside a scoped sysroot, and
 * a node counts as present while its Enum key exists. A path is first turned into a DEVINST, which
 * then goes to the eject call, whose answer can be preset per path. Node state lives outside the
 * fixture object, so it is reset before and after each test.
 */
#include "platform/win32/cfgmgr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sysroot/registry_fixture.h"
#include "platform/sysroot/scoped_sysroot.h"
#include "platform/sysroot/sysroot.h"

namespace {

using tethra::sysroot::RegistryResult;

class DeviceNodes : public testing::Test {
 protected:
  void SetUp() override {
    win32::resetDeviceNodes();
    ASSERT_EQ(tethra::sysroot::loadRegistryFixture(*tethra::sysroot::registry(), R"(
HKLM\SYSTEM\CurrentControlSet\Enum\USB\VID_0951&PID_1665\1C6F654E48EB1FC1391B7D69 | Service | REG_SZ | USBSTOR
HKLM\SYSTEM\CurrentControlSet\Enum\USB\VID_04B8&PID_001B\NLUK013539 | Service | REG_SZ | usbprint
)"),
              RegistryResult::Ok);
  }
  void TearDown() override { win32::resetDeviceNodes(); }

  // As a member it exists before SetUp runs and outlasts TearDown, so the keys are loaded into
  // this test's own registry.
  tethra::sysroot::ScopedSysroot sysroot_;
};

TEST_F(DeviceNodes, LocateFindsPresentNodesWithoutCase) {
  DEVINST first = 0, again = 0, other = 0;
  ASSERT_EQ(CM_Locate_DevNodeW(&first, u"USB\\VID_0951&PID_1665\\1C6F654E48EB1FC1391B7D69", 0), CR_SUCCESS);
  ASSERT_EQ(CM_Locate_DevNodeW(&again, u"usb\\Vid_0951&Pid_1665\\1c6f654e48eb1fc1391b7d69", 0), CR_SUCCESS);
  ASSERT_EQ(CM_Locate_DevNodeW(&other, u"USB\\VID_04B8&PID_001B\\NLUK013539", 0), CR_SUCCESS);
  EXPECT_NE(first, 0u);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);

  // Starts non-zero so that the zero below proves a failed lookup clears the output.
  DEVINST node = 7;
  EXPECT_EQ(CM_Locate_DevNodeW(&node, u"USB\\VID_0951&PID_1665\\OTHER", 0), CR_NO_SUCH_DEVNODE);
  EXPECT_EQ(node, 0u);
  // A path needs three non-empty parts. A missing part, an extra one, an empty middle or a line
  // feed makes it malformed, which is reported differently from a well-formed path with no node.
  for (const char16_t* bad : {u"", u"USB\\VID_0951&PID_1665", u"USB\\VID_0951&PID_1665\\1C6F\\X",
                              u"USB\\\\1C6F", u"USB\\VID_0951&PID_1665\\1C\n6F"}) {
    EXPECT_EQ(CM_Locate_DevNodeW(&node, bad, 0), CR_INVALID_DEVICE_ID);
  }
  EXPECT_EQ(CM_Locate_DevNodeW(&node, std::u16string(200, u'A').c_str(), 0), CR_INVALID_DEVICE_ID);
  EXPECT_EQ(CM_Locate_DevNodeW(&node, u"USB\\VID_04B8&PID_001B\\NLUK013539", 1), CR_INVALID_FLAG);
  EXPECT_EQ(CM_Locate_DevNodeW(nullptr, u"USB\\VID_04B8&PID_001B\\NLUK013539", 0), CR_INVALID_POINTER);
}

TEST_F(DeviceNodes, EjectAnswersWithTheNodesOutcome) {
  DEVINST disk = 0, printer = 0;
  ASSERT_EQ(CM_Locate_DevNodeW(&disk, u"USB\\VID_0951&PID_1665\\1C6F654E48EB1FC1391B7D69", 0), CR_SUCCESS);
  ASSERT_EQ(CM_Locate_DevNodeW(&printer, u"USB\\VID_04B8&PID_001B\\NLUK013539", 0), CR_SUCCESS);
  // The preset result is CR_SUCCESS, yet the veto type makes the call answer CR_REMOVE_VETOED. The
  // lower-case path still matches the node.
  win32::setEjectOutcome("usb\\vid_0951&pid_1665\\1c6f654e48eb1fc1391b7d69",
                         {CR_SUCCESS, PNP_VetoOutstandingOpen, u"STORAGE\\Volume\\{1234}"});

  PNP_VETO_TYPE veto = PNP_VetoDriver;
  // Eight units hold seven characters and the terminator, so the veto name is cut right after
  // STORAGE.
  WCHAR name[8] = u"junk";
  EXPECT_EQ(CM_Request_Device_EjectW(disk, &veto, name, 8, 0), CR_REMOVE_VETOED);
  EXPECT_EQ(veto, PNP_VetoOutstandingOpen);
  EXPECT_EQ(std::u16string(name), u"STORAGE");  // cut to the buffer
  EXPECT_EQ(CM_Request_Device_EjectW(disk, &veto, name, 0, 0), CR_INVALID_POINTER);
  EXPECT_EQ(CM_Request_Device_EjectW(printer, &veto, name, 8, 1), CR_INVALID_FLAG);
  EXPECT_EQ(CM_Request_Device_EjectW(12345, &veto, name, 8, 0), CR_INVALID_DEVNODE);

  // The printer has no preset outcome, so it ejects, and the veto type and name left by the disk
  // must be overwritten.
  EXPECT_EQ(CM_Request_Device_EjectW(printer, &veto, name, 8, 0), CR_SUCCESS);
  EXPECT_EQ(veto, PNP_VetoTypeUnknown);
  EXPECT_EQ(name[0], u'\0');
  // The vetoed and rejected calls leave no entry, and the path keeps the registry's spelling.
  EXPECT_EQ(win32::ejectedDevices(), std::vector<std::string>{"USB\\VID_04B8&PID_001B\\NLUK013539"});

  // A node whose key went after it was located is gone.
  ASSERT_EQ(
      tethra::sysroot::registry()->deleteTree(tethra::sysroot::hiveKey(tethra::sysroot::Hive::LocalMachine),
                                              "SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_04B8&PID_001B"),
      RegistryResult::Ok);
  EXPECT_EQ(CM_Request_Device_EjectW(printer, nullptr, nullptr, 0, 0), CR_NO_SUCH_DEVNODE);
}

}  // namespace
