// The input is an INF file. The reader parses it into sections whose names find themselves; the
// installer's loadInfIds reads it as the package INF and, when it accepts it, leaves names that are safe
// as a file and a registry key name.
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/sysroot/sysroot.h"
#include "platform/win32/inf_file.h"
#include "tools/driver_installer/driver_installer.h"

namespace {

bool safeName(const char* name, bool mayBeEmpty) {
  const size_t length = std::strlen(name);
  if (length >= tedrvinst::kNameSize || (length == 0 && !mayBeEmpty)) return false;
  for (size_t i = 0; i < length; ++i) {
    if (!std::isalnum(static_cast<unsigned char>(name[i])) && name[i] != '_') return false;
  }
  return true;
}

std::filesystem::path& sysrootFolder() {
  static std::filesystem::path& folder = *new std::filesystem::path;
  return folder;
}

void setUpOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  // A sysroot of this process's own, removed at exit, and the installer's messages out of the way.
  sysrootFolder() = std::filesystem::temp_directory_path() / ("tethra-inf-fuzz-" + std::to_string(::getpid()));
  std::filesystem::create_directories(sysrootFolder());
  ::setenv("TETHRA_SYSROOT", sysrootFolder().c_str(), 1);
  std::atexit([] {
    std::error_code error;
    std::filesystem::remove_all(sysrootFolder(), error);
  });
  if (std::freopen("/dev/null", "w", stdout) == nullptr) __builtin_trap();
  tedrvinst::setBrandKey("orvelleuds");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setUpOnce();
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const win32::InfDocument document = win32::parseInf(text);
  if (document.sectionNames.size() != document.sections.size()) __builtin_trap();
  for (size_t i = 0; i < document.sectionNames.size(); ++i) {
    const auto found = document.findSection(document.sectionNames[i]);
    if (!found || *found > i) __builtin_trap();
  }

  {
    std::ofstream out(tethra::sysroot::programFolder() / "Tethra.inf", std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  if (tedrvinst::loadInfIds("Tethra.inf") == 0) {
    if (std::strlen(tedrvinst::gMasterbusHardwareID) >= tedrvinst::kNameSize) __builtin_trap();
    if (!safeName(tedrvinst::gMasterbusServiceName, false)) __builtin_trap();
    if (!safeName(tedrvinst::gTcpbusServiceName, true)) __builtin_trap();
  }
  return 0;
}
