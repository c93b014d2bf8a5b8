#include "driver/brand_profile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel/debug_print.h"
#include "platform/kernel/kernel_registry.h"
#include "platform/kernel/pool.h"
#include "platform/sysroot/registry_fixture.h"
#include "platform/sysroot/scoped_sysroot.h"
#include "platform/sysroot/sysroot.h"

using namespace tethra::sysroot;

namespace {

constexpr GUID kPellarinGuid = {0x496BC59E, 0x84FD, 0x44F5, {0xB0, 0x8E, 0x90, 0xEE, 0x64, 0x43, 0x58, 0xD2}};
constexpr const char* kClassKey =
    "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-444553540000}";

class BrandProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gBrandProfile = BrandProfile{};
    keysBefore = kernelRegistryOpenKeys();
  }
  void TearDown() override {
    EXPECT_EQ(kernelRegistryOpenKeys(), keysBefore) << "a key was left open";
    kernel::poolClearFailures();
    gBrandProfile = BrandProfile{};
  }

  void load(const std::string& fixture) {
    std::string error;
    ASSERT_EQ(loadRegistryFixture(*registry(), fixture, &error), RegistryResult::Ok) << error;
  }

  static NTSTATUS customizeFor(const std::string& serviceName) {
    OwnedUnicodeString name(serviceName);
    return customize(name.get());
  }

  static std::string serviceKey(const std::string& name) {
    return "HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + name;
  }

  std::optional<std::string> classValue(int instance, const std::string& value) {
    char number[8];
    std::snprintf(number, sizeof(number), "\\%04d", instance);
    KeyId key = 0;
    std::string path = std::string(kClassKey).substr(5) + number;
    if (registry()->openKey(hiveKey(Hive::LocalMachine), path, key) != RegistryResult::Ok)
      return std::nullopt;
    RegistryValue data;
    if (registry()->getValue(key, value, data) != RegistryResult::Ok) return std::nullopt;
    return data.asString();
  }

  ScopedSysroot sysroot;
  kernel::DebugPrintCapture log;
  size_t keysBefore = 0;
};

TEST_F(BrandProfileTest, TableRowsMatchTheLowerCasedNameWhole) {
  struct Case {
    const char* serviceName;
    ULONG profileIndex;
    ULONG aes;
    ULONG nameOffset;
    bool fromTable;
  };
  const Case cases[] = {
      {"TethraUDSMBus", 0, 1, 0, true},  {"pellarinmbus", 16, 1, 0, true}, {"PELLARINMBUS", 16, 1, 0, true},
      {"TamberlyMBus", 20, 1, 0, true},  {"ostvikmbus", 0, 0, 0, true},    {"ZEBRIXmbus", 0, 1, 1, true},
      {"pellarinmbusx", 0, 1, 0, false},  // longer than a row: the service key decides
      {"pellarinmbu", 0, 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serviceName);
    gBrandProfile = BrandProfile{};
    EXPECT_EQ(customizeFor(c.serviceName), STATUS_SUCCESS);
    EXPECT_EQ(gBrandProfile.Vendor_ID, c.profileIndex);
    EXPECT_EQ(gBrandProfile.aesHandshake, c.aes);
    EXPECT_EQ(gBrandProfile.nameOffset, c.nameOffset);
    if (c.fromTable) {
      EXPECT_NE(gBrandProfile.masterBusGuid, GUID{});
    } else {
      // No key for it: the interface GUID stays empty.
      EXPECT_EQ(gBrandProfile.masterBusGuid, GUID{});
    }
  }
  gBrandProfile = BrandProfile{};
  customizeFor("PellarinMBus");
  EXPECT_EQ(gBrandProfile.masterBusGuid, kPellarinGuid);
  EXPECT_EQ(customizeFor("TETHRAUDSMBUS"), STATUS_SUCCESS);
  EXPECT_EQ(gBrandProfile.masterBusGuid, kDefaultMasterBusGuid);
}

TEST_F(BrandProfileTest, TableRowsIgnoreTheServiceKey) {
  load(serviceKey("pellarinmbus") + " | Vendor_ID | REG_DWORD | 37\n" + serviceKey("pellarinmbus") +
       " | MBUSGUID | REG_BINARY | 00112233445566778899AABBCCDDEEFF\n");
  customizeFor("pellarinmbus");
  EXPECT_EQ(gBrandProfile.Vendor_ID, 16u);
  EXPECT_EQ(gBrandProfile.masterBusGuid, kPellarinGuid);
}

TEST_F(BrandProfileTest, UnknownServiceTakesItsKeyValues) {
  // The GUID's bytes as it is written in text: {C18CFD1D-1B44-4368-87A6-4861363DD98C}.
  const std::string key = serviceKey("pellarinmbusx");
  load(key + " | MBUSGUID | REG_BINARY | C1 8C FD 1D 1B 44 43 68 87 A6 48 61 36 3D D9 8C\n" + key +
       " | Smart_Detect_Location | REG_DWORD | 1\n" + key + " | Product_ID | REG_DWORD | 2\n" + key +
       " | Vendor_ID | REG_DWORD | 20\n");
  EXPECT_EQ(customizeFor("PellarinMBusX"), STATUS_SUCCESS);
  EXPECT_EQ(gBrandProfile.masterBusGuid, kDefaultMasterBusGuid);
  EXPECT_EQ(gBrandProfile.Smart_Detect_Location, 1u);
  EXPECT_EQ(gBrandProfile.Product_ID, 2u);
  EXPECT_EQ(gBrandProfile.Vendor_ID, 20u);
  EXPECT_EQ(gBrandProfile.aesHandshake, 1u);
  EXPECT_EQ(gBrandProfile.nameOffset, 0u);
  EXPECT_TRUE(log.contains("Smart_Detect_Location:1"));
  EXPECT_TRUE(log.contains("Product_ID:2"));
  EXPECT_TRUE(log.contains("Vendor_ID:20"));
}

