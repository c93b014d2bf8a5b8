#include "tests/hubdesk_driver/driver_host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

namespace {

// Reads what the host printed, from its pipe or its output file, until the "ready:" line or the limit.
bool waitForReady(int out, const std::string& outputPath, std::chrono::seconds limit) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (text.find("ready:") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (!outputPath.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::ifstream in(outputPath);
      text.assign(std::istreambuf_iterator<char>(in), {});
      continue;
    }
    pollfd pfd{out, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(out, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text.find("ready:") != std::string::npos;
}

}  // namespace

pid_t StartDriverHost(const std::string& program, const std::string& logPath, std::chrono::seconds limit,
                      const std::vector<std::string>& arguments, const std::string& outputPath) {
  int out[2] = {-1, -1};
  if (outputPath.empty()) {
    if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  } else {
    out[1] = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (out[1] < 0) return -1;
  }
  std::vector<std::string> args = {program, "--log", logPath};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t host = ::fork();
  if (host == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  const bool ready = host > 0 && waitForReady(out[0], outputPath, limit);
  if (out[0] >= 0) ::close(out[0]);
  if (host > 0 && !ready) {
    ::kill(host, SIGTERM);
    ::waitpid(host, nullptr, 0);
    return -1;
  }
  return host;
}
