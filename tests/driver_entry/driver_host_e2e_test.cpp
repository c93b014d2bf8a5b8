// The driver host as a process: loads the driver, serves the control device, unloads on SIGTERM.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/nt_types.h"
#include "platform/sysroot/registry_fixture.h"
#include "platform/sysroot/scoped_sysroot.h"
#include "platform/sysroot/sysroot.h"
#include "tests/hubdesk_driver/driver_host_process.h"
#include "tests/wdf/socket_client.h"

using namespace tethra::sysroot;
using namespace std::chrono_literals;

namespace {

constexpr auto kLimit = 120s;

// One run of the driver host with its stdout on a pipe.
class DriverHostProcess {
 public:
  // user: run as this user and group instead of the test's (0 keeps the test's); threadLimit: at most
  // this many processes and threads of that user (0: no limit).
  explicit DriverHostProcess(std::vector<std::string> arguments, uid_t user = 0, rlim_t threadLimit = 0) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      const rlimit limit{threadLimit, threadLimit};
      if (threadLimit != 0 && ::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(126);
      if (user != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0))
        ::_exit(126);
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
  pid_t pid() const { return pid_; }
  bool running() {
    int status = 0;
    return !exited_ && ::waitpid(pid_, &status, WNOHANG) == 0;
  }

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
  ASSERT_TRUE(InstallDriver());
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

// Threads of a process as its status file counts them, 0 when it cannot be read.
unsigned threadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return static_cast<unsigned>(std::stoul(line.substr(8)));
  }
  return 0;
}

// A flood of pending reads under a process limit that leaves the host a few more threads than it runs
// when idle: requests that find no thread fail, the host lives on, and once the flood has gone the next
// client is served.
TEST_F(DriverHostTest, AFloodUnderAThreadLimitLeavesTheHostServing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the host as a user of its own";
  // A user nothing else runs as (one per test process), so the limit counts the host's threads alone.
  const uid_t kUser = 200000 + static_cast<uid_t>(::getpid());
  ASSERT_TRUE(InstallDriver());
  // lchown: the installed programs are links to the build's, which stay as they are.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sysroot.path()))
    ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chown(sysroot.path().c_str(), kUser, kUser), 0);
  const auto logFile = sysroot.path() / "driver.log";
  unsigned idleThreads = 0;
  {
    DriverHostProcess unlimited({"--log", logFile.string()}, kUser);
    ASSERT_EQ(unlimited.firstLine().rfind("ready: ", 0), 0u) << readFile(logFile);
    idleThreads = threadsOf(unlimited.pid());
    unlimited.signal(SIGTERM);
    ASSERT_NE(unlimited.waitForExit(), -1);
  }
  ASSERT_GT(idleThreads, 0u);
  DriverHostProcess host({"--log", logFile.string()}, kUser, idleThreads + 8);
  const std::string ready = host.firstLine();  // before the socket's path is asked for: that makes folders
  const auto socket = deviceInterfaceSocket("{C18CFD1D-1B44-4368-87A6-4861363DD98C}", 0);
  ASSERT_EQ(ready, "ready: " + socket.string()) << readFile(logFile);

  {
    std::vector<std::unique_ptr<wdf_test::SocketClient>> flood;
    for (int c = 0; c < 4; ++c) {
      flood.push_back(std::make_unique<wdf_test::SocketClient>(socket));
      ASSERT_TRUE(flood.back()->connected());
      for (uint32_t id = 0; id < 64; ++id) flood.back()->read(id, 4096);
    }
    // Reads that find no thread fail at once; the rest wait for events.
    size_t refused = 0;
    for (auto& client : flood) {
      while (const auto reply = client->nextReply(std::chrono::milliseconds(2000))) {
        if (reply->status == static_cast<uint32_t>(STATUS_INSUFFICIENT_RESOURCES)) {
          ++refused;
        } else {
          EXPECT_EQ(reply->status, static_cast<uint32_t>(STATUS_SUCCESS))
              << "a read ends with an event or fails";
        }
      }
    }
    EXPECT_GT(refused, 0u);
    ASSERT_TRUE(host.running()) << readFile(logFile);
  }

  // The flood's readers are gone: their threads serve the next client (a version request).
  bool served = false;
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (!served && std::chrono::steady_clock::now() < deadline) {
    wdf_test::SocketClient next(socket);
    if (next.connected()) {
      next.ioctl(1, 0x222020, {}, 4);
      const auto reply = next.nextReply();
      served = reply && reply->status == static_cast<uint32_t>(STATUS_SUCCESS);
    }
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served) << readFile(logFile);
  EXPECT_NE(readFile(logFile).find("cannot start a thread"), std::string::npos);
  host.signal(SIGTERM);
  const int status = host.waitForExit();
  ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << readFile(logFile);
  EXPECT_EQ(WEXITSTATUS(status), 0) << readFile(logFile);
}

TEST_F(DriverHostTest, UnknownServiceTakesItsGuidFromTheServiceKey) {
  ASSERT_TRUE(InstallDriver("OtherMBus"));
  ASSERT_EQ(
      loadRegistryFixture(*registry(),
                          "HKLM\\SYSTEM\\CurrentControlSet\\Services\\OtherMBus | MBUSGUID | REG_BINARY | "
                          "0A 0B 0C 0D 1A 1B 2A 2B 30 31 32 33 34 35 36 37\n"),
      RegistryResult::Ok);
  DriverHostProcess host({"--log", (sysroot.path() / "driver.log").string(), "OtherMBus"});
  const auto expected = deviceInterfaceSocket("{0A0B0C0D-1A1B-2A2B-3031-323334353637}", 0);
  EXPECT_EQ(host.firstLine(), "ready: " + expected.string());
  host.signal(SIGINT);
  const int status = host.waitForExit();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Without what the installer leaves (service key, driver file, device node) the host does not start, and
// says which program installs the driver.
TEST_F(DriverHostTest, RefusesToStartWithoutAnInstallation) {
  const auto run = [&](const char* what) {
    SCOPED_TRACE(what);
    const auto errors = sysroot.path() / "errors.txt";
    DriverHostProcess host({"--log", errors.string()});
    const int status = host.waitForExit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_NE(readFile(errors).find("the driver is not installed"), std::string::npos) << readFile(errors);
    EXPECT_NE(readFile(errors).find("TeDrvInst64 orvelleuds install"), std::string::npos);
    std::filesystem::remove(errors);
  };
  run("a fresh machine");
  ASSERT_TRUE(InstallDriver());
  std::filesystem::remove(driversFolder() / "TethraUDSMBus.sys");
  run("the driver file deleted");
}

TEST_F(DriverHostTest, RefusesAServiceNameThatIsNotOneKeyName) {
  DriverHostProcess host({"..\\Tcpip"});
  const int status = host.waitForExit();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