TEST_F(BrandProfileTest, MissingAndMalformedValuesLeaveTheirEntries) {
  const std::string key = serviceKey("other");
  load(key + " | MBUSGUID | REG_BINARY | C1 8C FD 1D 1B 44 43 68 87 A6 48 61 36 3D D9\n" +  // 15 bytes
       key + " | Smart_Detect_Location | REG_SZ | 1\n" +                                    // wrong type
       key + " | Product_ID | REG_BINARY | 02 00 00 00 00\n" +  // wrong type and size
       key + " | Vendor_ID | REG_DWORD | 30\n");
  customizeFor("other");
  EXPECT_EQ(gBrandProfile.masterBusGuid, GUID{});
  EXPECT_EQ(gBrandProfile.Smart_Detect_Location, 0u);
  EXPECT_EQ(gBrandProfile.Product_ID, 0u);
  EXPECT_EQ(gBrandProfile.Vendor_ID, 30u);
  EXPECT_EQ(log.count("ignored"), 3u);

  gBrandProfile = BrandProfile{};
  load(serviceKey("empty"));
  kernel::DebugPrintCapture emptyLog;
  customizeFor("empty");
  EXPECT_EQ(gBrandProfile.masterBusGuid, GUID{});
  EXPECT_EQ(gBrandProfile.Vendor_ID, 0u);
  EXPECT_EQ(emptyLog.count("customize: Query valuekey failed! C0000034"), 4u);
}

TEST_F(BrandProfileTest, ServiceWithoutKeyOrMemoryKeepsTheDefaultsWithAnEmptyGuid) {
  customizeFor("nokey");
  EXPECT_TRUE(log.contains("ERROR! service open error!"));
  EXPECT_EQ(gBrandProfile.masterBusGuid, GUID{});

  load(serviceKey("withkey") + " | Vendor_ID | REG_DWORD | 16\n");
  gBrandProfile = BrandProfile{};
  kernel::poolFailTag(kernel::poolTag("TPrf"));
  EXPECT_EQ(customizeFor("withkey"), STATUS_SUCCESS);
  kernel::poolClearFailures();
  EXPECT_TRUE(log.contains("customize") && log.contains("malloc failed"));
  EXPECT_EQ(gBrandProfile.masterBusGuid, GUID{});
  EXPECT_EQ(gBrandProfile.Vendor_ID, 0u);
}

TEST_F(BrandProfileTest, ProviderNameFixWalksTheClassInstancesUntilOneIsMissing) {
  const std::string k = kClassKey;
  load(k + "\\0000 | DriverDesc | REG_SZ | Tethra USB Host Controller (Pellarin)\n" +  //
       k + "\\0001 | DriverDesc | REG_SZ | Some Other Controller\n" +                  //
       k + "\\0001 | ProviderName | REG_SZ | Someone\n" +                              //
       k + "\\0002 | DriverDesc | REG_SZ | tethra host (pellarin)\n" +                 // case matters
       k + "\\0003 | Class | REG_SZ | USB\n" +                                         // no description
       k + "\\0005 | DriverDesc | REG_SZ | Tethra Pellarin beyond the gap\n");
  std::atomic<int> reads = 0;
  registry()->setFailureHook([&](RegistryOperation operation) {
    if (operation == RegistryOperation::GetValue) ++reads;
    return false;
  });
  gBrandProfile = brandProfileTable()[1].profile;  // profile index 16
  FixDriverProviderName();
  registry()->setFailureHook(nullptr);

  EXPECT_EQ(reads.load(), 4);
  EXPECT_EQ(classValue(0, "ProviderName"), "Pellarin");
  EXPECT_EQ(classValue(1, "ProviderName"), "Someone");
  EXPECT_EQ(classValue(2, "ProviderName"), std::nullopt);
  EXPECT_EQ(classValue(5, "ProviderName"), std::nullopt);
  EXPECT_EQ(log.count("FixDriverProviderName: Query valuekey failed! C0000034"), 1u);
  EXPECT_EQ(log.count("FixDriverProviderName: open base registry failed!"), 1u);
}

TEST_F(BrandProfileTest, ProfileWithoutFixNeverTouchesTheClassKey) {
  load(std::string(kClassKey) + "\\0000 | DriverDesc | REG_SZ | Tethra USB Host Controller (Pellarin)\n");
  std::atomic<int> operations = 0;
  registry()->setFailureHook([&](RegistryOperation) {
    ++operations;
    return false;
  });
  for (const BrandProfileRow& row : brandProfileTable()) {
    gBrandProfile = row.profile;
    if (providerNameFixFor(row.profile.Vendor_ID) == nullptr) FixDriverProviderName();
  }
  registry()->setFailureHook(nullptr);
  EXPECT_EQ(operations.load(), 0);
  EXPECT_FALSE(log.contains("FixDriverProviderName"));
  EXPECT_EQ(classValue(0, "ProviderName"), std::nullopt);
}

TEST_F(BrandProfileTest, FailedProviderWriteIsLogged) {
  load(std::string(kClassKey) + "\\0000 | DriverDesc | REG_SZ | Tethra Osmerra\n");
  registry()->setFailureHook(
      [](RegistryOperation operation) { return operation == RegistryOperation::SetValue; });
  gBrandProfile.Vendor_ID = 29;
  FixDriverProviderName();
  registry()->setFailureHook(nullptr);
  EXPECT_TRUE(log.contains("FixDriverProviderName: Fix value failed! C000009A"));
}

}  // namespace
