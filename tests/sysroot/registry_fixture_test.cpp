#include <gtest/gtest.h>

#include <fstream>

#include "platform/sysroot/registry_fixture.h"
#include "platform/sysroot/scoped_sysroot.h"
#include "platform/sysroot/sysroot.h"

using namespace tethra::sysroot;

namespace {

constexpr KeyId kMachine = hiveKey(Hive::LocalMachine);

constexpr std::string_view kServiceFixture = R"(# the service key of a branded driver
HKLM\SYSTEM\CurrentControlSet\Services\tethra | Vendor_ID | REG_DWORD | 20
HKLM\SYSTEM\CurrentControlSet\Services\tethra | Product_ID | REG_DWORD | 0x2
HKLM\SYSTEM\CurrentControlSet\Services\tethra | MBUSGUID | REG_BINARY | C1 8C FD 1D 1b,44,43,68 87A6 4861363DD98C
HKLM\SYSTEM\CurrentControlSet\Services\tethra | ImagePath | REG_EXPAND_SZ | system32\drivers\tethra.sys

   HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\{A}|IPAddress|REG_MULTI_SZ|192.168.1.20;10.0.0.1
HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\{A} | DhcpIPAddress | REG_SZ | a|b
HKLM\SYSTEM\CurrentControlSet\Control\Class\{36FC9E60-C465-11CF-8056-444553540000}\0000
HKEY_CURRENT_USER\Software\Example |  | REG_SZ | "  padded  "
HKCU\Software\Example | Empty | REG_MULTI_SZ |
HKCU\Software\Example | NoBytes | REG_BINARY |
)";

RegistryValue readValue(RegistryStore& store, Hive hive, std::string_view path, std::string_view name) {
  KeyId key = 0;
  RegistryValue value;
  EXPECT_EQ(store.openKey(hiveKey(hive), path, key), RegistryResult::Ok) << path;
  EXPECT_EQ(store.getValue(key, name, value), RegistryResult::Ok) << name;
  return value;
}

TEST(RegistryFixture, LoadsEveryKindOfLine) {
  ScopedSysroot sysroot;
  auto store = registry();
  std::string error;
  ASSERT_EQ(loadRegistryFixture(*store, kServiceFixture, &error), RegistryResult::Ok) << error;

  const char* service = "SYSTEM\\CurrentControlSet\\Services\\tethra";
  EXPECT_EQ(readValue(*store, Hive::LocalMachine, service, "Vendor_ID"), RegistryValue::dword(20));
  EXPECT_EQ(readValue(*store, Hive::LocalMachine, service, "Product_ID"), RegistryValue::dword(2));
  const uint8_t guid[16] = {0xC1, 0x8C, 0xFD, 0x1D, 0x1B, 0x44, 0x43, 0x68,
                            0x87, 0xA6, 0x48, 0x61, 0x36, 0x3D, 0xD9, 0x8C};
  EXPECT_EQ(readValue(*store, Hive::LocalMachine, service, "MBUSGUID"), RegistryValue::binary(guid));
  EXPECT_EQ(readValue(*store, Hive::LocalMachine, service, "ImagePath"),
            RegistryValue::expandString("system32\\drivers\\tethra.sys"));
  const char* interfaceKey = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{A}";
  EXPECT_EQ(readValue(*store, Hive::LocalMachine, interfaceKey, "IPAddress"),
            RegistryValue::multiString({"192.168.1.20", "10.0.0.1"}));
  EXPECT_EQ(readValue(*store, Hive::LocalMachine, interfaceKey, "DhcpIPAddress"),
            RegistryValue::string("a|b"));
  KeyId key = 0;
  EXPECT_EQ(
      store->openKey(
          kMachine, "SYSTEM\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-444553540000}\\0000",
          key),
      RegistryResult::Ok);
  EXPECT_EQ(readValue(*store, Hive::CurrentUser, "Software\\Example", ""),
            RegistryValue::string("  padded  "));
  EXPECT_EQ(readValue(*store, Hive::CurrentUser, "Software\\Example", "Empty"),
            RegistryValue::multiString({}));
  EXPECT_EQ(readValue(*store, Hive::CurrentUser, "Software\\Example", "NoBytes"), RegistryValue::binary({}));
}

TEST(RegistryFixture, BadLinesAreNamedAndNothingIsWritten) {
  struct Case {
    const char* line;
    const char* reason;
  };
  const Case cases[] = {
      {"HKCR\\Software | A | REG_SZ | x", "HKLM or HKCU"},
      {"HKLM\\Software | A | REG_SZ", "expected"},
      {"HKLM\\Software | A | REG_QWORD | 1", "unknown type"},
      {"HKLM\\Software | A | REG_DWORD | 4294967296", "REG_DWORD"},
      {"HKLM\\Software | A | REG_DWORD | -1", "REG_DWORD"},
      {"HKLM\\Software | A | REG_DWORD | 0x", "REG_DWORD"},
      {"HKLM\\Software | A | REG_BINARY | 0G", "REG_BINARY"},
      {"HKLM\\Software | A | REG_BINARY | ABC", "REG_BINARY"},
      {"HKLM\\Software | A | REG_MULTI_SZ | a;;b", "empty string"},
      {"HKLM\\Software | A | REG_MULTI_SZ | a;", "empty string"},
      {"HKLM\\Software | A | REG_SZ | \xC3", "UTF-8"},
  };
  ScopedSysroot sysroot;
  auto store = registry();
  for (const Case& c : cases) {
    const std::string text = std::string("HKLM\\Good | V | REG_DWORD | 1\n# comment\n") + c.line + "\n";
    std::string error;
    EXPECT_EQ(loadRegistryFixture(*store, text, &error), RegistryResult::InvalidArgument) << c.line;
    EXPECT_EQ(error.rfind("line 3: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  KeyId key = 0;
  EXPECT_EQ(store->openKey(kMachine, "Good", key), RegistryResult::NotFound);

  // A line the parser accepts but the store refuses still leaves nothing behind.
  std::string error;
  EXPECT_EQ(loadRegistryFixture(
                *store, "HKLM\\Good | V | REG_DWORD | 1\nHKLM\\Bad\\\\Path | V | REG_DWORD | 1\n", &error),
            RegistryResult::InvalidName);
  EXPECT_NE(error.find("InvalidName"), std::string::npos);
  EXPECT_EQ(store->openKey(kMachine, "Good", key), RegistryResult::NotFound);
}

TEST(RegistryFixture, LoadsFromAFile) {
  ScopedSysroot sysroot;
  auto store = registry();
  const auto file = sysroot.path() / "tree.reg.txt";
  std::ofstream(file) << "HKLM\\Software\\FromFile | Count | REG_DWORD | 7\r\n";
  std::string error;
  ASSERT_EQ(loadRegistryFixtureFile(*store, file, &error), RegistryResult::Ok) << error;
  EXPECT_EQ(readValue(*store, Hive::LocalMachine, "Software\\FromFile", "Count"), RegistryValue::dword(7));
  EXPECT_EQ(loadRegistryFixtureFile(*store, sysroot.path() / "missing.txt", &error),
            RegistryResult::InvalidArgument);
  EXPECT_NE(error.find("missing.txt"), std::string::npos);
}

}  // namespace
