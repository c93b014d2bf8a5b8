#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel/irql.h"
#include "platform/kernel/kernel_registry.h"
#include "platform/sysroot/registry_fixture.h"
#include "platform/sysroot/scoped_sysroot.h"
#include "platform/sysroot/sysroot.h"

using namespace tethra::sysroot;

namespace {

constexpr const char* kServicePath = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\tethra";
constexpr const char* kClassPath =
    "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-444553540000}";

constexpr std::string_view kFixture = R"(
HKLM\SYSTEM\CurrentControlSet\Services\tethra | Vendor_ID | REG_DWORD | 20
HKLM\SYSTEM\CurrentControlSet\Services\tethra | MBUSGUID | REG_BINARY | C18CFD1D1B44436887A64861363DD98C
HKLM\SYSTEM\CurrentControlSet\Services\tethra | Smart_Detect_Location | REG_DWORD | 1
HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\{B} | IPAddress | REG_MULTI_SZ | 192.168.1.20
HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\{A} | DhcpIPAddress | REG_SZ | 10.0.0.5
HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\{A} | DhcpSubnetMask | REG_SZ | 255.0.0.0
)";

class KernelRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_EQ(loadRegistryFixture(*registry(), kFixture, &error), RegistryResult::Ok) << error;
    handlesBefore = kernelRegistryOpenKeys();
  }
  void TearDown() override { EXPECT_EQ(kernelRegistryOpenKeys(), handlesBefore) << "a key was left open"; }

  HANDLE open(const std::string& path, ACCESS_MASK access = KEY_ALL_ACCESS) {
    HANDLE handle = nullptr;
    OwnedUnicodeString name(path);
    EXPECT_EQ(ZwOpenKey(&handle, access, name.get()), STATUS_SUCCESS) << path;
    return handle;
  }

  ScopedSysroot sysroot;
  size_t handlesBefore = 0;
};

