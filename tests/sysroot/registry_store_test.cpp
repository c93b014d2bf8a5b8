#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/sysroot/registry_store.h"
#include "platform/sysroot/scoped_sysroot.h"
#include "platform/sysroot/sysroot.h"

using namespace tethra::sysroot;

namespace {

constexpr KeyId kMachine = hiveKey(Hive::LocalMachine);
constexpr KeyId kUser = hiveKey(Hive::CurrentUser);

class RegistryStoreTest : public ::testing::Test {
 protected:
  KeyId create(std::string_view path, KeyId parent = kMachine) {
    KeyId key = 0;
    EXPECT_EQ(store->createKey(parent, path, key), RegistryResult::Ok) << path;
    return key;
  }
  std::vector<std::string> subKeys(KeyId key) {
    std::vector<std::string> names;
    std::string name;
    for (uint32_t i = 0; store->enumerateKey(key, i, name) == RegistryResult::Ok; ++i) names.push_back(name);
    return names;
  }
  std::vector<std::string> valueNames(KeyId key) {
    std::vector<std::string> names;
    std::string name;
    RegistryValue value;
    for (uint32_t i = 0; store->enumerateValue(key, i, name, value) == RegistryResult::Ok; ++i)
      names.push_back(name);
    return names;
  }

  ScopedSysroot sysroot;
  std::shared_ptr<RegistryStore> store = registry();
};

TEST_F(RegistryStoreTest, EveryTypeRoundTripsByteForByte) {
  const uint8_t guid[16] = {0xC1, 0x8C, 0xFD, 0x1D, 0x1B, 0x44, 0x43, 0x68,
                            0x87, 0xA6, 0x48, 0x61, 0x36, 0x3D, 0xD9, 0x8C};
  RegistryValue qword;
  qword.type = 11;  // a type the store does not interpret
  qword.data = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::pair<const char*, RegistryValue> values[] = {
      {"Text", RegistryValue::string("Tethra \xE2\x82\xAC")},
      {"Empty", RegistryValue::string("")},
      {"ImagePath", RegistryValue::expandString("system32\\drivers\\tethra.sys")},
      {"IPAddress", RegistryValue::multiString({"192.168.1.20", "10.0.0.1", "127.0.0.1"})},
      {"NoStrings", RegistryValue::multiString({})},
      {"Vendor_ID", RegistryValue::dword(0xFFFFFFFF)},
      {"MBUSGUID", RegistryValue::binary(guid)},
      {"Nothing", RegistryValue::binary({})},
      {"Raw", qword},
  };
  const KeyId key = create("SYSTEM\\CurrentControlSet\\Services\\tethra");
  for (const auto& [name, value] : values)
    ASSERT_EQ(store->setValue(key, name, value), RegistryResult::Ok) << name;
  for (const auto& [name, value] : values) {
    RegistryValue read;
    ASSERT_EQ(store->getValue(key, name, read), RegistryResult::Ok) << name;
    EXPECT_EQ(read, value) << name;
  }

  RegistryValue read;
  ASSERT_EQ(store->getValue(key, "Text", read), RegistryResult::Ok);
  EXPECT_EQ(read.data.size(), 9u * 2);  // UTF-16 with the terminator
  EXPECT_EQ(read.asString(), "Tethra \xE2\x82\xAC");
  ASSERT_EQ(store->getValue(key, "IPAddress", read), RegistryResult::Ok);
  EXPECT_EQ(read.asMultiString(), (std::vector<std::string>{"192.168.1.20", "10.0.0.1", "127.0.0.1"}));
  ASSERT_EQ(store->getValue(key, "NoStrings", read), RegistryResult::Ok);
  EXPECT_EQ(read.asMultiString(), std::vector<std::string>{});
  ASSERT_EQ(store->getValue(key, "Vendor_ID", read), RegistryResult::Ok);
  EXPECT_EQ(read.asDword(), 0xFFFFFFFFu);
}

TEST(RegistryValueTest, ReadersAreStrictAboutTypeAndBounds) {
  EXPECT_EQ(RegistryValue::string("1").asDword(), std::nullopt);
  EXPECT_EQ(RegistryValue::dword(1).asString(), std::nullopt);
  EXPECT_EQ(RegistryValue::string("a").asMultiString(), std::nullopt);
  RegistryValue shortDword{REG_DWORD, {1, 2}};
  EXPECT_EQ(shortDword.asDword(), std::nullopt);

  // Written without a terminator, with a stray odd byte, or with text after a NUL.
  EXPECT_EQ((RegistryValue{REG_SZ, {'a', 0, 'b', 0}}).asString(), "ab");
  EXPECT_EQ((RegistryValue{REG_SZ, {'a', 0, 'b'}}).asString(), "a");
  EXPECT_EQ((RegistryValue{REG_SZ, {'a', 0, 0, 0, 'b', 0}}).asString(), "a");
  EXPECT_EQ((RegistryValue{REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0}}).asMultiString(),
            (std::vector<std::string>{"a", "b"}));  // the closing NUL left out
  EXPECT_EQ((RegistryValue{REG_MULTI_SZ, {'a', 0, 0, 0, 0, 0, 'b', 0, 0, 0}}).asMultiString(),
            std::vector<std::string>{"a"});  // the list ends at the first empty string
  EXPECT_EQ((RegistryValue{REG_MULTI_SZ, {'a', 0}}).asMultiString(), std::vector<std::string>{"a"});
}

