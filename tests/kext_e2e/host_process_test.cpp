// The kext host as a process: its refusal of a too-new kernel, and a whole run with the real socket
// helper and the management tool, ended by SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/sysroot/scoped_sysroot.h"

namespace {

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;  // the child's standard output

  explicit Child(std::vector<std::string> arguments) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(pipeFds[1], 1);
      ::close(pipeFds[0]);
      ::close(pipeFds[1]);
      std::vector<char*> argv;
      for (auto& a : arguments) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(pipeFds[1]);
    out = ::fdopen(pipeFds[0], "r");
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      wait();
    }
    if (out != nullptr) ::fclose(out);
  }
  std::string line() {
    char buffer[512];
    return std::fgets(buffer, sizeof buffer, out) != nullptr ? std::string(buffer) : std::string();
  }
  std::string rest() {
    std::string all;
    for (std::string l = line(); !l.empty(); l = line()) all += l;
    return all;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

const std::string kHost = TETHRA_KEXT_HOST_PATH;
const std::string kHelper = TETHRA_SOCKETHELPER_PATH;
const std::string kCtl = TETHRA_KEXTCTL_PATH;

TEST(KextHost, RefusesAKernelThatIsTooNew) {
  tethra::sysroot::ScopedSysroot sysroot;
  Child host({kHost, "--kernel-version", "21"});
  EXPECT_EQ(host.wait(), 1);
}

TEST(KextHost, ServesTheHelperAndTheToolAndEndsCleanlyOnSigterm) {
  tethra::sysroot::ScopedSysroot sysroot;
  const std::string me = std::to_string(::getuid());
  Child host({kHost, "--admin-uid", me});
  ASSERT_EQ(host.line().rfind("ready: ", 0), 0u);
  Child helper({kHelper});
  Child version({kCtl, "version"});
  EXPECT_EQ(version.rest(), "version 2.51\nversion: 0x00000000\n");
  EXPECT_EQ(version.wait(), 0);
  Child connect({kCtl, "connect", "127.0.0.2"});
  EXPECT_EQ(connect.rest(), "connect: 0xE00002C2\n");
  EXPECT_EQ(connect.wait(), 1);
  ::kill(host.pid, SIGTERM);
  EXPECT_EQ(host.wait(), 0);
  EXPECT_EQ(helper.wait(), 0);  // its user client closed
}

}  // namespace