TEST_F(KernelRegistryTest, OpensKeysByObjectPath) {
  struct Case {
    std::string path;
    NTSTATUS status;
  };
  const Case cases[] = {
      {kServicePath, STATUS_SUCCESS},
      {"\\REGISTRY\\MACHINE\\system\\currentcontrolset\\SERVICES\\TETHRA", STATUS_SUCCESS},
      {"\\Registry\\Machine", STATUS_SUCCESS},
      {"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\missing", STATUS_OBJECT_NAME_NOT_FOUND},
      {"\\Registry\\User\\S-1-5-18", STATUS_OBJECT_NAME_NOT_FOUND},
      {"\\Registry\\MachineX", STATUS_OBJECT_NAME_NOT_FOUND},
      {"\\Registry", STATUS_OBJECT_NAME_NOT_FOUND},
      {"Registry\\Machine\\SYSTEM", STATUS_OBJECT_NAME_INVALID},
      {"", STATUS_OBJECT_NAME_INVALID},
      {"\\Registry\\Machine\\SYSTEM\\\\CurrentControlSet", STATUS_OBJECT_NAME_INVALID},
  };
  for (const Case& c : cases) {
    HANDLE handle = reinterpret_cast<HANDLE>(0x1);
    OwnedUnicodeString name(c.path);
    EXPECT_EQ(ZwOpenKey(&handle, KEY_READ, name.get()), c.status) << c.path;
    if (NT_SUCCESS(c.status)) {
      EXPECT_NE(handle, nullptr);
      EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    } else {
      EXPECT_EQ(handle, nullptr) << c.path;
    }
  }
  char16_t odd[] = u"\\Registry";
  const UNICODE_STRING bad{3, 20, odd};
  HANDLE handle = nullptr;
  EXPECT_EQ(ZwOpenKey(&handle, KEY_READ, &bad), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ZwOpenKey(&handle, KEY_READ, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ZwOpenKey(nullptr, KEY_READ, OwnedUnicodeString(kServicePath).get()), STATUS_INVALID_PARAMETER);
}

TEST_F(KernelRegistryTest, PartialInformationFollowsThePlatformLengthRules) {
  HANDLE key = open(kServicePath);
  OwnedUnicodeString name("MBUSGUID");
  constexpr ULONG kHeader = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
  constexpr ULONG kFull = kHeader + 16;
  struct Case {
    ULONG length;
    NTSTATUS status;
    bool headerFilled;
    bool dataFilled;
  };
  const Case cases[] = {
      {0, STATUS_BUFFER_TOO_SMALL, false, false},
      {kHeader - 1, STATUS_BUFFER_TOO_SMALL, false, false},
      {kHeader, STATUS_BUFFER_OVERFLOW, true, false},
      {kFull - 1, STATUS_BUFFER_OVERFLOW, true, false},
      {kFull, STATUS_SUCCESS, true, true},
      {512, STATUS_SUCCESS, true, true},
  };
  for (const Case& c : cases) {
    std::array<uint8_t, 512> block;
    block.fill(0xCC);
    ULONG resultLength = 0;
    EXPECT_EQ(
        ZwQueryValueKey(key, name.get(), KeyValuePartialInformation, block.data(), c.length, &resultLength),
        c.status)
        << c.length;
    EXPECT_EQ(resultLength, kFull) << c.length;
    KEY_VALUE_PARTIAL_INFORMATION header;
    std::memcpy(&header, block.data(), kHeader);
    if (c.headerFilled) {
      EXPECT_EQ(header.TitleIndex, 0u);
      EXPECT_EQ(header.Type, REG_BINARY);
      EXPECT_EQ(header.DataLength, 16u);
    } else {
      EXPECT_EQ(block[0], 0xCC) << c.length;
    }
    EXPECT_EQ(block[kHeader], c.dataFilled ? 0xC1 : 0xCC) << c.length;
    EXPECT_EQ(block[kFull - 1], c.dataFilled ? 0x8C : 0xCC) << c.length;
    EXPECT_EQ(block[kFull], 0xCC) << "nothing is written past the data";
  }
  ULONG resultLength = 0;
  EXPECT_EQ(ZwQueryValueKey(key, name.get(), KeyValuePartialInformation, nullptr, 0, &resultLength),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(resultLength, kFull);
  EXPECT_EQ(ZwQueryValueKey(key, name.get(), KeyValuePartialInformation, nullptr, 64, &resultLength),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ZwQueryValueKey(key, name.get(), KeyValuePartialInformation, nullptr, 0, nullptr),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

TEST_F(KernelRegistryTest, ServiceValuesReadIntoABlock) {
  HANDLE key = open(kServicePath);
  alignas(8) std::array<uint8_t, 512> block{};
  auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(block.data());
  ULONG resultLength = 0;
  for (const char* name : {"Smart_Detect_Location", "VENDOR_ID"}) {
    ASSERT_EQ(ZwQueryValueKey(key, OwnedUnicodeString(name).get(), KeyValuePartialInformation, block.data(),
                              block.size(), &resultLength),
              STATUS_SUCCESS);
    EXPECT_EQ(info->Type, REG_DWORD);
    EXPECT_EQ(info->DataLength, 4u);
    EXPECT_EQ(resultLength, offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) + 4);
  }
  ULONG vendor = 0;
  std::memcpy(&vendor, block.data() + offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data), 4);
  EXPECT_EQ(vendor, 20u);
  EXPECT_EQ(ZwQueryValueKey(key, OwnedUnicodeString("Product_ID").get(), KeyValuePartialInformation,
                            block.data(), block.size(), &resultLength),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

TEST_F(KernelRegistryTest, ProviderNameWriteAcrossClassInstances) {
  std::string fixture;
  for (int n = 0; n < 4; ++n)
    fixture +=
        "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-444553540000}\\000" +
        std::to_string(n) + " | DriverDesc | REG_SZ | " + (n == 2 ? "Tethra USB Host" : "Other") + "\n";
  ASSERT_EQ(loadRegistryFixture(*registry(), fixture), RegistryResult::Ok);

  const std::u16string provider = u"Example Provider";
  int opened = 0;
  for (int n = 0;; ++n) {
    char path[256];
    std::snprintf(path, sizeof path, "%s\\%04d", kClassPath, n);
    HANDLE key = nullptr;
    if (ZwOpenKey(&key, KEY_ALL_ACCESS, OwnedUnicodeString(path).get()) != STATUS_SUCCESS) break;
    ++opened;
    alignas(8) std::array<uint8_t, 512> block{};
    ULONG resultLength = 0;
    ASSERT_EQ(ZwQueryValueKey(key, OwnedUnicodeString("DriverDesc").get(), KeyValuePartialInformation,
                              block.data(), block.size(), &resultLength),
              STATUS_SUCCESS);
    const auto* info = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(block.data());
    std::u16string description(info->DataLength / 2, u'\0');
    std::memcpy(description.data(), block.data() + offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data),
                info->DataLength);
    if (description.find(u"Tethra") != std::u16string::npos) {
      EXPECT_EQ(ZwSetValueKey(key, OwnedUnicodeString("ProviderName").get(), 0, REG_SZ, provider.c_str(),
                              static_cast<ULONG>((provider.size() + 1) * 2)),
                STATUS_SUCCESS);
    }
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
  }
  EXPECT_EQ(opened, 4);

  // What the driver wrote in UTF-16 reads back as text in the store's API.
  KeyId instance = 0;
  ASSERT_EQ(registry()->openKey(
                hiveKey(Hive::LocalMachine),
                "SYSTEM\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-444553540000}\\0002",
                instance),
            RegistryResult::Ok);
  RegistryValue value;
  ASSERT_EQ(registry()->getValue(instance, "providername", value), RegistryResult::Ok);
  EXPECT_EQ(value, RegistryValue::string("Example Provider"));
  std::string name;
  ASSERT_EQ(registry()->enumerateValue(instance, 1, name, value), RegistryResult::Ok);
  EXPECT_EQ(name, "ProviderName");
}

TEST_F(KernelRegistryTest, EnumeratesSubKeysByIndex) {
  HANDLE key =
      open("\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces");
  std::vector<std::u16string> names;
  alignas(8) std::array<uint8_t, 256> block{};
  ULONG resultLength = 0;
  for (ULONG i = 0;; ++i) {
    const NTSTATUS status =
        ZwEnumerateKey(key, i, KeyBasicInformation, block.data(), block.size(), &resultLength);
    if (status == STATUS_NO_MORE_ENTRIES) break;
    ASSERT_EQ(status, STATUS_SUCCESS);
    const auto* info = reinterpret_cast<const KEY_BASIC_INFORMATION*>(block.data());
    EXPECT_EQ(resultLength, offsetof(KEY_BASIC_INFORMATION, Name) + info->NameLength);
    names.emplace_back(info->Name, info->NameLength / 2);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"{A}", u"{B}"}));

  // The length rules hold here too: "{A}" needs 16 + 6 bytes.
  EXPECT_EQ(ZwEnumerateKey(key, 0, KeyBasicInformation, block.data(), 15, &resultLength),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(resultLength, 22u);
  EXPECT_EQ(ZwEnumerateKey(key, 0, KeyBasicInformation, block.data(), 21, &resultLength),
            STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(reinterpret_cast<const KEY_BASIC_INFORMATION*>(block.data())->NameLength, 6u);
  EXPECT_EQ(ZwEnumerateKey(key, 0, static_cast<KEY_INFORMATION_CLASS>(1), block.data(), block.size(),
                           &resultLength),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

TEST_F(KernelRegistryTest, EnumeratesValuesWithEveryInformationClass) {
  HANDLE key =
      open("\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{A}");
  alignas(8) std::array<uint8_t, 256> block{};
  ULONG resultLength = 0;

  // Full information: "DhcpIPAddress" then "DhcpSubnetMask", data after the name at an aligned offset.
  ASSERT_EQ(ZwEnumerateValueKey(key, 1, KeyValueFullInformation, block.data(), block.size(), &resultLength),
            STATUS_SUCCESS);
  const auto* full = reinterpret_cast<const KEY_VALUE_FULL_INFORMATION*>(block.data());
  EXPECT_EQ(full->Type, REG_SZ);
  EXPECT_EQ(std::u16string(full->Name, full->NameLength / 2), u"DhcpSubnetMask");
  EXPECT_EQ(full->DataOffset % 8, 0u);
  EXPECT_GE(full->DataOffset, offsetof(KEY_VALUE_FULL_INFORMATION, Name) + full->NameLength);
  EXPECT_EQ(resultLength, full->DataOffset + full->DataLength);
  std::u16string mask(full->DataLength / 2, u'\0');
  std::memcpy(mask.data(), block.data() + full->DataOffset, full->DataLength);
  EXPECT_EQ(mask, std::u16string(u"255.0.0.0\0", 10));

  ASSERT_EQ(ZwEnumerateValueKey(key, 0, KeyValueBasicInformation, block.data(), block.size(), &resultLength),
            STATUS_SUCCESS);
  const auto* basic = reinterpret_cast<const KEY_VALUE_BASIC_INFORMATION*>(block.data());
  EXPECT_EQ(std::u16string(basic->Name, basic->NameLength / 2), u"DhcpIPAddress");
  EXPECT_EQ(resultLength, offsetof(KEY_VALUE_BASIC_INFORMATION, Name) + 26);

  ASSERT_EQ(
      ZwEnumerateValueKey(key, 0, KeyValuePartialInformation, block.data(), block.size(), &resultLength),
      STATUS_SUCCESS);
  EXPECT_EQ(reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(block.data())->DataLength, 18u);

  EXPECT_EQ(
      ZwEnumerateValueKey(key, 2, KeyValuePartialInformation, block.data(), block.size(), &resultLength),
      STATUS_NO_MORE_ENTRIES);
  EXPECT_EQ(ZwEnumerateValueKey(key, 0, KeyValueFullInformation, block.data(), 19, &resultLength),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(ZwEnumerateValueKey(key, 0, KeyValueFullInformation, block.data(), 20, &resultLength),
            STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(ZwEnumerateValueKey(key, 0, static_cast<KEY_VALUE_INFORMATION_CLASS>(9), block.data(),
                                block.size(), &resultLength),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

TEST_F(KernelRegistryTest, CreateKeyMakesOnlyTheLastKey) {
  HANDLE key = nullptr;
  ULONG disposition = 0;
  OwnedUnicodeString fresh(std::string(kServicePath) + "\\Parameters");
  ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, fresh.get(), REG_OPTION_NON_VOLATILE, &disposition),
            STATUS_SUCCESS);
  EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));
  EXPECT_EQ(ZwSetValueKey(key, OwnedUnicodeString("").get(), 0, REG_DWORD, "\x01\x00\x00\x00", 4),
            STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);

  ASSERT_EQ(ZwCreateKey(&key, KEY_READ, fresh.get(), 0, &disposition), STATUS_SUCCESS);
  EXPECT_EQ(disposition, static_cast<ULONG>(REG_OPENED_EXISTING_KEY));
  alignas(8) std::array<uint8_t, 32> block{};
  ULONG resultLength = 0;
  EXPECT_EQ(ZwQueryValueKey(key, OwnedUnicodeString("").get(), KeyValuePartialInformation, block.data(),
                            block.size(), &resultLength),
            STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);

  OwnedUnicodeString orphan(std::string(kServicePath) + "\\Missing\\Child");
  EXPECT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, orphan.get(), 0, nullptr), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, fresh.get(), 0x8, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(KernelRegistryTest, HandlesAndAccessAreChecked) {
  HANDLE readOnly = open(kServicePath, KEY_READ);
  alignas(8) std::array<uint8_t, 64> block{};
  ULONG resultLength = 0;
  OwnedUnicodeString vendor("Vendor_ID");
  EXPECT_EQ(ZwSetValueKey(readOnly, vendor.get(), 0, REG_DWORD, "\0\0\0\0", 4), STATUS_ACCESS_DENIED);
  EXPECT_EQ(ZwQueryValueKey(readOnly, vendor.get(), KeyValuePartialInformation, block.data(), block.size(),
                            &resultLength),
            STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(readOnly), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(readOnly), STATUS_INVALID_HANDLE);
  EXPECT_EQ(ZwQueryValueKey(readOnly, vendor.get(), KeyValuePartialInformation, block.data(), block.size(),
                            &resultLength),
            STATUS_INVALID_HANDLE);
  EXPECT_EQ(ZwClose(nullptr), STATUS_INVALID_HANDLE);

  // A handle of another kind of object is not a key.
  static OBJECT_TYPE otherType{"Other"};
  static int other = 0;
  HANDLE notAKey = kernel::insertObject(&other, &otherType, [](PVOID) {});
  EXPECT_EQ(ZwQueryValueKey(notAKey, vendor.get(), KeyValuePartialInformation, block.data(), block.size(),
                            &resultLength),
            STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_EQ(ZwClose(notAKey), STATUS_SUCCESS);

  HANDLE writeOnly = open(kServicePath, KEY_SET_VALUE);
  EXPECT_EQ(ZwQueryValueKey(writeOnly, vendor.get(), KeyValuePartialInformation, block.data(), block.size(),
                            &resultLength),
            STATUS_ACCESS_DENIED);
  EXPECT_EQ(ZwEnumerateKey(writeOnly, 0, KeyBasicInformation, block.data(), block.size(), &resultLength),
            STATUS_ACCESS_DENIED);
  EXPECT_EQ(ZwSetValueKey(writeOnly, vendor.get(), 0, REG_DWORD, nullptr, 4), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ZwClose(writeOnly), STATUS_SUCCESS);

  HANDLE generic = open(kServicePath, 0x80000000 /* GENERIC_READ */);
  EXPECT_EQ(ZwQueryValueKey(generic, vendor.get(), KeyValuePartialInformation, block.data(), block.size(),
                            &resultLength),
            STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(generic), STATUS_SUCCESS);
}

TEST_F(KernelRegistryTest, StoreFailuresAndDeletedKeysReachTheCaller) {
  HANDLE key = open(kServicePath);
  alignas(8) std::array<uint8_t, 64> block{};
  ULONG resultLength = 0;
  OwnedUnicodeString vendor("Vendor_ID");

  registry()->setFailureHook([](RegistryOperation op) { return op == RegistryOperation::GetValue; });
  EXPECT_EQ(ZwQueryValueKey(key, vendor.get(), KeyValuePartialInformation, block.data(), block.size(),
                            &resultLength),
            STATUS_INSUFFICIENT_RESOURCES);
  registry()->setFailureHook([](RegistryOperation op) { return op == RegistryOperation::OpenKey; });
  HANDLE other = nullptr;
  EXPECT_EQ(ZwOpenKey(&other, KEY_READ, OwnedUnicodeString(kServicePath).get()),
            STATUS_INSUFFICIENT_RESOURCES);
  registry()->setFailureHook(nullptr);

  ASSERT_EQ(
      registry()->deleteTree(hiveKey(Hive::LocalMachine), "SYSTEM\\CurrentControlSet\\Services\\tethra"),
      RegistryResult::Ok);
  EXPECT_EQ(ZwQueryValueKey(key, vendor.get(), KeyValuePartialInformation, block.data(), block.size(),
                            &resultLength),
            STATUS_KEY_DELETED);
  EXPECT_EQ(ZwSetValueKey(key, vendor.get(), 0, REG_DWORD, "\0\0\0\0", 4), STATUS_KEY_DELETED);
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

TEST_F(KernelRegistryTest, CallsAbovePassiveLevelStopTheMachine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        KIRQL old = 0;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        HANDLE key = nullptr;
        ZwOpenKey(&key, KEY_READ, OwnedUnicodeString(kServicePath).get());
      },
      "registry call above PASSIVE_LEVEL");
}

}  // namespace