TEST_F(RegistryStoreTest, NamesMatchWithoutCaseAndKeepTheirOwnSpelling) {
  const KeyId key = create("SOFTWARE\\Pellarin\\RUZ Uvuvar Udezav");
  KeyId same = 0;
  ASSERT_EQ(store->openKey(kMachine, "software\\PELLARIN\\ruz uvuvar udezav", same), RegistryResult::Ok);
  EXPECT_EQ(same, key);
  bool created = true;
  ASSERT_EQ(store->createKey(kMachine, "Software\\pellarin\\RUZ UVUVAR UDEZAV", same, &created),
            RegistryResult::Ok);
  EXPECT_FALSE(created);
  EXPECT_EQ(same, key);
  KeyId software = 0;
  ASSERT_EQ(store->openKey(kMachine, "SOFTWARE", software), RegistryResult::Ok);
  EXPECT_EQ(subKeys(software), std::vector<std::string>{"Pellarin"});

  // Beyond ASCII too, by the Unicode upper-case mapping.
  const KeyId umlaut = create("\xC3\x84rger", key);  // "Ärger"
  ASSERT_EQ(store->openKey(key, "\xC3\xA4RGER", same), RegistryResult::Ok);
  EXPECT_EQ(same, umlaut);

  ASSERT_EQ(store->setValue(key, "Product Version", RegistryValue::string("1.0")), RegistryResult::Ok);
  ASSERT_EQ(store->setValue(key, "PRODUCT VERSION", RegistryValue::string("2.0")), RegistryResult::Ok);
  RegistryValue value;
  ASSERT_EQ(store->getValue(key, "product version", value), RegistryResult::Ok);
  EXPECT_EQ(value.asString(), "2.0");
  EXPECT_EQ(valueNames(key), std::vector<std::string>{"Product Version"});  // first spelling kept
}

TEST_F(RegistryStoreTest, EnumerationIsSortedWithoutCaseAndEndsCleanly) {
  const KeyId key = create("Order");
  // Upper-case comparison puts '_' after the letters ("_X" > "C").
  for (const char* name : {"b", "_x", "C", "a1", "A"}) create(name, key);
  EXPECT_EQ(subKeys(key), (std::vector<std::string>{"A", "a1", "b", "C", "_x"}));
  std::string name = "unchanged";
  EXPECT_EQ(store->enumerateKey(key, 5, name), RegistryResult::NoMoreEntries);
  EXPECT_EQ(store->enumerateKey(key, 0xFFFFFFFF, name), RegistryResult::NoMoreEntries);
  EXPECT_EQ(name, "unchanged");

  for (const char* value : {"Zeta", "alpha", "", "Beta", "_under"})
    ASSERT_EQ(store->setValue(key, value, RegistryValue::dword(1)), RegistryResult::Ok);
  EXPECT_EQ(valueNames(key), (std::vector<std::string>{"", "alpha", "Beta", "Zeta", "_under"}));
  RegistryValue value;
  EXPECT_EQ(store->enumerateValue(key, 5, name, value), RegistryResult::NoMoreEntries);
  EXPECT_EQ(subKeys(create("Empty")), std::vector<std::string>{});
}

