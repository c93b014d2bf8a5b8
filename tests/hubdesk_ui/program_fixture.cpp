/*
 * Runs hubdesk as a separate process against a driver host and simulated boxes, and reads the
 * results back from files in the test's own sysroot. Set-up prepares the settings, the adapter
 * description and the driver host. Boxes and hubdesk are then started by each test. The tree
 * picture and the logs are polled, because nothing in the test process is notified of a change.
 * Scripted tests add a FIFO for input and match each step to its report by position in the log.
 */
#include "tests/hubdesk_ui/program_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "hubdesk/core/program_resources.h"
#include "platform/sysroot/sysroot.h"
#include "platform/win32/profile.h"
#include "testbed/serverbox/simulated_device.h"
#include "tests/hubdesk_driver/driver_host_process.h"

namespace {

using namespace std::chrono_literals;

// The guard matters because kill with 0 or -1 addresses a whole group of processes. waitpid blocks
// until the child is gone, and the reset to -1 turns a second call into a no-op.
void stopProcess(pid_t& pid, int signal) {
  if (pid <= 0) return;
  ::kill(pid, signal);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

// A key of the program copy of the settings (the profile functions take its path on the computer).
void setProgramSetting(const char16_t* key, const std::string& value) {
  // Widens byte by byte without decoding, so the value has to be plain ASCII, as the port's digits
  // are.
  const std::u16string wide(value.begin(), value.end());
  WritePrivateProfileStringW(u"HUBDESKSETTING", key, wide.c_str(),
                             u"C:\\Program Files\\Tethra\\res\\HubDesk_Setting.ini");
}

}  // namespace

void HubDeskProgramTest::SetUp() {
  ASSERT_TRUE(InstallProgramResources());
  discoveryPort_ = FreeDiscoveryPort();
  ASSERT_NE(discoveryPort_, 0) << "no free UDP port";
  setProgramSetting(u"port", std::to_string(discoveryPort_));
  // The computer's one network adapter: Ethernet on the loopback network, never the host's own.
  std::filesystem::create_directories(tethra::sysroot::root() / "machine");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // driver host starts.
  std::ofstream(tethra::sysroot::root() / "machine" / "network-adapters")
      << "eth-lo 6 02:54:48:00:00:01 lo 127.0.0.1/255.0.0.0\n";

  const std::string driverLog = (sysroot_.path() / "driver.log").string();
  driver_ = driverArguments_.empty() ? StartDriverHost(TETHRA_CLIENT_DRIVER, driverLog)
                                     : StartDriverHost(TETHRA_CLIENT_DRIVER, driverLog, driverArguments_,
                                                       (sysroot_.path() / "driver.out").string());
  ASSERT_GT(driver_, 0) << "the driver host did not start";
  // Gives 20 to 219, varying with the process id so that parallel tests tend to differ: a sum of
  // 4321 leaves 121 and becomes 141.
  thirdOctet_ = static_cast<int>((HUBDESK_TEST_OCTET + ::getpid()) % 200) + 20;
}

// hubdesk is stopped and reaped first, so its log no longer grows while it is printed. The driver
// host goes last, after the boxes.
void HubDeskProgramTest::TearDown() {
  stopProcess(hubdesk_, SIGKILL);
  if (HasFailure()) {
    // Hub Desk's side of a failure.
    std::ifstream log(sysroot_.path() / "hubdesk.log");
    for (std::string line; std::getline(log, line);) std::fprintf(stderr, "hubdesk: %s\n", line.c_str());
  }
  boxes_.clear();
  stopProcess(driver_, SIGTERM);
}

tethra::serverbox::ServerBox& HubDeskProgramTest::addBox(
    const std::string& name, const std::vector<std::string>& devices,
    const std::function<void(tethra::serverbox::ServerBoxConfig&)>& adjust) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    tethra::serverbox::ServerBoxConfig config;
    // The host part follows the number of boxes: the first gets .10 and MAC ending 1, the second
    // .11 and 2.
    config.address = "127.0." + std::to_string(thirdOctet_) + "." + std::to_string(boxes_.size() + 10);
    config.devices = tethra::serverbox::buildDeviceSet(devices);
    config.announcement.serverName = name;
    config.announcement.mac[5] = static_cast<uint8_t>(boxes_.size() + 1);
    config.announceAddress = "127.255.255.255";
    config.announcePort = discoveryPort_;
    config.announceInterval = std::chrono::seconds(1);
    // Runs after the defaults are filled in, so it can override each of them, the address
    // included.
    if (adjust) adjust(config);
    auto box = std::make_unique<tethra::serverbox::ServerBox>(std::move(config));
    try {
      box->start();
    } catch (const std::system_error&) {
      // The address is taken (another test process): all of this test's boxes move on.
      if (!boxes_.empty()) throw;
      // Reached only while there is no box yet; a later box's failure is rethrown, so one test's
      // boxes share this octet. The result stays within 20 to 239: 141 becomes 162, and 219 wraps
      // to 20.
      thirdOctet_ = (thirdOctet_ + 1) % 220 + 20;
      continue;
    }
    // The vector holds pointers, so the returned reference stays valid when more boxes are added.
    boxes_.push_back(std::move(box));
    return *boxes_.back();
  }
  throw std::runtime_error("no free loopback address for a box");
}

