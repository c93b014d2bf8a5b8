#include "tests/hubdesk_requests_e2e/two_computers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "hubdesk/core/program_resources.h"
#include "platform/sysroot/registry_fixture.h"
#include "platform/sysroot/sysroot.h"
#include "platform/win32/profile.h"
#include "testbed/serverbox/simulated_device.h"
#include "tests/hubdesk_driver/driver_host_process.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Points this process at one computer's sysroot while it is prepared or a program is started in it.
class SysrootSwitch {
 public:
  explicit SysrootSwitch(const fs::path& root) {
    if (const char* old = ::getenv("TETHRA_SYSROOT")) previous_ = old;
    tethra::sysroot::closeRegistry();
    ::setenv("TETHRA_SYSROOT", root.c_str(), 1);
  }
  ~SysrootSwitch() {
    tethra::sysroot::closeRegistry();
    if (previous_)
      ::setenv("TETHRA_SYSROOT", previous_->c_str(), 1);
    else
      ::unsetenv("TETHRA_SYSROOT");
  }
  SysrootSwitch(const SysrootSwitch&) = delete;
  SysrootSwitch& operator=(const SysrootSwitch&) = delete;

 private:
  std::optional<std::string> previous_;
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// Waits for the child to end; its exit status (128 + signal when killed by one), or nothing in time.
std::optional<int> waitForExit(pid_t pid, std::chrono::seconds limit) {
  std::optional<int> result;
  waitFor(
      [&] {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid) return false;
        result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      limit);
  return result;
}

}  // namespace

