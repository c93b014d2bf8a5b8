#include "tests/hubdesk_driver/driver_host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

pid_t StartDriverHost(const std::string& program, const std::string& logPath, std::chrono::seconds limit) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  std::string path = program;
  std::string option = "--log";
  std::string log = logPath;
  const pid_t host = ::fork();
  if (host == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    char* argv[] = {path.data(), option.data(), log.data(), nullptr};
    ::execv(path.c_str(), argv);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (host > 0 && text.find("ready:") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{out[0], POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (host > 0 && text.find("ready:") == std::string::npos) {
    ::kill(host, SIGTERM);
    ::waitpid(host, nullptr, 0);
    return -1;
  }
  return host;
}
