// uninstall against a running driver host whose driver is connected to a box: the installer's abort
// reaches the driver through the controller's device interface, the driver's buses stop, the
// installation is gone, and the driver host no longer starts.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/sysroot/registry_fixture.h"
#include "platform/sysroot/sysroot.h"
#include "tests/hubdesk_driver/driver_host_fixture.h"

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs a program with its output in a file; its exit code.
int run(const fs::path& program, const fs::path& output) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using UninstallAbortTest = DriverHostTest;

TEST_F(UninstallAbortTest, UninstallStopsTheRunningDriverAndRemovesTheInstallation) {
  startEventReader();
  addBox("Office", {"hid-keyboard-trust"});
  ASSERT_TRUE(waitForBuses(1));
  ASSERT_EQ(tethra::sysroot::loadRegistryFixture(
                *tethra::sysroot::registry(),
                "HKLM\\Software\\ORVELLE\\RUZ Uvuvar Udezav | Install Directory | REG_SZ | C:\\Program Files\\Tethra\n"
                "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment | PROCESSOR_ARCHITECTURE | "
                "REG_SZ | AMD64\n"),
            tethra::sysroot::RegistryResult::Ok);

  const fs::path output = sysroot_.path() / "uninstall.txt";
  EXPECT_EQ(run(tethra::sysroot::programFolder() / "uninstall.exe", output), 1);  // as every launcher
  const std::string printed = readFile(output);
  EXPECT_EQ(printed.find("open mbus"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("IOCTL_ABORT_ALL failed"), std::string::npos) << printed;
  EXPECT_NE(printed.find("    Found target:root\\TethraUDSMBus, start remove device....\nSuccess\n"), std::string::npos)
      << printed;

  // The abort reached the driver: it stopped everything, and its bus list empties.
  EXPECT_NE(readFile(sysroot_.path() / "driver.log").find("_handleAbort() called"), std::string::npos);
  EXPECT_TRUE(waitForBuses(0));

  // Nothing of the installation is left.
  tethra::sysroot::KeyId key = 0;
  const auto machine = tethra::sysroot::hiveKey(tethra::sysroot::Hive::LocalMachine);
  EXPECT_NE(tethra::sysroot::registry()->openKey(machine, "SYSTEM\\CurrentControlSet\\Services\\TethraUDSMBus", key),
            tethra::sysroot::RegistryResult::Ok);
  EXPECT_NE(tethra::sysroot::registry()->openKey(machine, "SYSTEM\\CurrentControlSet\\Enum\\ROOT\\USB\\0000", key),
            tethra::sysroot::RegistryResult::Ok);
  EXPECT_TRUE(fs::is_empty(tethra::sysroot::infFolder()));
  EXPECT_FALSE(fs::exists(tethra::sysroot::driversFolder() / "TethraUDSMBus.sys"));

  // The driver host no longer starts.
  stopEventReader();
  stopDriverHost();
  EXPECT_EQ(run(TETHRA_CLIENT_DRIVER, sysroot_.path() / "refused.txt"), 3);
  EXPECT_NE(readFile(sysroot_.path() / "refused.txt").find("the driver is not installed"), std::string::npos);
}

}  // namespace
