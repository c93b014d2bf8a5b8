// uninstall against a running driver host whose driver is connected to a box: the installer's abort
// reaches the driver through the controller's device interface, removing the device then unloads the
// driver (the host ends), the installation is gone, and the driver host no longer starts. A reinstall
// while the host runs ends it the same way, so a later uninstall never misses a running driver.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
int run(const fs::path& program, const fs::path& output, std::vector<std::string> arguments = {}) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class UninstallAbortTest : public DriverHostTest {
 protected:
  // Waits (within a bound only a hang reaches) for the driver host to end by itself; true when it ended
  // with exit code 0, as after a stop.
  bool hostEnded() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(host_, &status, WNOHANG) == host_) {
        host_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(UninstallAbortTest, UninstallStopsTheRunningDriverAndRemovesTheInstallation) {
  startEventReader();
  addBox("Office", {"hid-keyboard-trust"});
  ASSERT_TRUE(waitForBuses(1));
  ASSERT_EQ(
      tethra::sysroot::loadRegistryFixture(
          *tethra::sysroot::registry(),
          "HKLM\\Software\\ORVELLE\\RUZ Uvuvar Udezav | Install Directory | REG_SZ | C:\\Program "
          "Files\\Tethra\n"
          "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment | PROCESSOR_ARCHITECTURE | "
          "REG_SZ | AMD64\n"),
      tethra::sysroot::RegistryResult::Ok);

  const fs::path output = sysroot_.path() / "uninstall.txt";
  EXPECT_EQ(run(tethra::sysroot::programFolder() / "uninstall.exe", output), 1);  // as every launcher
  const std::string printed = readFile(output);
  EXPECT_EQ(printed.find("open mbus"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("IOCTL_ABORT_ALL failed"), std::string::npos) << printed;
  EXPECT_NE(printed.find("    Found target:root\\TethraUDSMBus, start remove device....\nSuccess\n"),
            std::string::npos)
      << printed;

  // The abort reached the driver and stopped everything; removing the device then unloaded the driver.
  ASSERT_TRUE(hostEnded());
  const std::string log = readFile(sysroot_.path() / "driver.log");
  EXPECT_LT(log.find("_handleAbort() called"), log.find("DriverCleanup")) << log;

  // Nothing of the installation is left.
  tethra::sysroot::KeyId key = 0;
  const auto machine = tethra::sysroot::hiveKey(tethra::sysroot::Hive::LocalMachine);
  EXPECT_NE(tethra::sysroot::registry()->openKey(machine,
                                                 "SYSTEM\\CurrentControlSet\\Services\\TethraUDSMBus", key),
            tethra::sysroot::RegistryResult::Ok);
  EXPECT_NE(
      tethra::sysroot::registry()->openKey(machine, "SYSTEM\\CurrentControlSet\\Enum\\ROOT\\USB\\0000", key),
      tethra::sysroot::RegistryResult::Ok);
  EXPECT_TRUE(fs::is_empty(tethra::sysroot::infFolder()));
  EXPECT_FALSE(fs::exists(tethra::sysroot::driversFolder() / "TethraUDSMBus.sys"));

  // The driver host no longer starts.
  stopEventReader();
  EXPECT_EQ(run(TETHRA_CLIENT_DRIVER, sysroot_.path() / "refused.txt"), 3);
  EXPECT_NE(readFile(sysroot_.path() / "refused.txt").find("the driver is not installed"), std::string::npos);
}

// A reinstall while the driver runs removes its device, which unloads the driver (on the platform the
// new device then gets a driver of its own): a later uninstall finds no driver running out of its reach.
TEST_F(UninstallAbortTest, AReinstallEndsTheRunningDriverSoUninstallMissesNone) {
  startEventReader();
  addBox("Office", {"hid-keyboard-trust"});
  ASSERT_TRUE(waitForBuses(1));

  const fs::path installer = tethra::sysroot::programFolder() / "TeDrvInst64.exe";
  EXPECT_EQ(run(installer, sysroot_.path() / "reinstall.txt", {"orvelleuds", "install"}), 0)
      << readFile(sysroot_.path() / "reinstall.txt");
  ASSERT_TRUE(hostEnded()) << "the driver still runs after its device was removed";
  EXPECT_NE(readFile(sysroot_.path() / "driver.log").find("DriverCleanup"), std::string::npos);
  stopEventReader();

  const fs::path output = sysroot_.path() / "uninstall.txt";
  EXPECT_EQ(run(installer, output, {"orvelleuds", "uninstall"}), 0);
  const std::string printed = readFile(output);
  EXPECT_EQ(printed.find("open mbus"), std::string::npos) << printed;
  EXPECT_NE(printed.find("    Found target:root\\TethraUDSMBus, start remove device....\nSuccess\n"),
            std::string::npos)
      << printed;
  EXPECT_FALSE(fs::exists(tethra::sysroot::driversFolder() / "TethraUDSMBus.sys"));
}

}  // namespace
