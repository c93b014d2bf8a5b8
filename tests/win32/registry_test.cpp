#include "platform/win32/registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/sysroot/registry_fixture.h"
#include "platform/sysroot/scoped_sysroot.h"
#include "platform/sysroot/sysroot.h"
#include "platform/sysroot/utf16.h"

namespace {

using tethra::sysroot::RegistryOperation;
using tethra::sysroot::RegistryResult;

class Registry : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tethra::sysroot::loadRegistryFixture(*tethra::sysroot::registry(), R"(
HKLM\SOFTWARE\Tethra | Product Version | REG_SZ | 1.2.3
HKLM\SOFTWARE\Tethra | Count | REG_DWORD | 7
HKLM\SOFTWARE\Tethra\beta
HKLM\SOFTWARE\Tethra\Alpha
HKLM\SOFTWARE\Tethra\Gamma
HKCU\Software\Tethra\RUZ Uvuvar Udezav | Language | REG_SZ | German
)"),
              RegistryResult::Ok);
  }

  tethra::sysroot::ScopedSysroot sysroot_;
};

TEST_F(Registry, OpeningNeverCreatesAKey) {
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Missing", 0, KEY_ALL_ACCESS, &key),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Missing", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  tethra::sysroot::KeyId id = 0;
  EXPECT_EQ(tethra::sysroot::registry()->openKey(
                tethra::sysroot::hiveKey(tethra::sysroot::Hive::LocalMachine), "SOFTWARE\\Missing", id),
            RegistryResult::NotFound);
}

TEST_F(Registry, QueryFollowsTheSizeProtocol) {
  HKEY key = nullptr;
  ASSERT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\tethra", 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key),
      ERROR_SUCCESS);
  DWORD type = 0;
  DWORD size = 0;
  ASSERT_EQ(RegQueryValueExW(key, u"Product Version", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 12u);  // five characters and the terminator
  BYTE small[6] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  size = sizeof small;
  EXPECT_EQ(RegQueryValueExW(key, u"Product Version", nullptr, &type, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(small[0], 0xAA) << "a short buffer received data";
  WCHAR text[16] = {};
  size = sizeof text;
  ASSERT_EQ(RegQueryValueExW(key, u"Product Version", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(text), u"1.2.3");
  DWORD count = 0;
  size = sizeof count;
  ASSERT_EQ(RegQueryValueExW(key, u"COUNT", nullptr, &type, reinterpret_cast<BYTE*>(&count), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(RegQueryValueExW(key, u"Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegSetValueExW(key, u"Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&count), 4),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
}

TEST_F(Registry, EnumerationGoesByNameWithoutCaseAndChecksTheNameBuffer) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tethra", 0, KEY_READ, &key), ERROR_SUCCESS);
  std::vector<std::u16string> names;
  for (DWORD index = 0;; ++index) {
    WCHAR name[256];
    DWORD length = 256;
    const LONG result = RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (result == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(result, ERROR_SUCCESS);
    names.emplace_back(name, length);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Alpha", u"beta", u"Gamma"}));
  WCHAR name[5];
  DWORD length = 5;  // "Alpha" needs six with its terminator
  EXPECT_EQ(RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  RegCloseKey(key);
}

TEST_F(Registry, SetStoresTheBytesAsGivenAndFailuresReachTheCaller) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Tethra\\RUZ Uvuvar Udezav", 0, KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  const char16_t title[] = u"Hub Desk";
  ASSERT_EQ(
      RegSetValueExW(key, u"HubDeskTitle", 0, REG_SZ, reinterpret_cast<const BYTE*>(title), sizeof title),
      ERROR_SUCCESS);
  tethra::sysroot::RegistryValue value;
  tethra::sysroot::KeyId id = 0;
  auto store = tethra::sysroot::registry();
  ASSERT_EQ(store->openKey(tethra::sysroot::hiveKey(tethra::sysroot::Hive::CurrentUser),
                           "Software\\Tethra\\RUZ Uvuvar Udezav", id),
            RegistryResult::Ok);
  ASSERT_EQ(store->getValue(id, "HubDeskTitle", value), RegistryResult::Ok);
  EXPECT_EQ(value, tethra::sysroot::RegistryValue::string("Hub Desk"));

  store->setFailureHook([](RegistryOperation) { return true; });
  EXPECT_EQ(
      RegSetValueExW(key, u"HubDeskTitle", 0, REG_SZ, reinterpret_cast<const BYTE*>(title), sizeof title),
      ERROR_REGISTRY_IO_FAILED);
  HKEY other = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &other), ERROR_REGISTRY_IO_FAILED);
  store->setFailureHook(nullptr);
  RegCloseKey(key);
}

TEST_F(Registry, TwoProcessesSettingValuesLoseNone) {
  auto writeMany = [](const char* side) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tethra", 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS)
      return 100;
    int failures = 0;
    for (DWORD i = 0; i < 50; ++i) {
      const std::u16string name = tethra::sysroot::utf8ToUtf16(side + std::to_string(i));
      if (RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), 4) !=
          ERROR_SUCCESS)
        ++failures;
    }
    RegCloseKey(key);
    return failures;
  };
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(writeMany("child"));  // the sysroot opens a store of its own in a child
  EXPECT_EQ(writeMany("parent"), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tethra", 0, KEY_READ, &key), ERROR_SUCCESS);
  for (const char16_t* name : {u"parent0", u"parent49", u"child0", u"child49"}) {
    DWORD value = 0;
    DWORD size = sizeof value;
    EXPECT_EQ(RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS)
        << tethra::sysroot::utf16ToUtf8(name);
  }
  RegCloseKey(key);
}

}  // namespace