TEST_F(RegistryStoreTest, PathsAndNamesAreChecked) {
  const KeyId key = create("A\\B\\C");
  KeyId found = 0;
  EXPECT_EQ(store->openKey(kMachine, "A\\B\\C\\", found), RegistryResult::Ok);  // trailing backslash
  EXPECT_EQ(found, key);
  EXPECT_EQ(store->openKey(key, "", found), RegistryResult::Ok);
  EXPECT_EQ(found, key);
  EXPECT_EQ(store->openKey(kMachine, "A\\B\\D", found), RegistryResult::NotFound);
  EXPECT_EQ(store->openKey(kMachine, "A\\Missing\\C", found), RegistryResult::NotFound);

  const std::string longest(kMaxKeyNameLength, 'k');
  EXPECT_EQ(store->createKey(kMachine, longest, found), RegistryResult::Ok);
  for (const std::string& bad :
       {std::string("\\A"), std::string("A\\\\B"), std::string("A\\\\"), std::string("\\"), longest + "k",
        std::string("A\0B", 3), std::string("\xFF")})
    EXPECT_EQ(store->createKey(kMachine, bad, found), RegistryResult::InvalidName) << bad;

  // Value names may hold backslashes; the default value has the empty name.
  EXPECT_EQ(store->setValue(key, "system32\\drivers", RegistryValue::dword(1)), RegistryResult::Ok);
  EXPECT_EQ(store->setValue(key, "", RegistryValue::string("default")), RegistryResult::Ok);
  EXPECT_EQ(store->setValue(key, std::string(kMaxValueNameLength + 1, 'v'), RegistryValue::dword(1)),
            RegistryResult::InvalidName);
  RegistryValue value;
  EXPECT_EQ(store->getValue(key, "missing", value), RegistryResult::NotFound);
  EXPECT_EQ(store->deleteValue(key, "missing"), RegistryResult::NotFound);
  EXPECT_EQ(store->deleteValue(key, "SYSTEM32\\DRIVERS"), RegistryResult::Ok);
  EXPECT_EQ(valueNames(key), std::vector<std::string>{""});
}

TEST_F(RegistryStoreTest, HivesAreSeparate) {
  const KeyId machine = create("Software\\Same");
  const KeyId user = create("Software\\Same", kUser);
  EXPECT_NE(machine, user);
  ASSERT_EQ(store->setValue(user, "Language", RegistryValue::string("German")), RegistryResult::Ok);
  RegistryValue value;
  EXPECT_EQ(store->getValue(machine, "Language", value), RegistryResult::NotFound);

  Hive hive = Hive::LocalMachine;
  std::string path;
  ASSERT_TRUE(parseRootedPath("hkey_current_user\\Software\\Same", hive, path));
  EXPECT_EQ(hive, Hive::CurrentUser);
  EXPECT_EQ(path, "Software\\Same");
  ASSERT_TRUE(parseRootedPath("HKLM", hive, path));
  EXPECT_EQ(hive, Hive::LocalMachine);
  EXPECT_EQ(path, "");
  EXPECT_FALSE(parseRootedPath("HKCR\\x", hive, path));
  EXPECT_FALSE(parseRootedPath("HKLMX\\x", hive, path));
}

TEST_F(RegistryStoreTest, DeletingKeys) {
  const KeyId service = create("SYSTEM\\Services\\tethra");
  const KeyId params = create("Parameters", service);
  ASSERT_EQ(store->setValue(params, "Start", RegistryValue::dword(3)), RegistryResult::Ok);

  EXPECT_EQ(store->deleteKey(kMachine, "SYSTEM\\Services\\tethra"), RegistryResult::HasSubkeys);
  EXPECT_EQ(store->deleteKey(kMachine, "SYSTEM\\Services\\missing"), RegistryResult::NotFound);
  EXPECT_EQ(store->deleteTree(kMachine, "SYSTEM\\SERVICES\\TETHRA"), RegistryResult::Ok);
  EXPECT_EQ(subKeys(create("SYSTEM\\Services")), std::vector<std::string>{});

  // Ids of deleted keys stay dead, even once the path exists again.
  RegistryValue value;
  std::string name;
  KeyId found = 0;
  EXPECT_EQ(store->getValue(params, "Start", value), RegistryResult::KeyDeleted);
  EXPECT_EQ(store->setValue(params, "Start", RegistryValue::dword(3)), RegistryResult::KeyDeleted);
  EXPECT_EQ(store->enumerateKey(service, 0, name), RegistryResult::KeyDeleted);
  EXPECT_EQ(store->enumerateValue(service, 0, name, value), RegistryResult::KeyDeleted);
  EXPECT_EQ(store->openKey(service, "", found), RegistryResult::KeyDeleted);
  EXPECT_EQ(store->createKey(service, "Again", found), RegistryResult::KeyDeleted);
  EXPECT_EQ(store->deleteValue(service, "Start"), RegistryResult::KeyDeleted);
  const KeyId again = create("SYSTEM\\Services\\tethra\\Parameters");
  EXPECT_NE(again, params);
  EXPECT_EQ(store->getValue(again, "Start", value), RegistryResult::NotFound);

  EXPECT_EQ(store->deleteKey(again, ""), RegistryResult::Ok);  // a key without sub-keys, by id
  EXPECT_EQ(store->deleteTree(kMachine, ""), RegistryResult::InvalidArgument);
  EXPECT_EQ(store->deleteKey(kUser, ""), RegistryResult::InvalidArgument);
}

