// The installer's reading of the package INF: the hardware id of the brand's line and the two service
// names derived from it, and every way that can fail.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/sysroot/scoped_sysroot.h"
#include "platform/sysroot/sysroot.h"
#include "tools/driver_installer/driver_installer.h"

namespace {

// One INF text and what loadInfIds makes of it. A null hardwareId skips the comparison of all
// three names, and a null message skips the check of the output.
struct InfCase {
  const char* name;
  std::string text;  // the INF; empty: no file
  int result;
  const char* hardwareId;
  const char* serviceName;
  const char* tcpbusName;
  const char* message;  // a line the installer prints
};

// Stops in the middle of the models line, right after the equals sign, so each case supplies the
// install section, the id and the line end itself.
const std::string kHead = "[Version]\nSignature=\"$Windows NT$\"\n[Models]\n%Desc%=";

const InfCase kCases[] = {
    {"MBus gives TcpBus", kHead + "DriverInstall_abc,root\\AbcMBus\n", 0, "root\\AbcMBus", "AbcMBus", "AbcTcpBus",
     "gTcpbusServiceName:AbcTcpBus"},
    {"what follows MBus is dropped", kHead + "DriverInstall_abc,root\\AbcMBusX\n", 0, "root\\AbcMBusX", "AbcMBusX",
     "AbcTcpBus", nullptr},
    {"CR LF ends the line", kHead + "DriverInstall_abc,root\\AbcMBus\r\nNext=1\r\n", 0, "root\\AbcMBus", "AbcMBus",
     "AbcTcpBus", nullptr},
    {"the end of the file ends the line", kHead + "DriverInstall_abc,root\\AbcMBus", 0, "root\\AbcMBus", "AbcMBus",
     "AbcTcpBus", nullptr},
    {"the first line of the brand counts", kHead + "DriverInstall_abc,root\\OneMBus\nDriverInstall_abc,root\\TwoMBus\n",
     0, "root\\OneMBus", "OneMBus", "OneTcpBus", nullptr},
    {"MasterBus gives the text before it", kHead + "DriverInstall_abc,root\\AbcMasterBus\n", 0,
     "root\\AbcMasterBus", "AbcMasterBus", "Abc", nullptr},
    {"MasterBus alone gives no second name", kHead + "DriverInstall_abc,root\\MasterBus\n", 0, "root\\MasterBus",
     "MasterBus", "", "gTcpbusServiceName:"},
    {"another brand's line", kHead + "DriverInstall_other,root\\AbcMBus\n", -1, "", "", "",
     "find hardware id from inf failed bytesRead:"},
    {"no backslash", kHead + "DriverInstall_abc,AbcMBus\n", -1, "AbcMBus", "", "",
     "find servername from inf failed line:"},
    {"neither MBus nor MasterBus", kHead + "DriverInstall_abc,root\\AbcBus\n", -1, "root\\AbcBus", "AbcBus", "",
     "find tcpbusname from inf failed line:"},
    {"an empty service name", kHead + "DriverInstall_abc,root\\\n", -1, "root\\", "", "",
     "invalid servername from inf line:"},
    {"a path in the service name", kHead + "DriverInstall_abc,root\\..\\AbcMBus\n", -1, "root\\..\\AbcMBus", "", "",
     "invalid servername from inf line:"},
    {"a blank in the service name", kHead + "DriverInstall_abc,root\\Abc MBus\n", -1, "root\\Abc MBus", "", "",
     "invalid servername from inf line:"},
    {"a comment after the id", kHead + "DriverInstall_abc,root\\AbcMBus ; note\n", -1, "root\\AbcMBus ; note", "",
     "", "invalid servername from inf line:"},
    {"an id of 127 characters", kHead + "DriverInstall_abc,root\\" + std::string(118, 'a') + "MBus\n", 0,
     nullptr, nullptr, nullptr, "gMasterbusServiceName:aaaa"},
    {"an id of 128 characters", kHead + "DriverInstall_abc,root\\" + std::string(119, 'a') + "MBus\n", -1, "", "",
     "", "hardware id from inf too long:128"},
    {"no file", "", -1, "", "", "", "load inf failed"},
};

class LoadInfIdsTest : public testing::TestWithParam<InfCase> {
 protected:
  tethra::sysroot::ScopedSysroot sysroot_;
};

TEST_P(LoadInfIdsTest, FillsTheNamesOrFails) {
  const InfCase& c = GetParam();
  // Binary mode keeps CR LF as given. An empty text writes no file, which is the load failure
  // case.
  if (!c.text.empty()) std::ofstream(tethra::sysroot::programFolder() / "Tethra.inf", std::ios::binary) << c.text;
  // The key picks the line: "abc" matches DriverInstall_abc, and DriverInstall_other is passed
  // over.
  ASSERT_TRUE(tedrvinst::setBrandKey("abc"));
  testing::internal::CaptureStdout();
  const int result = tedrvinst::loadInfIds("Tethra.inf");
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, c.result) << printed;
  // The names are process-wide and cases can run one after another in the same process. The empty
  // expectations therefore also check that a failing call leaves nothing behind from an earlier
  // success.
  if (c.hardwareId != nullptr) {
    EXPECT_STREQ(tedrvinst::gMasterbusHardwareID, c.hardwareId);
    EXPECT_STREQ(tedrvinst::gMasterbusServiceName, c.serviceName);
    EXPECT_STREQ(tedrvinst::gTcpbusServiceName, c.tcpbusName);
  }
  if (c.message != nullptr) {
    // Only a part is searched for, as numbers such as a byte count may follow it.
    EXPECT_NE(printed.find(c.message), std::string::npos) << printed;
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, LoadInfIdsTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<InfCase>& info) {
                           // The case name with everything but letters and digits replaced by
                           // underscores, as googletest requires. Names have to stay distinct
                           // after that.
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// Checks both sides of the limit: a key of exactly kMaxBrandKeyLength characters is accepted and
// one more is refused. The accepted key stays set afterwards, which is why the tests above set
// their own before reading an INF.
TEST(BrandKey, EmptyAndOverLongKeysAreRefused) {
  EXPECT_FALSE(tedrvinst::setBrandKey(""));
  EXPECT_FALSE(tedrvinst::setBrandKey(std::string(tedrvinst::kMaxBrandKeyLength + 1, 'k').c_str()));
  EXPECT_TRUE(tedrvinst::setBrandKey(std::string(tedrvinst::kMaxBrandKeyLength, 'k').c_str()));
}

}  // namespace
