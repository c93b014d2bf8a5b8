// The setup launchers: which installer they start, with what, and what they refuse to start.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/sysroot/registry_fixture.h"
#include "platform/sysroot/scoped_sysroot.h"
#include "platform/sysroot/sysroot.h"
#include "platform/win32/library.h"
#include "platform/win32/setup_libraries.h"
#include "tools/launchers/setup_launcher.h"

namespace {

namespace fs = std::filesystem;

// Selects which of the two entry points the test body calls.
enum class Launcher { Install, Uninstall };

// One machine and one launcher. In the table exactly one of started and error is set: a launcher
// either starts an installer or says why not.
struct LauncherCase {
  const char* name;
  Launcher launcher;
  const char* architecture;   // PROCESSOR_ARCHITECTURE, null: none (32-bit Windows)
  bool isWow64Process;        // kernel32 exports it
  const char* installFolder;  // "Install Directory", null: no installation key
  // Relative to the sysroot, with forward slashes: "Tools" is where the Windows folder C:\Tools
  // lies. "Elsewhere" puts the installers where the launcher does not look.
  const char* installerIn;    // the sysroot folder that holds both installers
  const char* started;        // the installer's file name and arguments, null: nothing started
  const char* error;          // what the launcher reports, null: nothing
};

// The 64-bit installer needs both signs, an AMD64 architecture and an exported IsWow64Process.
// With AMD64 but no such export, the 32-bit one is expected.
const LauncherCase kCases[] = {
    {"Install on 64-bit Windows", Launcher::Install, "AMD64", true, nullptr, "Program Files/Tethra",
     "TeDrvInst64.exe orvelleuds install", nullptr},
    {"Install on 32-bit Windows", Launcher::Install, "x86", true, nullptr, "Program Files/Tethra",
     "TeDrvInst.exe orvelleuds install", nullptr},
    {"Install where IsWow64Process is absent", Launcher::Install, "AMD64", false, nullptr, "Program Files/Tethra",
     "TeDrvInst.exe orvelleuds install", nullptr},
    {"Install without the installer", Launcher::Install, "AMD64", true, nullptr, "Elsewhere", nullptr,
     "is missing"},
    {"uninstall with a final backslash", Launcher::Uninstall, "AMD64", true, "C:\\Tools\\", "Tools",
     "TeDrvInst64.exe orvelleuds uninstall", nullptr},
    {"uninstall without a final backslash", Launcher::Uninstall, "AMD64", true, "C:\\Tools", "Tools",
     "TeDrvInst64.exe orvelleuds uninstall", nullptr},
    {"uninstall on 32-bit Windows", Launcher::Uninstall, nullptr, true, "C:\\Tools", "Tools",
     "TeDrvInst.exe orvelleuds uninstall", nullptr},
    {"uninstall without the installation key", Launcher::Uninstall, "AMD64", true, nullptr, "Tools", nullptr,
     "not registered as an absolute folder"},
    {"uninstall with an empty folder", Launcher::Uninstall, "AMD64", true, "", "Tools", nullptr,
     "not registered as an absolute folder"},
    {"uninstall with a relative folder", Launcher::Uninstall, "AMD64", true, "Tools\\", "Tools", nullptr,
     "not registered as an absolute folder"},
    {"uninstall with a folder without the installer", Launcher::Uninstall, "AMD64", true, "C:\\Tools",
     "Elsewhere", nullptr, "is missing"},
};

// An absent file reads as an empty string, which is how the test sees that nothing was started.
std::string readFile(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class LauncherTest : public testing::TestWithParam<LauncherCase> {
 protected:
  // Registered before and after each case, because a case may replace kernel32 with an empty
  // library, and that must not carry over into later tests in the same process.
  void SetUp() override { win32::registerSetupLibraries(); }
  void TearDown() override { win32::registerSetupLibraries(); }

  tethra::sysroot::ScopedSysroot sysroot_;
};

TEST_P(LauncherTest, StartsTheMatchingInstaller) {
  const LauncherCase& c = GetParam();
  auto& store = *tethra::sysroot::registry();
  std::string fixture;
  // A null architecture writes no value at all, which is different from an empty one.
  if (c.architecture != nullptr)
    fixture += std::string("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment | "
                           "PROCESSOR_ARCHITECTURE | REG_SZ | ") +
               c.architecture + "\n";
  // The folder is written in quotes, so the case with an empty folder still has a value in the
  // fixture: a pair of quotes with nothing between.
  if (c.installFolder != nullptr)
    fixture += std::string("HKLM\\Software\\ORVELLE\\RUZ Uvuvar Udezav | Install Directory | REG_SZ | \"") +
               c.installFolder + "\"\n";
  ASSERT_EQ(tethra::sysroot::loadRegistryFixture(store, fixture), tethra::sysroot::RegistryResult::Ok);
  // Registers kernel32 again with no exports, so that looking up IsWow64Process finds nothing.
  if (!c.isWow64Process) win32::registerLibrary("kernel32", {});

  // Both installers, each recording how it was started.
  const fs::path folder = sysroot_.path() / c.installerIn;
  fs::create_directories(folder);
  const fs::path record = sysroot_.path() / "started.txt";
  // Both are always put in place, so a wrong choice shows as the wrong name in the record and not
  // as a missing file.
  for (const char* name : {"TeDrvInst64.exe", "TeDrvInst.exe"}) {
    std::ofstream(folder / name) << "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> '" << record.string() << "'\n";
    // The scripts need the execute bit, or they could not be started.
    fs::permissions(folder / name, fs::perms(0755));
  }

  testing::internal::CaptureStderr();
  const int result = c.launcher == Launcher::Install ? launcher::installMain() : launcher::uninstallMain();
  const std::string errors = testing::internal::GetCapturedStderr();
  // Both launchers return 1 whether or not they started anything, so the record and the captured
  // stderr have to tell the cases apart.
  EXPECT_EQ(result, 1);
  EXPECT_EQ(readFile(record), c.started != nullptr ? std::string(c.started) + "\n" : std::string()) << errors;
  if (c.error != nullptr) {
    EXPECT_NE(errors.find(c.error), std::string::npos) << errors;
  }
  // uninstall only reads the installation key: it never makes one.
  tethra::sysroot::KeyId key = 0;
  // The key may exist exactly when the fixture made it. A launcher that opened it with a creating
  // call would fail the cases without a folder.
  EXPECT_EQ(store.openKey(tethra::sysroot::hiveKey(tethra::sysroot::Hive::LocalMachine),
                          "Software\\ORVELLE\\RUZ Uvuvar Udezav", key) == tethra::sysroot::RegistryResult::Ok,
            c.installFolder != nullptr);
}

INSTANTIATE_TEST_SUITE_P(Machines, LauncherTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<LauncherCase>& info) {
                           // Blanks, hyphens and other signs become underscores, since googletest
                           // accepts only letters, digits and underscores here.
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

}  // namespace
