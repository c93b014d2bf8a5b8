// qudsorvelle as a process: its controller starts, the EHCI host-driver stand-in brings it up and sees the
// virtual hub connect on root port 1 (5 s after the port's power, on the real clock), and SIGTERM ends it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/sysroot/scoped_sysroot.h"

namespace {

// Owns the child process and the read end of its output pipe. The value -1 marks either as absent,
// and the destructor kills and reaps a child that nobody has waited for.
struct Host {
  pid_t pid = -1;
  int out = -1;
  std::string buffer;

  explicit Host(std::vector<std::string> arguments) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      // The pointers lead into the strings of arguments, which live until execv replaces the
      // process. execv needs the closing null.
      std::vector<char*> argv;
      for (auto& a : arguments) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent's copy of the write end is closed by now, so read reports the end of the output
    // once the child's side is gone.
    out = fds[0];
  }
  ~Host() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      wait();
    }
    if (out >= 0) ::close(out);
  }
  // Reads lines until one equals `wanted` (true) or the output ends or the limit passes (false).
  bool waitForLine(const std::string& wanted, std::chrono::seconds limit, std::vector<std::string>* seen) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Complete lines are used up before more is read. A partial line stays in buffer for the
      // next chunk, and lines after the wanted one stay for the next call.
      for (size_t newline = buffer.find('\n'); newline != std::string::npos; newline = buffer.find('\n')) {
        const std::string line = buffer.substr(0, newline);
        buffer.erase(0, newline + 1);
        seen->push_back(line);
        if (line == wanted) return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{out, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the deadline decides.
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      const ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }
  // Clearing pid keeps the destructor from signalling a reaped process. A normal exit gives its
  // own code and a signal gives 128 plus its number, so death by SIGTERM would be 143.
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

TEST(ControllerHost, TheEhciDriverSeesTheHubOnPort1AndSigtermEndsEverything) {
  tethra::sysroot::ScopedSysroot sysroot;
  Host host({TETHRA_KEXT_HOST_PATH, "--admin-uid", std::to_string(::getuid())});
  std::vector<std::string> seen;
  ASSERT_TRUE(host.waitForLine("controller: the virtual hub is connected on root port 1",
                               std::chrono::seconds(60), &seen))
      << ::testing::PrintToString(seen);
  const std::vector<std::string> expected = {
      "controller: ov_uds_tethra_controller started",
      "ehci: controller reset and running",
      "ehci: 2 root ports powered",
      "ehci: device connected on port 1",
      "ehci: port 1 reset and enabled",
  };
  // Matches the expected lines as an ordered subsequence: other lines may come in between, but a
  // missing or misplaced one leaves at short of the full count.
  size_t at = 0;
  for (const std::string& line : seen) {
    if (at < expected.size() && line == expected[at]) ++at;
  }
  EXPECT_EQ(at, expected.size()) << ::testing::PrintToString(seen);
  ::kill(host.pid, SIGTERM);
  // Zero requires the process to handle SIGTERM and exit by itself.
  EXPECT_EQ(host.wait(), 0);
}

}  // namespace
