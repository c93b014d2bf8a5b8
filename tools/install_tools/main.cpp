// tethra_install_tools: puts the installation tools and the driver package into the current sysroot's
// program folder, as the product's setup would leave them (the programs as links to the built ones): TeDrvInst64.exe, TeDrvInst.exe, Install.exe,
// uninstall.exe, "Tethra.inf", "TethraWin10.inf" and "TethraUDSMBus.sys". Existing copies are replaced.
//
//   tethra_install_tools [--install] [--service NAME]
//
// --install then runs Install.exe, which installs the driver as on Windows (its printed steps appear on
// stdout), and checks that the driver host will find the installation: exit 1 when it is not there.
// This is how every test and the demo install the driver before they start the driver host.
// --service NAME (letters, digits, underscores; with "MBus" in it) installs the package's driver under
// that service name instead of TethraUDSMBus, for tests of a driver with another brand's name.
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/sysroot/sysroot.h"

namespace fs = std::filesystem;

namespace {

constexpr char kPackageService[] = "TethraUDSMBus";

int usage() {
  std::fprintf(stderr, "usage: tethra_install_tools [--install] [--service NAME]\n");
  return 2;
}

bool validService(const std::string& name) {
  if (name.empty() || name.size() > 127 || name.find("MBus") == std::string::npos) return false;
  for (const char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The package INF with the controller's hardware id and service named after `service`.
void writeInf(const fs::path& from, const fs::path& to, const std::string& service) {
  std::string text = readText(from);
  for (const std::string& pattern : {std::string("root\\") + kPackageService, std::string("AddService=") + kPackageService}) {
    const std::string replacement = pattern.substr(0, pattern.size() - std::strlen(kPackageService)) + service;
    for (size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + replacement.size()))
      text.replace(at, pattern.size(), replacement);
  }
  std::ofstream(to, std::ios::binary | std::ios::trunc) << text;
}

int runAndWait(const fs::path& program) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  bool install = false;
  std::string service = kPackageService;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--install") {
      install = true;
    } else if (arg == "--service" && i + 1 < argc && validService(argv[i + 1])) {
      service = argv[++i];
    } else {
      return usage();
    }
  }
  struct File {
    const char* from;
    const char* name;
    bool program;
  } files[] = {
      {TETHRA_TEDRVINST64, "TeDrvInst64.exe", true},
      {TETHRA_TEDRVINST, "TeDrvInst.exe", true},
      {TETHRA_INSTALL, "Install.exe", true},
      {TETHRA_UNINSTALL, "uninstall.exe", true},
      {TETHRA_PACKAGE "/Tethra.inf", "Tethra.inf", false},
      {TETHRA_PACKAGE "/TethraWin10.inf", "TethraWin10.inf", false},
      {TETHRA_PACKAGE "/TethraUDSMBus.sys", "TethraUDSMBus.sys", false},
  };
  fs::path folder;
  try {
    folder = tethra::sysroot::programFolder();
    for (const File& file : files) {
      const fs::path target = folder / file.name;
      fs::remove(target);
      if (file.program) {
        // The built program itself: a link costs no copy of a sanitizer build per test.
        fs::create_symlink(file.from, target);
      } else if (std::strstr(file.name, ".inf") != nullptr) {
        writeInf(file.from, target, service);
      } else {
        fs::copy_file(file.from, target);
      }
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tethra_install_tools: %s\n", error.what());
    return 1;
  }
  if (!install) return 0;
  std::fflush(stdout);
  runAndWait(folder / "Install.exe");  // it returns 1 in every case: the installation tells
  const auto store = tethra::sysroot::registry();
  tethra::sysroot::KeyId key = 0;
  const bool serviceKey =
      store && store->openKey(tethra::sysroot::hiveKey(tethra::sysroot::Hive::LocalMachine),
                              "SYSTEM\\CurrentControlSet\\Services\\" + service, key) == tethra::sysroot::RegistryResult::Ok;
  std::error_code error;
  const bool driverFile = fs::exists(tethra::sysroot::driversFolder() / (service + ".sys"), error);
  if (!serviceKey || !driverFile) {
    std::fprintf(stderr, "tethra_install_tools: the driver was not installed (service key %s, driver file %s)\n",
                 serviceKey ? "written" : "missing", driverFile ? "copied" : "missing");
    return 1;
  }
  return 0;
}
