#include "tests/mfc_fltk/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>

extern char** environ;

namespace {

// Only a server that is stuck takes this long; a busy machine can take several seconds to start one.
constexpr int kStartMillis = 60000;
constexpr int kStopMillis = 2000;

void pause10ms() {
  timespec step{0, 10'000'000};
  nanosleep(&step, nullptr);
}

}  // namespace

bool VirtualDisplay::StartOn(const std::string& display, std::string& why) {
  int fds[2];
  if (pipe(fds) != 0) {
    why = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  std::string fd = std::to_string(fds[1]);
  // -noreset: by default the server regenerates when its last client leaves and refuses connections
  // for a moment, so a test whose next client connects just then would fail at random.
  const char* argv[] = {"Xvfb",       display.c_str(), "-displayfd", fd.c_str(), "-screen", "0", "800x600x24",
                        "-nolisten",  "tcp",           "-noreset",   nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    pid_ = -1;
    close(fds[0]);
    why = std::string("Xvfb cannot be started: ") + std::strerror(spawned);
    spawnFailed_ = true;
    return false;
  }
  // Xvfb writes its display number once it accepts connections; EOF means it gave up.
  std::string number;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    int left = kStartMillis - static_cast<int>((now.tv_sec - start.tv_sec) * 1000 +
                                               (now.tv_nsec - start.tv_nsec) / 1'000'000);
    pollfd p{fds[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) {
      // Not given up but silent: another display would be as slow.
      spawnFailed_ = true;
      break;
    }
    char c = 0;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (number.empty()) {
    why = "Xvfb did not report a display within " + std::to_string(kStartMillis / 1000) + " s";
    Stop();
    return false;
  }
  name_ = ":" + number;
  return true;
}

bool VirtualDisplay::Start(std::string& why) {
  // A number of our own, far from the low ones: a display that another test's server has just given up
  // can lose its socket to that server's late clean-up, so a fresh server must not take it again.
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(200, 30000);
  // Another number only when Xvfb gave up on this one (taken): it says so at once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    spawnFailed_ = false;
    if (StartOn(":" + std::to_string(pick(random)), why)) return true;
    if (spawnFailed_) return false;
  }
  return false;
}

VirtualDisplay::~VirtualDisplay() { Stop(); }

void VirtualDisplay::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int waited = 0; waited < kStopMillis; waited += 10) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    pause10ms();
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}