HubDeskComputer::HubDeskComputer(std::string name, uint16_t discoveryPort) : name_(std::move(name)) {
  std::string pattern = (fs::temp_directory_path() / "tethra-computer-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  root_ = pattern;
  SysrootSwitch in(root_);
  if (!InstallProgramResources()) throw std::runtime_error("resources not installed");
  const std::string portText = std::to_string(discoveryPort);
  const std::u16string port(portText.begin(), portText.end());
  WritePrivateProfileStringW(u"HUBDESKSETTING", u"port", port.c_str(),
                             u"C:\\Program Files\\Tethra\\res\\HubDesk_Setting.ini");
  // The computer's one network adapter: Ethernet on the loopback network, never the host's own.
  fs::create_directories(root_ / "machine");
  std::ofstream(root_ / "machine" / "network-adapters")
      << "eth-lo 6 02:54:48:00:00:01 lo 127.0.0.1/255.0.0.0\n";
  // The driver names this computer to the box by the registry's computer name.
  const std::string computerName =
      "HKLM\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName | ComputerName | REG_SZ "
      "| " +
      name_;
  if (tethra::sysroot::loadRegistryFixture(*tethra::sysroot::registry(), computerName) !=
      tethra::sysroot::RegistryResult::Ok)
    throw std::runtime_error("computer name not set");
}

HubDeskComputer::~HubDeskComputer() {
  stop();
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

bool HubDeskComputer::startDriverHost() {
  SysrootSwitch in(root_);
  driver_ = StartDriverHost(TETHRA_CLIENT_DRIVER, (root_ / "driver.log").string(), {"--show-devices"},
                            (root_ / "stack.txt").string());
  return driver_ > 0;
}

void HubDeskComputer::startHubDesk(bool scripted, const std::string& display) {
  scripted_ = scripted;
  const std::string fifo = (root_ / "script").string();
  if (scripted) {
    // Held open for writing (and reading, so opening does not wait for hubdesk): the script's end is
    // the end of the test, not of a step.
    if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo");
    script_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    if (script_ < 0) throw std::system_error(errno, std::generic_category(), "open script");
  }
  std::vector<std::string> args = {HUBDESK_PROGRAM, "--tree-file", (root_ / "tree.txt").string()};
  if (scripted) args.insert(args.end(), {"--script", fifo});
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!entry.starts_with("TETHRA_SYSROOT=") && !entry.starts_with("DISPLAY=")) env.push_back(entry);
  }
  env.push_back("TETHRA_SYSROOT=" + root_.string());
  // The stop is a test's teardown here, not what is tested: a loaded machine may take longer than 3 s.
  env.push_back("TETHRA_STOP_BUDGET_MS=60000");
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out = (root_ / "hubdesk.out").string();
  const std::string log = (root_ / "hubdesk.log").string();
  hubdesk_ = ::fork();
  if (hubdesk_ == 0) {
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(outFd, STDOUT_FILENO);
    ::dup2(logFd, STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
}

std::string HubDeskComputer::step(const std::string& line, std::chrono::seconds limit) {
  const std::string text = line + "\n";
  if (script_ < 0 || ::write(script_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    return {};
  // Each step is answered by one "script: " line, in order.
  std::string answer;
  waitFor(
      [&] {
        size_t seen = 0;
        const std::string out = readFile(root_ / "hubdesk.out");
        // Whole lines only: one still being written has no end yet.
        for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
          const std::string l = out.substr(start, end - start);
          if (!l.starts_with("script: ") || seen++ < answered_) continue;
          answer = l;
          return true;
        }
        return false;
      },
      limit);
  if (!answer.empty()) ++answered_;
  return answer;
}

bool HubDeskComputer::ok(const std::string& line, std::chrono::seconds limit) {
  const std::string answer = step(line, limit);
  EXPECT_TRUE(answer.starts_with("script: ok"))
      << name_ << " step \"" << line << "\": " << (answer.empty() ? "no answer" : answer);
  return answer.starts_with("script: ok");
}

std::string HubDeskComputer::waitForTree(const std::function<bool(const std::string&)>& ready,
                                         std::chrono::seconds limit) const {
  std::string picture;
  waitFor(
      [&] {
        picture = readFile(root_ / "tree.txt");
        return ready(picture);
      },
      limit);
  return picture;
}

std::string HubDeskComputer::stackOutput() const {
  return readFile(root_ / "stack.txt");
}

bool HubDeskComputer::waitForStack(const std::function<bool(const std::string&)>& ready,
                                   std::chrono::seconds limit) const {
  return waitFor([&] { return ready(stackOutput()); }, limit);
}

int HubDeskComputer::stop() {
  int status = 0;
  if (hubdesk_ > 0) {
    // The person's Exit, or the shut-down signal: either gives the devices back before the end.
    if (scripted_) {
      step("exit", 5s);
    } else {
      ::kill(hubdesk_, SIGTERM);
    }
    if (auto exited = waitForExit(hubdesk_, 120s)) {
      status = *exited;
    } else {
      ::kill(hubdesk_, SIGKILL);
      ::waitpid(hubdesk_, nullptr, 0);
      status = -1;
    }
    hubdesk_ = -1;
  }
  if (script_ >= 0) ::close(script_);
  script_ = -1;
  if (driver_ > 0) {
    ::kill(driver_, SIGTERM);
    ::waitpid(driver_, nullptr, 0);
    driver_ = -1;
  }
  return status;
}

void HubDeskComputer::dumpLogs() const {
  for (const char* file : {"hubdesk.out", "hubdesk.log", "tree.txt", "stack.txt", "driver.log"}) {
    std::istringstream lines(readFile(root_ / file));
    int count = 0;
    for (std::string line; std::getline(lines, line) && ++count <= 300;)
      std::fprintf(stderr, "%s %s: %s\n", name_.c_str(), file, line.c_str());
  }
}

void TwoComputersTest::SetUp() {
  discoveryPort_ = FreeDiscoveryPort();
  ASSERT_NE(discoveryPort_, 0) << "no free UDP port";
  a_ = std::make_unique<HubDeskComputer>("HOST-A", discoveryPort_);
  b_ = std::make_unique<HubDeskComputer>("HOST-B", discoveryPort_);
  ASSERT_TRUE(a_->startDriverHost()) << "A's driver host did not start";
  ASSERT_TRUE(b_->startDriverHost()) << "B's driver host did not start";
}

void TwoComputersTest::TearDown() {
  // Hub Desk gives its devices back through its driver as it ends: the box stays until both did.
  for (auto* computer : {a_.get(), b_.get()}) {
    if (computer == nullptr) continue;
    // A sanitizer's report ends the program with another status.
    EXPECT_EQ(computer->stop(), 0) << computer->name() << "'s hubdesk did not end cleanly";
    if (HasFailure()) computer->dumpLogs();
  }
  box_.reset();
  a_.reset();
  b_.reset();
}

tethra::serverbox::ServerBox& TwoComputersTest::startBox(const std::vector<std::string>& devices) {
  int third = static_cast<int>((HUBDESK_TEST_OCTET + ::getpid()) % 200) + 20;
  for (int attempt = 0; attempt < 20; ++attempt, third = (third + 1) % 220 + 20) {
    tethra::serverbox::ServerBoxConfig config;
    config.address = "127.0." + std::to_string(third) + ".10";
    config.devices = tethra::serverbox::buildDeviceSet(devices);
    config.announcement.serverName = "Office";
    config.announcement.mac[5] = 1;
    config.announceAddress = "127.255.255.255";
    config.announcePort = discoveryPort_;
    config.announceInterval = 1s;
    // A box keeps an idle connection alive: the driver ends one that brings no byte for 10 s, and the
    // steps of a request leave the connections idle longer than that on a loaded machine.
    config.keepAliveInterval = 2s;
    auto box = std::make_unique<tethra::serverbox::ServerBox>(std::move(config));
    try {
      box->start();
    } catch (const std::system_error&) {
      continue;  // the address is taken by another test process
    }
    box_ = std::move(box);
    return *box_;
  }
  throw std::runtime_error("no free loopback address for the box");
}

void TwoComputersTest::startBoth(bool scripted, size_t devices) {
  a_->startHubDesk(scripted);
  b_->startHubDesk(scripted);
  for (auto* computer : {a_.get(), b_.get()}) {
    const std::string picture =
        computer->waitForTree([&](const std::string& p) { return boxDevices(p).size() == devices; });
    ASSERT_EQ(boxDevices(picture).size(), devices) << computer->name() << " never showed the box's devices:\n"
                                                   << picture;
  }
}

bool TwoComputersTest::waitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
  return waitFor(done, limit);
}

std::vector<std::string> TwoComputersTest::boxDevices(const std::string& picture) const {
  // The box's server line, then its device lines up to the next server.
  std::vector<std::string> lines;
  const size_t server = picture.find(" - " + box_->address() + "\"");
  if (server == std::string::npos) return lines;
  std::istringstream rest(picture.substr(picture.find('\n', server) + 1));
  for (std::string line; std::getline(rest, line) && line.starts_with("  device ");) lines.push_back(line);
  return lines;
}

std::string TwoComputersTest::deviceLine(const std::string& picture, const std::string& kind) const {
  for (const std::string& line : boxDevices(picture)) {
    if (line.ends_with("(" + kind + ")")) return line;
  }
  return {};
}

std::string TwoComputersTest::itemText(const std::string& line) {
  const size_t open = line.find('"');
  const size_t close = line.find('"', open + 1);
  return open == std::string::npos || close == std::string::npos ? std::string()
                                                                 : line.substr(open + 1, close - open - 1);
}
