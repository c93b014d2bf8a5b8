/*
 * Installs the driver into the current sysroot when its service key is missing, starts the host as
 * a child process and watches its output for "ready:". Both StartDriverHost forms run
 * InstallDriver, forkHost and awaitReady in that order and differ in whether the output goes
 * through a pipe or a file. The port search at the end stands apart from this.
 */
#include "tests/hubdesk_driver/driver_host_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/sysroot/sysroot.h"

namespace {

// True only when the service key exists and has an ImagePath. The && order matters: `key` is used
// only after openKey succeeded.
bool installed(const std::string& service) {
  const auto store = tethra::sysroot::registry();
  tethra::sysroot::KeyId key = 0;
  tethra::sysroot::RegistryValue imagePath;
  return store &&
         store->openKey(tethra::sysroot::hiveKey(tethra::sysroot::Hive::LocalMachine),
                        "SYSTEM\\CurrentControlSet\\Services\\" + service, key) == tethra::sysroot::RegistryResult::Ok &&
         store->getValue(key, "ImagePath", imagePath) == tethra::sysroot::RegistryResult::Ok;
}

// Forks the host with its stdout on `out` (closed in the parent afterwards).
pid_t forkHost(const std::string& program, const std::string& logPath,
               const std::vector<std::string>& arguments, int out) {
  std::vector<std::string> args = {program, "--log", logPath};
  args.insert(args.end(), arguments.begin(), arguments.end());
  // These pointers lead into the strings of `args`, so `args` must not change from here until
  // execv.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t host = ::fork();
  if (host == 0) {
    ::dup2(out, STDOUT_FILENO);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out);
  return host;
}

// Reads `in` (a pipe, or a file the host writes) until it holds "ready:" or the limit passes; the host is
// stopped when it did not get ready.
pid_t awaitReady(pid_t host, int in, bool pipe, std::chrono::seconds limit) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Searches all the text so far, so a marker split over two reads, such as "rea" and "dy:", is
  // still found.
  while (host > 0 && text.find("ready:") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{in, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    // End of file on the pipe means no writer is left, so "ready:" can no longer come.
    if (n < 0 || (n == 0 && pipe)) break;
    // A file at its end: the host has not written more yet.
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    text.append(buffer, static_cast<size_t>(n > 0 ? n : 0));
  }
  ::close(in);
  if (host > 0 && text.find("ready:") == std::string::npos) {
    ::kill(host, SIGTERM);
    ::waitpid(host, nullptr, 0);
    return -1;
  }
  return host;
}

}  // namespace

bool InstallDriver(const std::string& service, const std::string& outputPath) {
  const std::string name = service.empty() ? "TethraUDSMBus" : service;
  if (installed(name)) return true;
  std::vector<std::string> args = {TETHRA_INSTALL_TOOLS, "--install"};
  if (!service.empty()) args.insert(args.end(), {"--service", service});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string output = outputPath.empty() ? "/dev/null" : outputPath;
  const pid_t child = ::fork();
  if (child == 0) {
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  // A tool ended by a signal, or the 127 from a failed execv, counts as failure; after exit code 0
  // the registry must still show the service.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && installed(name);
}

pid_t StartDriverHost(const std::string& program, const std::string& logPath, std::chrono::seconds limit) {
  if (!InstallDriver()) return -1;
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the started host; only the dup2 copy on stdout survives
  // execv. forkHost closes the parent's write end and awaitReady the read end.
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  const pid_t host = forkHost(program, logPath, {}, out[1]);
  return awaitReady(host, out[0], true, limit);
}

pid_t StartDriverHost(const std::string& program, const std::string& logPath,
                      const std::vector<std::string>& arguments, const std::string& outputPath,
                      std::chrono::seconds limit) {
  if (!InstallDriver()) return -1;
  // O_TRUNC removes a "ready:" left by an earlier host, which would otherwise end the wait at
  // once.
  const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return -1;
  // A second open has its own file position, so reading starts at 0 and does not move the host's
  // write position.
  const int in = ::open(outputPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    ::close(out);
    return -1;
  }
  const pid_t host = forkHost(program, logPath, arguments, out);
  return awaitReady(host, in, false, limit);
}

uint16_t FreeDiscoveryPort() {
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Ports lie within 20000 to 31999: pid 1000 gives 37000 % 12000 = 1000, so 21000 first, then
    // 21101. Steps of 101 do not repeat a port within the 200 attempts.
    const auto port = static_cast<uint16_t>(20000 + (::getpid() * 37 + attempt * 101) % 12000);
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(s);
    if (free) return port;
  }
  return 0;
}
