#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/sysroot/registry_store.h"
#include "platform/sysroot/scoped_sysroot.h"
#include "platform/sysroot/sysroot.h"

using namespace tethra::sysroot;

namespace {

constexpr KeyId kMachine = hiveKey(Hive::LocalMachine);
constexpr int kWrites = 100;

// Writes kWrites values under its own key and, interleaved, sub-keys of one key both sides share.
// Returns the number of calls that failed.
int writeMany(RegistryStore& store, const std::string& side) {
  int failures = 0;
  for (int i = 0; i < kWrites; ++i) {
    KeyId own = 0;
    KeyId shared = 0;
    if (store.createKey(kMachine, "Race\\" + side, own) != RegistryResult::Ok) ++failures;
    if (store.setValue(own, "V" + std::to_string(i), RegistryValue::dword(static_cast<uint32_t>(i))) !=
        RegistryResult::Ok)
      ++failures;
    if (store.createKey(kMachine, "Race\\Common\\K" + std::to_string(i % 20), shared) != RegistryResult::Ok ||
        store.setValue(shared, side, RegistryValue::string(side)) != RegistryResult::Ok)
      ++failures;
  }
  return failures;
}

size_t countValues(RegistryStore& store, KeyId key) {
  std::string name;
  RegistryValue value;
  size_t n = 0;
  while (store.enumerateValue(key, static_cast<uint32_t>(n), name, value) == RegistryResult::Ok) ++n;
  return n;
}

TEST(RegistryMultiProcess, TwoProcessesWriteAtOnceWithoutLoss) {
  ScopedSysroot sysroot;
  auto store = registry();  // creates the database before the child opens it
  ASSERT_NE(store, nullptr);
  int startPipe[2];
  ASSERT_EQ(pipe(startPipe), 0);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens its own connection; it never touches the parent's.
    close(startPipe[1]);
    char go = 0;
    if (read(startPipe[0], &go, 1) != 1) _exit(100);
    auto own = RegistryStore::open(registryFile());
    if (!own) _exit(101);
    const int failures = writeMany(*own, "Child");
    own.reset();
    _exit(failures > 99 ? 99 : failures);
  }
  close(startPipe[0]);
  ASSERT_EQ(write(startPipe[1], "g", 1), 1);
  close(startPipe[1]);
  const int parentFailures = writeMany(*store, "Parent");
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed calls in the child";
  EXPECT_EQ(parentFailures, 0) << store->lastError();

  for (const char* side : {"Parent", "Child"}) {
    KeyId key = 0;
    ASSERT_EQ(store->openKey(kMachine, std::string("Race\\") + side, key), RegistryResult::Ok);
    EXPECT_EQ(countValues(*store, key), static_cast<size_t>(kWrites)) << side;
    RegistryValue value;
    ASSERT_EQ(store->getValue(key, "V" + std::to_string(kWrites - 1), value), RegistryResult::Ok);
    EXPECT_EQ(value.asDword(), static_cast<uint32_t>(kWrites - 1));
  }
  for (int k = 0; k < 20; ++k) {
    KeyId key = 0;
    ASSERT_EQ(store->openKey(kMachine, "Race\\Common\\K" + std::to_string(k), key), RegistryResult::Ok);
    EXPECT_EQ(countValues(*store, key), 2u);
  }
}

TEST(RegistryMultiProcess, ProcessesCreatingTheDatabaseAtOnceAllSucceed) {
  ScopedSysroot sysroot;
  const auto file = sysroot.path() / "fresh.db";
  constexpr int kChildren = 4;
  int startPipe[2];
  ASSERT_EQ(pipe(startPipe), 0);
  pid_t children[kChildren];
  for (int c = 0; c < kChildren; ++c) {
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      close(startPipe[1]);
      char go = 0;
      if (read(startPipe[0], &go, 1) != 0) _exit(100);  // released when the parent closes its end
      auto store = RegistryStore::open(file);
      if (!store) _exit(101);
      KeyId key = 0;
      if (store->createKey(kMachine, "Fresh", key) != RegistryResult::Ok) _exit(102);
      if (store->setValue(key, "C" + std::to_string(c), RegistryValue::dword(1)) != RegistryResult::Ok)
        _exit(103);
      store.reset();
      _exit(0);
    }
  }
  close(startPipe[0]);
  close(startPipe[1]);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  auto store = RegistryStore::open(file);
  ASSERT_NE(store, nullptr);
  KeyId key = 0;
  ASSERT_EQ(store->openKey(kMachine, "Fresh", key), RegistryResult::Ok);
  EXPECT_EQ(countValues(*store, key), static_cast<size_t>(kChildren));
}

}  // namespace
