// The installer application as a person's scripted run of the real programs in a fresh sysroot: the
// bundle's executable, the testbed's install tool in it, the machine's kextload and kextstat.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/appkit/foundation.h"
#include "platform/appkit/system_commands.h"
#include "platform/sysroot/scoped_sysroot.h"

namespace fs = std::filesystem;

namespace {

// Parent folders are made first because an ofstream does not create them, and a fresh sysroot may
// lack them. An existing file is replaced, not appended to.
void writeFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// A missing file reads as an empty string, so a log that was never written shows up as a failed
// expectation rather than an exception.
std::string readFile(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// `arguments` goes to the shell unquoted, so several options can be passed in one string. `status`
// gets what pclose returns, a wait status and not the plain exit code: 0 is a normal exit with
// code 0, while exit code 1 would arrive as 256. It is -1 when the pipe could not be opened.
std::string runInstaller(const std::string& arguments, int& status) {
  std::string command = std::string("'") + HUBDESK_INSTALLER + "' " + arguments + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char buffer[512];
  while (pipe && fgets(buffer, sizeof buffer, pipe)) output += buffer;
  status = pipe ? pclose(pipe) : -1;
  return output;
}

// The extension kextload started serves its user client: a management client's version call answers.
// The host may still be starting as the installer ends, so this waits for it (bounded).
bool extensionAnswers() {
  const std::string command = std::string("'") + TETHRA_KEXTCTL + "' version >/dev/null 2>&1";
  // 300 tries with 100 ms between them give about 30 seconds, plus the time the commands
  // themselves take.
  for (int attempt = 0; attempt < 300; ++attempt) {
    if (std::system(command.c_str()) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(InstallerRoad, InstallsLoadsTheExtensionAndRunsAgainWithItLoaded) {
  tethra::sysroot::ScopedSysroot sysroot;
  writeFile(appkit::systemVersionFile(), appkit::writePropertyList({{"ProductVersion", "10.14.6"}}));
  // This file is what lets the authorization succeed; the refused-rights test below differs by
  // leaving it out.
  writeFile(sysroot.path() / "etc" / "authorization", "grant\n");
  // Drops the executable's name and the two folders above it, as X.app/Contents/MacOS/X gives
  // X.app. The tool's log must name this path in brackets.
  fs::path bundle = fs::path(HUBDESK_INSTALLER).parent_path().parent_path().parent_path();

  // Nothing is unloaded between the runs, so the second one meets the extension already loaded and
  // has to pass the same checks.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    int status = 0;
    std::string output = runInstaller("--press InstallBtn --exit-when-idle --timeout 120", status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("script: ok InstallBtn"), std::string::npos) << output;
    EXPECT_NE(output.find("Authorization End"), std::string::npos) << output;
    EXPECT_NE(output.find("InstallBtn: \"Restart\"\n"), std::string::npos) << output;
    EXPECT_NE(output.find("sheet: none"), std::string::npos) << output;
    EXPECT_NE(appkit::runCommand({"kextstat"}).output.find("com.ruz.kext.qudsorvelle"), std::string::npos);
    EXPECT_TRUE(extensionAnswers()) << "the loaded extension's user client did not answer";
    std::string toolLog = readFile(sysroot.path() / "var" / "log" / "Tool_install.log");
    EXPECT_NE(toolLog.find("[" + bundle.string() + "]"), std::string::npos) << toolLog;
  }
  std::string installLog = readFile(sysroot.path() / "var" / "tmp" / "installer.txt");
  // The whole file is compared: one kextload line per run, so the second run must append to the
  // log and call kextload again.
  EXPECT_EQ(installLog, "[installer] kextload /Library/Extensions/qudsorvelle.kext\n"
                        "[installer] kextload /Library/Extensions/qudsorvelle.kext\n");
  // The loaded extension outlives the installer's process, so it is unloaded here, while the
  // sysroot still exists.
  appkit::kextUnloadAll();
}

TEST(InstallerRoad, RefusedRightsEndTheRunWithItsStatus) {
  tethra::sysroot::ScopedSysroot sysroot;
  int status = 0;
  std::string output = runInstaller("--press InstallBtn --exit-when-idle --timeout 60", status);
  EXPECT_NE(output.find("Status: -60005"), std::string::npos) << output;
  EXPECT_EQ(appkit::runCommand({"kextstat"}).output.find("qudsorvelle"), std::string::npos);
}

TEST(InstallerRoad, TheRestartButtonIsRecordedAndCancelledAlertsEndTheRun) {
  tethra::sysroot::ScopedSysroot sysroot;
  writeFile(sysroot.path() / "etc" / "authorization", "grant\n");
  int status = 0;
  // One button is pressed twice: the first press installs, and by the second its title has become
  // Restart.
  std::string output = runInstaller("--press InstallBtn --press InstallBtn --exit-when-idle", status);
  // Matched as one piece to pin the order: the second press is accepted only after the
  // installation has ended.
  EXPECT_NE(output.find("script: ok InstallBtn\nAuthorization End\nscript: ok InstallBtn\n"), std::string::npos) << output;
  EXPECT_EQ(appkit::recordedCommands(),
            std::vector<std::string>{"/usr/bin/osascript -e tell application \"System Events\" to restart"});
  // Unloaded before the second half, which goes on in the same sysroot with the rights still
  // granted. A missing "Authorization End" there therefore comes from the cancelled alert, not
  // from refused rights.
  appkit::kextUnloadAll();

  appkit::setApplicationRunning("com.ruz.UvuvarUdezavHubDesk", true);
  output = runInstaller("--press InstallBtn --alert-answer 2 --exit-when-idle", status);
  EXPECT_NE(output.find("alert: \"Please quit RUZ Uvuvar Udezav Hub Desk before installing, then press OK.\" answered with button 2"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("Authorization End"), std::string::npos) << output;
}

}  // namespace
