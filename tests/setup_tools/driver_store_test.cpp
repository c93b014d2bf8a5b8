// The driver store under the installer: binding a hardware id's nodes to an INF, and removing INF
// copies, with the refusals the installer's messages report.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/sysroot/registry_fixture.h"
#include "platform/sysroot/scoped_sysroot.h"
#include "platform/sysroot/sysroot.h"
#include "platform/win32/inf_file.h"
#include "platform/win32/library.h"
#include "platform/win32/setup_libraries.h"
#include "platform/win32/setupapi.h"
#include "platform/win32/win32_error.h"
#include "tools/driver_installer/driver_installer.h"

namespace {

namespace fs = std::filesystem;
using tethra::sysroot::RegistryResult;
using tethra::sysroot::RegistryValue;

// The model line ties the id root\AcmeMBus to the install section, whose service entry names
// AcmeMBus. %Desc% is resolved through [Strings], so the nodes should end up described as "Acme
// controller".
constexpr char kInf[] =
    "[Version]\nSignature=\"$Windows NT$\"\nClass=USB\nClassGUID={36FC9E60-C465-11CF-8056-444553540000}\n"
    "[Manufacturer]\nAcme=Models,NTamd64\n[Models.NTamd64]\n%Desc%=Section,root\\AcmeMBus\n"
    "[Section.Services]\nAddService=AcmeMBus,2,Service\n[Strings]\nDesc=\"Acme controller\"\n";

// GoogleTest builds a new fixture for each test, so every test starts with its own sysroot, INF
// file and three nodes.
class DriverStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // anything reads it.
    std::ofstream(tethra::sysroot::programFolder() / "acme.inf") << kInf;
    // Node 0000 has the id alone, 0001 has it second in its list and in capitals, and 0002 has a
    // different id. A match must therefore search the whole list and ignore case.
    ASSERT_EQ(tethra::sysroot::loadRegistryFixture(
                  *tethra::sysroot::registry(),
                  "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\ROOT\\USB\\0000 | HardwareID | REG_MULTI_SZ | root\\AcmeMBus\n"
                  "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\ROOT\\USB\\0001 | HardwareID | REG_MULTI_SZ | "
                  "other;ROOT\\ACMEMBUS\n"
                  "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\ROOT\\USB\\0002 | HardwareID | REG_MULTI_SZ | root\\Else\n"),
              RegistryResult::Ok);
  }

  // A missing key or value gives an empty RegistryValue, whose asString() and asMultiString() hold
  // nothing. Tests use that to check that something was not written.
  RegistryValue nodeValue(const std::string& node, const std::string& name) {
    tethra::sysroot::KeyId key = 0;
    RegistryValue value;
    if (tethra::sysroot::registry()->openKey(tethra::sysroot::hiveKey(tethra::sysroot::Hive::LocalMachine),
                                             "SYSTEM\\CurrentControlSet\\Enum\\ROOT\\USB\\" + node,
                                             key) == RegistryResult::Ok)
      tethra::sysroot::registry()->getValue(key, name, value);
    return value;
  }

  tethra::sysroot::ScopedSysroot sysroot_;
};

// The cases share one store, and the successful one must stay last: the failing ones check that
// the INF folder is empty, which no longer holds once a copy has been made.
TEST_F(DriverStoreTest, UpdateBindsEveryNodeListingTheIdOrFailsWithoutChanges) {
  struct Case {
    const char* name;
    const char* hardwareId;
    const char* inf;
    DWORD error;  // 0: success
  } cases[] = {
      {"a missing INF", "root\\AcmeMBus", "C:\\Program Files\\Tethra\\none.inf", ERROR_FILE_NOT_FOUND},
      {"no node with the id", "root\\NobodyMBus", "C:\\Program Files\\Tethra\\acme.inf", ERROR_NO_SUCH_DEVINST},
      {"a node the INF has no driver for", "root\\Else", "C:\\Program Files\\Tethra\\acme.inf",
       ERROR_NO_DRIVER_SELECTED},
      {"the id of two nodes", "root\\AcmeMBus", "C:\\Program Files\\Tethra\\acme.inf", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from TRUE shows that the call itself clears the flag, on failure as well as on
    // success.
    BOOL reboot = TRUE;
    const BOOL ok = UpdateDriverForPlugAndPlayDevicesA(nullptr, c.hardwareId, c.inf, INSTALLFLAG_FORCE, &reboot);
    EXPECT_FALSE(reboot);
    if (c.error != 0) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), c.error);
      // A refused update must not leave an INF copy behind, even when the INF exists and only the
      // node or the model is missing.
      EXPECT_TRUE(fs::is_empty(tethra::sysroot::infFolder()));
      continue;
    }
    ASSERT_TRUE(ok) << GetLastError();
    // The first INF copied into the store is named oem0.inf, and each bound node records that name
    // rather than the path it came from.
    EXPECT_TRUE(fs::exists(tethra::sysroot::infFolder() / "oem0.inf"));
    for (const char* node : {"0000", "0001"}) {
      EXPECT_EQ(nodeValue(node, "Service").asString(), "AcmeMBus");
      EXPECT_EQ(nodeValue(node, "DeviceDesc").asString(), "Acme controller");
      EXPECT_EQ(nodeValue(node, "InfPath").asString(), "oem0.inf");
    }
    // The node with the other id must stay unbound, although it sits beside the two that were
    // updated.
    EXPECT_FALSE(nodeValue("0002", "Service").asString());
  }
}

