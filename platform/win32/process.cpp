#include "platform/win32/process.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/win32/file_path.h"
#include "platform/win32/waitable_object.h"
#include "platform/win32/win32_error.h"

extern char** environ;

namespace win32 {
namespace {

class ProcessObject final : public WaitableObject {
 public:
  explicit ProcessObject(pid_t pid) : pid_(pid) {}

  pid_t pid() const { return pid_; }

  // Runs on the process's own waiter thread. The child is reaped and marked ended in one step under the
  // lock TerminateProcess takes, so a kill never meets an id that another process has taken since, and a
  // waiter that wakes finds no zombie left.
  void awaitEnd() {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == -1 && errno == EINTR) {
    }
    std::lock_guard lock(detail::dispatcherLock());
    int status = 0;
    while (waitpid(pid_, &status, 0) == -1 && errno == EINTR) {
    }
    if (!terminated_) {
      exitCode_ = info.si_code == CLD_EXITED ? static_cast<DWORD>(info.si_status)
                                             : 128 + static_cast<DWORD>(info.si_status);
    }
    ended_ = true;
    wakeWaiters();
  }

  bool terminate(UINT exitCode) {
    std::lock_guard lock(detail::dispatcherLock());
    if (ended_ || terminated_) return !ended_;
    if (kill(pid_, SIGKILL) != 0) return false;
    terminated_ = true;
    exitCode_ = exitCode;
    return true;
  }

  DWORD exitCode() const {
    std::lock_guard lock(detail::dispatcherLock());
    return ended_ ? exitCode_ : STILL_ACTIVE;
  }

 private:
  bool isSignalled() const override { return ended_; }

  const pid_t pid_;
  bool ended_ = false;       // under the dispatcher lock
  bool terminated_ = false;  // under the dispatcher lock
  DWORD exitCode_ = 0;
};

DWORD spawnError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case ENOEXEC:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    default:
      return ERROR_NOT_ENOUGH_MEMORY;
  }
}

std::shared_ptr<ProcessObject> spawn(const std::filesystem::path& path, const std::vector<std::string>& extra,
                                     DWORD& error) {
  std::string program = path.string();
  std::vector<std::string> args = extra;
  std::vector<char*> arguments = {program.data()};
  for (std::string& argument : args) arguments.push_back(argument.data());
  arguments.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn (not posix_spawnp): the path is taken as it stands, never searched or handed to a shell.
  if (const int code = posix_spawn(&pid, program.c_str(), nullptr, nullptr, arguments.data(), environ);
      code != 0) {
    error = spawnError(code);
    return nullptr;
  }
  auto object = std::make_shared<ProcessObject>(pid);
  try {
    std::thread([object] { object->awaitEnd(); }).detach();
  } catch (const std::system_error&) {
    // Without its waiter the child could neither be reaped nor waited for: take it back at once.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  return object;
}

}  // namespace

HANDLE startProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                    DWORD& error) {
  const auto object = spawn(program, arguments, error);
  return object ? insertObject(object) : nullptr;
}

}  // namespace win32

BOOL CreateProcessW(const WCHAR* applicationName, WCHAR* commandLine, SECURITY_ATTRIBUTES* processAttributes,
                    SECURITY_ATTRIBUTES* threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    void* environment, const WCHAR* currentDirectory, STARTUPINFOW*,
                    PROCESS_INFORMATION* processInformation) {
  if (applicationName == nullptr || processInformation == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (commandLine != nullptr || processAttributes != nullptr || threadAttributes != nullptr ||
      inheritHandles || creationFlags != 0 || environment != nullptr || currentDirectory != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  const auto path = win32::hostPath(applicationName);
  if (!path) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  DWORD error = ERROR_SUCCESS;
  const std::shared_ptr<win32::ProcessObject> object = win32::spawn(*path, {}, error);
  if (!object) {
    SetLastError(error);
    return FALSE;
  }
  const pid_t pid = object->pid();
  processInformation->hProcess = win32::insertObject(object);
  processInformation->hThread = win32::insertObject(object);
  processInformation->dwProcessId = static_cast<DWORD>(pid);
  processInformation->dwThreadId = static_cast<DWORD>(pid);
  return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
  auto object = win32::referenceObject<win32::ProcessObject>(process);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!object->terminate(exitCode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode) {
  auto object = win32::referenceObject<win32::ProcessObject>(process);
  if (!object || exitCode == nullptr) {
    SetLastError(object ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *exitCode = object->exitCode();
  return TRUE;
}
