#include "platform/sysroot/sysroot.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tethra::sysroot {
namespace {

namespace fs = std::filesystem;

const fs::path kProgram = fs::path("Program Files") / "Tethra";
const fs::path kAppData = fs::path("AppData") / "Roaming";
const fs::path kWindows = "Windows";
const fs::path kRun = "run";

struct ProcessState {
  std::mutex mutex;
  fs::path preparedRoot;  // the root whose folders exist
  fs::path storeRoot;     // the root `store` belongs to
  pid_t storePid = 0;
  std::shared_ptr<RegistryStore> store;
};

ProcessState& state() {
  static ProcessState* s = new ProcessState;  // outlives every static user
  return *s;
}

fs::path homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  throw std::runtime_error("sysroot: no home folder to put the machine state in");
}

fs::path locateRoot() {
  if (const char* explicitRoot = std::getenv("TETHRA_SYSROOT"); explicitRoot && *explicitRoot)
    return fs::absolute(explicitRoot).lexically_normal();
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/')
    return fs::path(state) / "tethra";
  return homeFolder() / ".local" / "state" / "tethra";
}

void createFolders(const fs::path& base) {
  for (const fs::path& folder : {base / kProgram / "res", base / kAppData, base / kWindows / "INF",
                                 base / kWindows / "System32" / "drivers", base / kRun / "devices"})
    fs::create_directories(folder);
}

}  // namespace

fs::path root() {
  const fs::path base = locateRoot();
  ProcessState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.preparedRoot != base) {
    createFolders(base);
    s.preparedRoot = base;
  }
  return base;
}

fs::path registryFile() {
  return root() / "registry.db";
}
fs::path programFolder() {
  return root() / kProgram;
}
fs::path resourceFolder() {
  return root() / kProgram / "res";
}
fs::path appDataFolder() {
  return root() / kAppData;
}
fs::path windowsFolder() {
  return root() / kWindows;
}
fs::path infFolder() {
  return root() / kWindows / "INF";
}
fs::path driversFolder() {
  return root() / kWindows / "System32" / "drivers";
}
fs::path runFolder() {
  return root() / kRun;
}
fs::path devicesRunFolder() {
  return root() / kRun / "devices";
}

fs::path deviceInterfaceSocket(std::string_view guid, unsigned instance) {
  static constexpr std::string_view kShape = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
  if (guid.size() != kShape.size()) return {};
  std::string upper(guid);
  for (size_t i = 0; i < kShape.size(); ++i) {
    char& c = upper[i];
    if (kShape[i] != 'X') {
      if (c != kShape[i]) return {};
    } else if (c >= 'a' && c <= 'f') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return {};
    }
  }
  return devicesRunFolder() / upper / std::to_string(instance);
}

bool usableRoot(const char* program, std::FILE* to) {
  try {
    root();
    return true;
  } catch (const std::exception& e) {
    std::fprintf(to, "%s: no usable machine state folder (%s); set TETHRA_SYSROOT to a folder it can write\n",
                 program, e.what());
    std::fflush(to);
    return false;
  }
}

std::shared_ptr<RegistryStore> registry() {
  fs::path file;
  try {
    file = registryFile();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "registry: %s\n", e.what());
    return nullptr;
  }
  ProcessState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.store && s.storePid != getpid()) {
    // A connection must not cross fork: the child leaves the inherited one alone for good.
    new std::shared_ptr<RegistryStore>(std::move(s.store));
    s.store.reset();
  }
  if (s.store && s.storeRoot == file) return s.store;
  std::string error;
  auto store = RegistryStore::open(file, &error);
  if (!store) {
    std::fprintf(stderr, "registry: cannot open %s: %s\n", file.c_str(), error.c_str());
    return nullptr;
  }
  s.store = store;
  s.storeRoot = file;
  s.storePid = getpid();
  return store;
}

void closeRegistry() {
  ProcessState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.store && s.storePid != getpid()) new std::shared_ptr<RegistryStore>(std::move(s.store));
  s.store.reset();
  s.storeRoot.clear();
  s.preparedRoot.clear();
}

}  // namespace tethra::sysroot
