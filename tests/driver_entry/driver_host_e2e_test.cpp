// The driver host as a process: loads the driver, serves the control device, unloads on SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

#include "platform/kernel/nt_types.h"
#include "platform/sysroot/registry_fixture.h"
#include "platform/sysroot/scoped_sysroot.h"
#include "platform/sysroot/sysroot.h"
#include "tests/wdf/socket_client.h"

using namespace tethra::sysroot;
using namespace std::chrono_literals;

namespace {

constexpr auto kLimit = 20s;

// One run of the driver host with its stdout on a pipe.
class DriverHostProcess {
 public:
  explicit DriverHostProcess(std::vector<std::string> arguments) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      std::vector<char*> argv;
      std::string program = TETHRA_CLIENT_DRIVER;
      argv.push_back(program.data());
      for (std::string& argument : arguments) argv.push_back(argument.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    stdout_ = out[0];
  }
  ~DriverHostProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }

  // The first line the host prints, or empty when none came in time.
  std::string firstLine() {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd fd{stdout_, POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(stdout_, buffer, sizeof(buffer));
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text.substr(0, text.find('\n'));
  }

  void signal(int number) { ::kill(pid_, number); }

  // The wait status once the process has ended, or -1 when it did not end in time.
  int waitForExit() {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return status;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  bool exited_ = false;
};

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class DriverHostTest : public ::testing::Test {
 protected:
  ScopedSysroot sysroot;
};

TEST_F(DriverHostTest, ServesTheControlDeviceUntilSigterm) {
  const auto logFile = sysroot.path() / "driver.log";
  DriverHostProcess host({"--log", logFile.string()});
  const std::string ready = host.firstLine();
  const auto expected = deviceInterfaceSocket("{C18CFD1D-1B44-4368-87A6-4861363DD98C}", 0);
  ASSERT_EQ(ready, "ready: " + expected.string()) << readFile(logFile);
  EXPECT_TRUE(std::filesystem::is_socket(expected));

  {
    wdf_test::SocketClient client(expected);
    ASSERT_TRUE(client.connected());
    client.ioctl(1, 0x222024, {}, 8);  // a code no one handles
    const auto reply = client.nextReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, static_cast<uint32_t>(STATUS_INVALID_DEVICE_REQUEST));
  }

  host.signal(SIGTERM);
  const int status = host.waitForExit();
  ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << readFile(logFile);
  EXPECT_EQ(WEXITSTATUS(status), 0) << readFile(logFile);
  EXPECT_FALSE(std::filesystem::exists(expected));
  const std::string log = readFile(logFile);
  EXPECT_NE(
      log.find("Tethra DriverEntry \\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\TethraUDSMBus"),
      std::string::npos);
  EXPECT_NE(log.find("DriverCleanup"), std::string::npos);
  EXPECT_NE(log.find("_frameCountingThread exit"), std::string::npos);
}

TEST_F(DriverHostTest, UnknownServiceTakesItsGuidFromTheServiceKey) {
  ASSERT_EQ(
      loadRegistryFixture(*registry(),
                          "HKLM\\SYSTEM\\CurrentControlSet\\Services\\othermbus | MBUSGUID | REG_BINARY | "
                          "0A 0B 0C 0D 1A 1B 2A 2B 30 31 32 33 34 35 36 37\n"),
      RegistryResult::Ok);
  DriverHostProcess host({"--log", (sysroot.path() / "driver.log").string(), "othermbus"});
  const auto expected = deviceInterfaceSocket("{0A0B0C0D-1A1B-2A2B-3031-323334353637}", 0);
  EXPECT_EQ(host.firstLine(), "ready: " + expected.string());
  host.signal(SIGINT);
  const int status = host.waitForExit();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(DriverHostTest, RefusesAServiceNameThatIsNotOneKeyName) {
  DriverHostProcess host({"..\\Tcpip"});
  const int status = host.waitForExit();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
