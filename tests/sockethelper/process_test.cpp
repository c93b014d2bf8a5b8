// tethra_sockethelper as a process: where it finds the user client, the machine description it
// reports, and how it ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include "testbed/sockethelper/wire_format.h"
#include "tests/sockethelper/fake_user_client.h"
#include "tests/sockethelper/helper_fixture.h"

// POSIX leaves declaring environ to the program.
extern char** environ;

namespace tethra::sockethelper::testing {
namespace {

// Runs the helper program as a child with its own sysroot. A child not yet waited for is killed
// and reaped by the destructor, so a failed assertion leaves no process behind.
class HelperProcess {
 public:
  HelperProcess(const std::filesystem::path& sysroot, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), TETHRA_SOCKETHELPER);
    std::vector<char*> argv;
    // argv points into the strings, so the program name has to be inserted before this and the
    // vector left alone until the spawn.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment{"TETHRA_SYSROOT=" + sysroot.string()};
    for (char** e = environ; *e != nullptr; ++e) {
      // An inherited value is dropped, leaving the test's sysroot as the only entry of that name.
      if (std::string_view(*e).starts_with("TETHRA_SYSROOT=")) continue;
      environment.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, TETHRA_SOCKETHELPER, nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  }
  ~HelperProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  // The exit status, once it has ended by itself.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Forgets the reaped id, so the destructor cannot signal another process that has since been
    // given it.
    pid_ = -1;
    // Death by a signal maps above the exit codes expected here: SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void signal(int number) { ::kill(pid_, number); }

 private:
  pid_t pid_ = -1;
};

std::filesystem::path userClientOf(const std::filesystem::path& sysroot) {
  return sysroot / "run" / "iokit" / "ov_uds_tethra_controller";
}

TEST(HelperProcess, ReportsTheMachineDescriptionAndEndsOnSigterm) {
  TemporaryFolder sysroot;
  std::filesystem::create_directories(sysroot.path() / "machine");
  std::ofstream(sysroot.path() / "machine" / "network-adapters")
      << "eth0 6 02:00:00:00:00:01 lo 127.0.0.1/255.0.0.0 192.168.7.3/255.255.255.0\n";
  // Listens before the helper starts, so its connection finds the socket in place.
  FakeUserClient fake(userClientOf(sysroot.path()));
  HelperProcess helper(sysroot.path(), {});

  ASSERT_TRUE(fake.waitFor([](const FakeState& s) {
    // Both are awaited together, as the event read and the address report need not come in a fixed
    // order.
    return s.waitingEventReads == 1 && std::any_of(s.calls.begin(), s.calls.end(), [](const RecordedCall& c) {
             return c.selector == kSelectorReportIp;
           });
  }));
  EXPECT_EQ(fake.state().openTypes, std::vector<uint32_t>{1});
  for (const RecordedCall& call : fake.state().calls) {
    if (call.selector != kSelectorReportIp) continue;
    // Two address and mask pairs of 4 + 4 bytes fill the first 16 bytes in the order of the
    // adapter file; the zero after them shows that no third address follows directly.
    EXPECT_EQ(std::vector<uint8_t>(call.structure.begin(), call.structure.begin() + 17),
              (std::vector<uint8_t>{127, 0, 0, 1, 255, 0, 0, 0, 192, 168, 7, 3, 255, 255, 255, 0, 0}));
  }
  helper.signal(SIGTERM);
  EXPECT_EQ(helper.wait(), 0);
  // The fake notices the closed connection on its own thread, perhaps after the process was
  // reaped, hence a wait and not a plain check.
  EXPECT_TRUE(fake.waitFor([](const FakeState& s) { return !s.connected; }));
}

TEST(HelperProcess, EndsWhenTheUserClientCloses) {
  TemporaryFolder sysroot;
  // Not the path userClientOf() gives, so the test passes only if --socket is followed.
  FakeUserClient fake(sysroot.path() / "elsewhere");
  HelperProcess helper(sysroot.path(), {"--socket", (sysroot.path() / "elsewhere").string()});
  ASSERT_TRUE(fake.waitFor([](const FakeState& s) { return s.waitingEventReads == 1; }));
  fake.pushEvent(eventBytes(16, {2, 1, 0}));  // a socket is open as it goes
  // pushEvent hands the event to the waiting read before it returns, which brings the count to 0.
  // Reaching 1 again therefore means the helper has come back for another event.
  ASSERT_TRUE(fake.waitFor([](const FakeState& s) { return s.waitingEventReads == 1; }));
  fake.disconnect();
  EXPECT_EQ(helper.wait(), 0);
}

TEST(HelperProcess, FailsWithoutAUserClientAndOnABadCommandLine) {
  TemporaryFolder sysroot;
  // Nothing listens under the empty sysroot, which gives exit code 1.
  EXPECT_EQ(HelperProcess(sysroot.path(), {}).wait(), 1);
  // The cases are a mapping without "=", port 0, a port above 65535, a zero interval, an option
  // without its value and an unknown option. No user client exists here either, so code 2 instead
  // of 1 shows that the arguments themselves were refused.
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--bind-port", "20005"},
                                                    {"--connect-port", "0=1"},
                                                    {"--bind-port", "1=70000"},
                                                    {"--ip-interval", "0"},
                                                    {"--socket"},
                                                    {"--unknown"}}) {
    EXPECT_EQ(HelperProcess(sysroot.path(), arguments).wait(), 2) << arguments[0];
  }
}

}  // namespace
}  // namespace tethra::sockethelper::testing
