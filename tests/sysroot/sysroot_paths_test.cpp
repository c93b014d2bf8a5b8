#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "platform/sysroot/scoped_sysroot.h"
#include "platform/sysroot/sysroot.h"

namespace fs = std::filesystem;
using namespace tethra::sysroot;

namespace {

// Sets or clears one environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) previous_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (previous_)
      setenv(name_.c_str(), previous_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

TEST(Sysroot, ScopedSysrootCreatesEveryFolderAndRemovesThemAgain) {
  fs::path where;
  {
    ScopedSysroot sysroot;
    where = sysroot.path();
    EXPECT_EQ(root(), where);
    for (const fs::path& folder :
         {resourceFolder(), appDataFolder(), infFolder(), driversFolder(), devicesRunFolder()}) {
      EXPECT_TRUE(fs::is_directory(folder)) << folder;
      EXPECT_EQ(folder.string().rfind(where.string(), 0), 0u) << folder;
    }
    EXPECT_EQ(resourceFolder().parent_path(), programFolder());
    EXPECT_EQ(devicesRunFolder().parent_path(), runFolder());
    EXPECT_EQ(infFolder().parent_path(), windowsFolder());
    ASSERT_NE(registry(), nullptr);
    EXPECT_TRUE(fs::exists(registryFile()));
  }
  EXPECT_FALSE(fs::exists(where));
}

TEST(Sysroot, TwoScopedSysrootsInTurnNeverShareTheRegistry) {
  {
    ScopedSysroot first;
    KeyId key = 0;
    ASSERT_EQ(registry()->createKey(hiveKey(Hive::LocalMachine), "Left\\Behind", key), RegistryResult::Ok);
  }
  ScopedSysroot second;
  KeyId key = 0;
  EXPECT_EQ(registry()->openKey(hiveKey(Hive::LocalMachine), "Left\\Behind", key), RegistryResult::NotFound);
}

TEST(Sysroot, RootFollowsTheEnvironment) {
  ScopedSysroot scratch;  // keeps every folder made here inside a temporary tree
  const std::string home = (scratch.path() / "home").string();
  const std::string state = (scratch.path() / "state").string();
  const std::string chosen = (scratch.path() / "chosen").string();
  struct Case {
    const char* sysroot;
    const char* xdgState;
    std::string expected;
  };
  const Case cases[] = {
      {chosen.c_str(), state.c_str(), chosen},
      {nullptr, state.c_str(), state + "/tethra"},
      {"", state.c_str(), state + "/tethra"},
      {nullptr, "relative/state", home + "/.local/state/tethra"},  // relative XDG paths are ignored
      {nullptr, nullptr, home + "/.local/state/tethra"},
  };
  ScopedEnv homeEnv("HOME", home.c_str());
  for (const Case& c : cases) {
    ScopedEnv sysrootEnv("TETHRA_SYSROOT", c.sysroot);
    ScopedEnv stateEnv("XDG_STATE_HOME", c.xdgState);
    EXPECT_EQ(root(), fs::path(c.expected));
    EXPECT_TRUE(fs::is_directory(devicesRunFolder())) << c.expected;
  }
  closeRegistry();
}

TEST(Sysroot, DeviceInterfaceSocketAcceptsOnlyAGuid) {
  ScopedSysroot sysroot;
  EXPECT_EQ(deviceInterfaceSocket("{c18cfd1d-1b44-4368-87a6-4861363dd98c}", 0),
            devicesRunFolder() / "{C18CFD1D-1B44-4368-87A6-4861363DD98C}" / "0");
  for (const char* bad :
       {"", "{C18CFD1D-1B44-4368-87A6-4861363DD98C", "C18CFD1D-1B44-4368-87A6-4861363DD98C",
        "{C18CFD1D-1B44-4368-87A6-4861363DD98G}", "{C18CFD1D+1B44-4368-87A6-4861363DD98C}",
        "{../../../../../../../../../../../../..}", "{C18CFD1D-1B44-4368-87A6-4861363DD98C}/"})
    EXPECT_TRUE(deviceInterfaceSocket(bad, 0).empty()) << bad;
}

}  // namespace
