#pragma once
// A child process of the kext end-to-end tests (the kext host, the socket helper, the management tool)
// with its standard output read in lines, bounded in real time; and a free loopback port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace kext_e2e {

using namespace std::chrono_literals;

struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string buffer;
  std::vector<std::string> lines;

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
    out = pipeFds[0];
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      wait();
    }
    if (out >= 0) ::close(out);
  }
  // Reads lines until one matches `pattern` (a regular expression), bounded in real time. The lines read
  // stay in `lines`.
  bool waitFor(const std::string& pattern, std::chrono::seconds limit = 120s, std::string* matched = nullptr) {
    const std::regex expression(pattern);
    size_t checked = 0;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (; checked < lines.size(); ++checked) {
        if (std::regex_search(lines[checked], expression)) {
          if (matched != nullptr) *matched = lines[checked];
          return true;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{out, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
      for (size_t nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
        lines.push_back(buffer.substr(0, nl));
        buffer.erase(0, nl + 1);
      }
    }
  }
  std::string rest() {
    std::string all;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(out, chunk, sizeof chunk)) > 0) all.append(chunk, static_cast<size_t>(n));
    return all;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Ends the child with SIGTERM; its exit status, or -1 when it has not ended within the limit.
  int terminate(std::chrono::seconds limit = 60s) {
    ::kill(pid, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
};

// Runs a child to its end: its output, and its exit status in `status` when asked.
inline std::string run(const std::vector<std::string>& arguments, int* status = nullptr) {
  Child child(arguments);
  const std::string out = child.rest();
  const int code = child.wait();
  if (status != nullptr) *status = code;
  return out;
}

inline uint16_t freePort(int type) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace kext_e2e
