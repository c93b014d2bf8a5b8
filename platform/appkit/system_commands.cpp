/*
 * Emulates a small fixed set of system commands inside the sysroot, keeping its state in files so
 * that it outlasts the process and other processes see it. runCommand logs the command line, then
 * dispatches on argv[0]. A load leaves a "<identifier>.loaded" file with the identifier, the
 * host's pid and the name; loadedKexts() reads these back and drops those whose host has ended,
 * and the listing, the already-loaded test and unloading all build on it. A pid of 0 marks a load
 * without a host, which stays listed until kextUnload removes it.
 */
#include "platform/appkit/system_commands.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "platform/appkit/foundation.h"
#include "platform/sysroot/sysroot.h"

#ifndef TETHRA_KEXT_HOST_PATH
#define TETHRA_KEXT_HOST_PATH ""
#endif

namespace appkit {
namespace fs = std::filesystem;
namespace {

constexpr const char* kExtensionsFolder = "/Library/Extensions/";

fs::path appkitRun() { return tethra::sysroot::runFolder() / "appkit"; }
fs::path kextRun() { return tethra::sysroot::runFolder() / "kext"; }

std::string firstWord(const fs::path& file) {
  std::ifstream in(file);
  std::string word;
  in >> word;
  return word;
}

std::string joined(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& arg : argv) line += (line.empty() ? "" : " ") + arg;
  return line;
}

fs::path kextHost() {
  if (const char* env = std::getenv("TETHRA_KEXT_HOST"); env && *env) return env;
  return TETHRA_KEXT_HOST_PATH;
}

// Whether the process runs: an ended one that nobody has reaped yet (a zombie, as under an init that
// does not reap) has ended too.
bool running(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The stat line looks like "412 (name) Z 1 ...", and the name may itself contain parentheses, so
  // the last one is searched for; the state letter stands two characters after it. An unreadable
  // file counts as running.
  size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

struct LoadedKext {
  std::string bundleIdentifier;
  pid_t pid = 0;
  std::string name;
};

std::vector<LoadedKext> loadedKexts() {
  std::vector<LoadedKext> kexts;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(kextRun(), error)) {
    if (entry.path().extension() != ".loaded") continue;
    LoadedKext kext;
    std::ifstream in(entry.path());
    if (!(in >> kext.bundleIdentifier >> kext.pid >> kext.name)) continue;
    // A host that has ended (or was never a child of ours and is gone) no longer holds the extension.
    if (kext.pid > 0 && !running(kext.pid)) {
      fs::remove(entry.path(), error);
      continue;
    }
    kexts.push_back(kext);
  }
  return kexts;
}

// Starts the host detached (it outlives the caller, as a loaded extension does) and gives its pid.
pid_t startHost(const fs::path& host, const fs::path& logFile) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  // Built before fork, so that the child need not allocate memory, which could hang if another
  // thread held the allocator's lock at that moment.
  std::string hostPath = host.string(), logPath = logFile.string();
  pid_t middle = ::fork();
  if (middle < 0) return -1;
  // A double fork: the middle process leaves the caller's session, starts the host, reports its
  // pid through the pipe and exits. The caller then has only this short-lived process to reap, and
  // the host is not its child.
  if (middle == 0) {
    ::setsid();
    pid_t pid = ::fork();
    if (pid == 0) {
      // dup2 leaves close-on-exec off on its copies, so descriptors 0 to 2 survive execv while the
      // originals and the pipe close.
      int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
      int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      if (in >= 0) ::dup2(in, 0);
      char* argv[] = {hostPath.data(), nullptr};
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    [[maybe_unused]] ssize_t n = ::write(report[1], &pid, sizeof pid);
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t pid = -1;
  // A failed second fork arrives here as a reported -1, so the caller sees one failure value for
  // both cases.
  if (::read(report[0], &pid, sizeof pid) != sizeof pid) pid = -1;
  ::close(report[0]);
  ::waitpid(middle, nullptr, 0);
  return pid;
}

CommandResult kextload(const std::vector<std::string>& argv, AuthorizationRef rights) {
  if (argv.size() != 2) return {64, "usage: kextload <extension path>\n"};
  const std::string& path = argv[1];
  std::string name;
  // For "/Library/Extensions/Foo.kext", 28 characters less 20 of prefix and 5 of suffix leave the
  // 3 of "Foo". Any other form leaves name empty for the check below.
  if (path.rfind(kExtensionsFolder, 0) == 0 && path.size() > 5 && path.compare(path.size() - 5, 5, ".kext") == 0)
    name = path.substr(std::char_traits<char>::length(kExtensionsFolder),
                       path.size() - 5 - std::char_traits<char>::length(kExtensionsFolder));
  if (!validBundleIdentifier(name)) return {71, "kextload: " + path + " is not a kernel extension\n"};
  if (!authorizationHoldsRight(rights, kAuthorizationRightExecute)) return {77, "kextload: you must be running as root\n"};
  // Tested before the list of loaded extensions, so "block" gives 27 even for one that is loaded
  // already.
  if (firstWord(tethra::sysroot::root() / "etc" / "kext-policy") == "block")
    return {27, "kextload: " + path + " - extension not approved by the user\n"};

  fs::path bundle = tethra::sysroot::root() / "Library" / "Extensions" / (name + ".kext");
  std::string identifier = readPropertyList(bundle / "Contents" / "Info.plist")["CFBundleIdentifier"];
  if (!validBundleIdentifier(identifier)) identifier = "com.ruz.kext." + name;
  for (const LoadedKext& kext : loadedKexts())
    if (kext.bundleIdentifier == identifier) return {0, "kextload: " + path + " is already loaded\n"};

  // The folder must exist before the host starts, since the host's log file is opened in it.
  fs::create_directories(kextRun());
  pid_t pid = 0;
  fs::path host = kextHost();
  std::error_code error;
  if (!host.empty() && fs::is_regular_file(host, error)) {
    pid = startHost(host, kextRun() / (name + ".log"));
    if (pid <= 0) return {1, "kextload: " + path + " failed to start\n"};
  }
  // Spaces can separate the fields because the identifier and the name consist of characters that
  // validBundleIdentifier accepts.
  std::ofstream(kextRun() / (identifier + ".loaded")) << identifier << " " << pid << " " << name << "\n";
  return {0, pid > 0 ? "" : "kextload: " + path + " loaded (recorded; no kernel-extension host)\n"};
}

CommandResult kextstat() {
  std::ostringstream out;
  out << "Index Refs Address            Size       Wired      Name (Version) UUID <Linked Against>\n";
  int index = 100;
  for (const LoadedKext& kext : loadedKexts())
    out << "  " << index++ << "    0 0xffffff7f80000000 0x10000    0x10000    " << kext.bundleIdentifier
        << " (1.0.0) <" << kext.name << ">\n";
  return {0, out.str()};
}

}  // namespace

// The line and its newline go out in a single write on an O_APPEND descriptor, so writers in
// several processes do not overwrite one another. A folder that cannot be created shows up as a
// failed open, and a short write gives false too.
bool appendLine(const fs::path& file, const std::string& line) {
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::string text = line + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

CommandResult runCommand(const std::vector<std::string>& argv, AuthorizationRef rights) {
  if (argv.empty()) return {127, "command not found\n"};
  // Logged before dispatch, so refused and unknown commands are in the log too.
  appendLine(appkitRun() / "commands.log", joined(argv));
  const std::string& command = argv[0];
  if (command == "kextload" || command == "/sbin/kextload") return kextload(argv, rights);
  if (command == "kextstat" || command == "/usr/sbin/kextstat") return kextstat();
  if (command == "open" || command == "/usr/bin/open" || command == "/usr/bin/osascript") {
    appendLine(appkitRun() / "recorded.log", joined(argv));
    return {0, ""};
  }
  return {127, command + ": command not found\n"};
}

std::vector<std::string> recordedCommands() {
  std::vector<std::string> lines;
  std::ifstream in(appkitRun() / "recorded.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void kextUnload(const std::string& bundleIdentifier) {
  for (const LoadedKext& kext : loadedKexts()) {
    if (kext.bundleIdentifier != bundleIdentifier) continue;
    // Up to 1000 waits of 10 ms, about 10 seconds, let the host end by itself before SIGKILL. When
    // the first kill fails, the wait is skipped and only the record is removed.
    if (kext.pid > 0 && ::kill(kext.pid, SIGTERM) == 0) {
      // The host is not our child: wait, bounded, until it is gone.
      for (int i = 0; i < 1000 && running(kext.pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (running(kext.pid)) ::kill(kext.pid, SIGKILL);
    }
    std::error_code error;
    fs::remove(kextRun() / (bundleIdentifier + ".loaded"), error);
  }
}

void kextUnloadAll() {
  // Works on a list taken beforehand, so the files that kextUnload removes do not disturb the
  // loop.
  for (const LoadedKext& kext : loadedKexts()) kextUnload(kext.bundleIdentifier);
}

}  // namespace appkit