std::string HubDeskProgramTest::driverOutput() const {
  std::ifstream in(sysroot_.path() / "driver.out");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string HubDeskProgramTest::hubDeskLog() const {
  std::ifstream in(sysroot_.path() / "hubdesk.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string HubDeskProgramTest::treeFile() const {
  return (sysroot_.path() / "tree.txt").string();
}

// The parent returns right after the fork, before hubdesk is ready, so callers wait on the tree,
// the log or the FIFO.
void HubDeskProgramTest::startHubDesk(const std::vector<std::string>& arguments,
                                      const std::vector<std::string>& environment) {
  hubdesk_ = ::fork();
  if (hubdesk_ == 0) {
    ::unsetenv("DISPLAY");
    // putenv keeps the pointer instead of copying; the strings live until execv. Coming after the
    // unsetenv, a DISPLAY entry given here survives.
    for (const std::string& entry : environment) ::putenv(const_cast<char*>(entry.c_str()));
    const std::string log = (sysroot_.path() / "hubdesk.log").string();
    // Each start truncates the log. Both streams share this one open file and its offset, so they
    // do not overwrite each other.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    std::vector<std::string> args = {HUBDESK_PROGRAM, "--tree-file", treeFile()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must not grow or change from here on.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(HUBDESK_PROGRAM, argv.data());
    ::_exit(127);
  }
}

// A timeout also returns the last picture, so the caller has to check the content itself. A file
// that does not exist yet reads as an empty picture.
std::string HubDeskProgramTest::waitForTree(const std::function<bool(const std::string&)>& ready,
                                            std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string picture;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(treeFile());
    picture.assign(std::istreambuf_iterator<char>(in), {});
    if (ready(picture)) return picture;
    std::this_thread::sleep_for(100ms);
  }
  return picture;
}

int HubDeskProgramTest::waitForHubDeskExit(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(hubdesk_, &status, WNOHANG) == hubdesk_) {
      // The process is reaped now; forgetting its pid keeps TearDown from signalling a number that
      // may be reused.
      hubdesk_ = -1;
      // Follows the shell's convention for a death by signal: SIGKILL, 9, gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(50ms);
  }
  // hubdesk_ keeps its pid here, so TearDown still ends the program.
  return -1;
}

bool HubDeskProgramTest::signalHubDesk(int signal) {
  return hubdesk_ > 0 && ::kill(hubdesk_, signal) == 0;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  // The condition is tested before the deadline, so it runs at least once, and once more after the
  // last sleep.
  for (const auto deadline = std::chrono::steady_clock::now() + limit; !done();) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

void ScriptedProgramTest::TearDown() {
  if (writer_ >= 0) ::close(writer_);
  HubDeskProgramTest::TearDown();
}

void ScriptedProgramTest::startScripted(const std::vector<std::string>& environment) {
  const std::string fifo = (sysroot_.path() / "script.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  startHubDesk({"--script", fifo}, environment);
  // The FIFO takes a writer once hubdesk holds its reading end.
  ASSERT_TRUE(WaitFor([&] {
    // Without O_NONBLOCK this open would block for as long as no reader came; with it, it fails at
    // once and WaitFor tries again.
    writer_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return writer_ >= 0;
  }));
  // Clears O_NONBLOCK again, so that a write to a full FIFO waits instead of failing.
  ASSERT_EQ(::fcntl(writer_, F_SETFL, 0), 0);
}

std::vector<std::string> ScriptedProgramTest::reports() const {
  std::ifstream log(sysroot_.path() / "hubdesk.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);)
    if (line.rfind("script: ", 0) == 0) lines.push_back(line);
  return lines;
}

// Relies on one report per step, in order: the third step waits for three reports and returns the
// third. The step is counted before the wait, so a report that comes after the timeout still
// belongs to its own step.
std::string ScriptedProgramTest::step(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(writer_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
  ++steps_;
  std::vector<std::string> seen;
  if (!WaitFor([&] { return (seen = reports()).size() >= steps_; }, std::chrono::seconds(60))) return "";
  return seen[steps_ - 1];
}