TEST_F(RegistryStoreTest, BatchWritesAllOrNothing) {
  std::vector<RegistryEntry> entries = {
      {Hive::LocalMachine, "Batch\\One", std::string("A"), RegistryValue::dword(1)},
      {Hive::CurrentUser, "Batch\\Two", std::nullopt, {}},
      {Hive::LocalMachine, "Batch\\Bad\\\\Path", std::string("B"), RegistryValue::dword(2)},
  };
  EXPECT_EQ(store->setValues(entries), RegistryResult::InvalidName);
  KeyId key = 0;
  EXPECT_EQ(store->openKey(kMachine, "Batch", key), RegistryResult::NotFound);
  EXPECT_EQ(store->openKey(kUser, "Batch", key), RegistryResult::NotFound);

  entries.pop_back();
  ASSERT_EQ(store->setValues(entries), RegistryResult::Ok);
  EXPECT_EQ(store->openKey(kUser, "Batch\\Two", key), RegistryResult::Ok);
  ASSERT_EQ(store->openKey(kMachine, "Batch\\One", key), RegistryResult::Ok);
  RegistryValue value;
  ASSERT_EQ(store->getValue(key, "a", value), RegistryResult::Ok);
  EXPECT_EQ(value.asDword(), 1u);
}

TEST_F(RegistryStoreTest, InjectedFailuresChangeNothing) {
  const KeyId key = create("Inject");
  ASSERT_EQ(store->setValue(key, "Kept", RegistryValue::dword(1)), RegistryResult::Ok);
  std::vector<RegistryOperation> asked;
  store->setFailureHook([&](RegistryOperation op) {
    asked.push_back(op);
    return op != RegistryOperation::GetValue;
  });
  KeyId found = 0;
  std::string name;
  RegistryValue value;
  EXPECT_EQ(store->openKey(kMachine, "Inject", found), RegistryResult::StoreFailure);
  EXPECT_EQ(store->createKey(kMachine, "Inject\\New", found), RegistryResult::StoreFailure);
  EXPECT_EQ(store->setValue(key, "Kept", RegistryValue::dword(2)), RegistryResult::StoreFailure);
  EXPECT_EQ(store->deleteValue(key, "Kept"), RegistryResult::StoreFailure);
  EXPECT_EQ(store->deleteTree(kMachine, "Inject"), RegistryResult::StoreFailure);
  EXPECT_EQ(store->enumerateKey(key, 0, name), RegistryResult::StoreFailure);
  EXPECT_EQ(store->enumerateValue(key, 0, name, value), RegistryResult::StoreFailure);
  EXPECT_EQ(store->setValues(std::vector<RegistryEntry>{}), RegistryResult::StoreFailure);
  EXPECT_EQ(store->lastError(), "injected failure");
  ASSERT_EQ(store->getValue(key, "Kept", value), RegistryResult::Ok);
  EXPECT_EQ(value.asDword(), 1u);
  EXPECT_EQ(asked.size(), 9u);

  store->setFailureHook(nullptr);
  EXPECT_EQ(store->openKey(kMachine, "Inject\\New", found), RegistryResult::NotFound);
  EXPECT_EQ(valueNames(key), std::vector<std::string>{"Kept"});
}

TEST_F(RegistryStoreTest, SeparateConnectionsSeeEachOtherAndTheDataLasts) {
  const KeyId key = create("Shared");
  auto other = RegistryStore::open(registryFile());
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(other->setValue(key, "FromOther", RegistryValue::string("x")), RegistryResult::Ok);
  RegistryValue value;
  EXPECT_EQ(store->getValue(key, "fromother", value), RegistryResult::Ok);
  other.reset();
  store.reset();
  closeRegistry();

  auto reopened = registry();
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->getValue(key, "FromOther", value), RegistryResult::Ok);
  EXPECT_EQ(value.asString(), "x");
}

TEST(RegistryStoreOpen, ReportsWhyItCannotOpen) {
  ScopedSysroot sysroot;
  std::string error;
  EXPECT_EQ(RegistryStore::open(sysroot.path() / "no" / "such" / "folder" / "registry.db", &error), nullptr);
  EXPECT_FALSE(error.empty());
}

TEST_F(RegistryStoreTest, ThreadsShareOneStore) {
  constexpr int kThreads = 4;
  constexpr int kWrites = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        KeyId key = 0;
        if (store->createKey(kMachine, "Threads\\T" + std::to_string(t), key) != RegistryResult::Ok ||
            store->setValue(key, "V" + std::to_string(i), RegistryValue::dword(static_cast<uint32_t>(i))) !=
                RegistryResult::Ok)
          ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  KeyId key = 0;
  ASSERT_EQ(store->openKey(kMachine, "Threads", key), RegistryResult::Ok);
  ASSERT_EQ(subKeys(key).size(), static_cast<size_t>(kThreads));
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(valueNames(create("Threads\\T" + std::to_string(t))).size(), static_cast<size_t>(kWrites));
}

}  // namespace
