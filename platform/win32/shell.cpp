/*
 * Records each ShellExecuteW call and hands acceptable web addresses to an external opener
 * program. The records and the opener command share one process-wide state behind a mutex;
 * ShellExecuteW copies the opener out under that lock, then checks the address and spawns without
 * holding it. Recording comes first, so refused calls are in the list too.
 */
#include "platform/win32/shell.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace win32 {
namespace {

struct ShellState {
  std::mutex mutex;
  std::vector<ShellExecuteRecord> records;
  std::vector<std::string> opener;
};

ShellState& state() {
  static ShellState s;
  return s;
}

std::u16string text(const WCHAR* value) {
  return value == nullptr ? std::u16string() : std::u16string(value);
}

bool isWebAddress(std::u16string_view file) {
  return file.starts_with(u"http://") || file.starts_with(u"https://");
}

// The address leaves as UTF-8; only printable ASCII reaches the opener, so no byte of it can be taken
// for anything but part of the one argument it is.
bool asciiAddress(std::u16string_view file, std::string& out) {
  for (const char16_t c : file) {
    if (c <= 0x20 || c >= 0x7F) return false;
    out.push_back(static_cast<char>(c));
  }
  return true;
}

// The vector is taken by value because argv points into its strings, which must live until
// posix_spawnp returns. A failed spawn is dropped here, so ShellExecuteW still reports success.
void startOpener(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return;
  try {
    // The wait reaps the child without holding up the caller; EINTR only restarts it.
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // When no thread can be created, the caller itself waits until the opener exits.
    int status = 0;
    waitpid(pid, &status, 0);
  }
}

}  // namespace

std::vector<ShellExecuteRecord> shellExecuteRecords() {
  std::lock_guard lock(state().mutex);
  return state().records;
}

void clearShellExecuteRecords() {
  std::lock_guard lock(state().mutex);
  state().records.clear();
}

void setUrlOpener(std::vector<std::string> program) {
  std::lock_guard lock(state().mutex);
  state().opener = std::move(program);
}

}  // namespace win32

HINSTANCE ShellExecuteW(HWND, const WCHAR* operation, const WCHAR* file, const WCHAR*, const WCHAR*,
                        int showCommand) {
  const std::u16string verb = win32::text(operation);
  const std::u16string target = win32::text(file);
  std::vector<std::string> opener;
  {
    std::lock_guard lock(win32::state().mutex);
    win32::state().records.push_back({verb, target, showCommand});
    opener = win32::state().opener;
  }
  std::string address;
  // An address with a space in it passes the prefix test but fails asciiAddress, so the result is
  // 31.
  if ((!verb.empty() && verb != u"open") || !win32::isWebAddress(target) ||
      !win32::asciiAddress(target, address))
    return reinterpret_cast<HINSTANCE>(SE_ERR_NOASSOC);
  if (!opener.empty()) {
    opener.push_back(std::move(address));
    win32::startOpener(std::move(opener));
  }
  return reinterpret_cast<HINSTANCE>(intptr_t{42});
}