// The steps build on each other: the copy must survive both refusals so that the forced removal
// has something to delete, and the last call then finds it gone.
TEST_F(DriverStoreTest, AnInfInUseIsRemovedOnlyByForce) {
  ASSERT_TRUE(UpdateDriverForPlugAndPlayDevicesA(nullptr, "root\\AcmeMBus", "C:\\Program Files\\Tethra\\acme.inf",
                                                 INSTALLFLAG_FORCE, nullptr));
  // The function takes a bare file name. A full path is refused even with the force flag and
  // although the file exists.
  EXPECT_FALSE(SetupUninstallOEMInfA("C:\\Windows\\INF\\oem0.inf", SUOI_FORCEDELETE, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(SetupUninstallOEMInfA("oem0.inf", 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INF_IN_USE_BY_DEVICES);
  // The name is matched without regard to case, so OEM0.INF removes oem0.inf even though two nodes
  // still use it.
  EXPECT_TRUE(SetupUninstallOEMInfA("OEM0.INF", SUOI_FORCEDELETE, nullptr));
  EXPECT_TRUE(fs::is_empty(tethra::sysroot::infFolder()));
  EXPECT_FALSE(SetupUninstallOEMInfA("oem0.inf", SUOI_FORCEDELETE, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// A generated id takes the first number no node has; the element stays in its set until it is
// registered, and goes with the set otherwise.
TEST_F(DriverStoreTest, ANewElementIsWrittenOnlyWhenRegistered) {
  const GUID usb = *win32::guidFromString("{36FC9E60-C465-11CF-8056-444553540000}");
  // The unregistered round must come first. After a registered one, node 0003 would exist and the
  // check for its absence would fail.
  for (const bool registerIt : {false, true}) {
    HDEVINFO set = SetupDiCreateDeviceInfoList(&usb, nullptr);
    // The first field must hold the size of the structure, which the setup functions use to check
    // what they were given.
    SP_DEVINFO_DATA data{sizeof(SP_DEVINFO_DATA), {}, 0, 0};
    ASSERT_TRUE(SetupDiCreateDeviceInfoA(set, "USB", &usb, nullptr, nullptr, DICD_GENERATE_ID, &data));
    // A REG_MULTI_SZ list ends with an empty string. The written \0 ends the id and the literal's
    // own terminator ends the list, so sizeof gives 12 + 2 = 14 bytes.
    const char ids[] = "root\\NewMBus\0";
    ASSERT_TRUE(SetupDiSetDeviceRegistryPropertyA(set, &data, SPDRP_HARDWAREID, reinterpret_cast<const BYTE*>(ids),
                                                  sizeof ids));
    if (registerIt) {
      ASSERT_TRUE(SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &data));
    }
    // The set is destroyed before the registry is checked, so whatever is found there was stored
    // by the registration and not by the set.
    SetupDiDestroyDeviceInfoList(set);
    // Nodes 0000 to 0002 come from the fixture, which makes 0003 the first free number.
    EXPECT_EQ(nodeValue("0003", "HardwareID").asMultiString(),
              registerIt ? std::optional<std::vector<std::string>>(std::vector<std::string>{"root\\NewMBus"})
                         : std::nullopt);
  }
}

// The installer looks up UpdateDriverForPlugAndPlayDevicesA and SetupUninstallOEMInfA by name: when a
// system lacks one, the step fails with its message and the installer goes on.
TEST_F(DriverStoreTest, InstallerStepsWithoutTheFunctionsTheyLookUp) {
  // Sets up two kinds of failure: newdev.dll is present but exports nothing, while setupapi.dll is
  // missing altogether. The full registration comes first so that the result does not depend on
  // what earlier tests registered.
  win32::registerSetupLibraries();
  win32::registerLibrary("newdev.dll", {});
  win32::unregisterLibrary("setupapi.dll");
  testing::internal::CaptureStdout();
  // Both commands return 2, so only the printed code tells the causes apart: 7F for a missing
  // function and 7E for a missing library.
  EXPECT_EQ(tedrvinst::cmdUpdate("acme.inf", "root\\AcmeMBus"), 2);
  EXPECT_EQ(tedrvinst::cmdDPDelete("C:\\Windows\\INF\\oem0.inf", 1), 2);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("error:0000007F\ncmdUpdate result:2\n"), std::string::npos) << printed;  // proc not found
  EXPECT_NE(printed.find("error:0000007E\n"), std::string::npos) << printed;                        // module not found
  EXPECT_FALSE(nodeValue("0000", "Service").asString());

  // Registering the libraries again restores both. The same update call now returns 0, which shows
  // that the earlier failure came from the lookup and not from its arguments.
  win32::registerSetupLibraries();
  testing::internal::CaptureStdout();
  EXPECT_EQ(tedrvinst::cmdUpdate("acme.inf", "root\\AcmeMBus"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "cmdUpdate ok\n");
}

}  // namespace
