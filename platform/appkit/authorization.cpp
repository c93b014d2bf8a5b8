/*
 * Keeps the live authorization references and the child processes started through them. A
 * reference gains rights in AuthorizationCreate or AuthorizationCopyRights, which consult the
 * machine's answer file, and AuthorizationExecuteWithPrivileges demands the execute right before
 * it forks. A started child stays in gChildren until reapChildren() moves its status to gEnded,
 * where childExitStatus() finds it. One lock, gLock, guards these tables and the rights inside
 * each live reference.
 */
#include "platform/appkit/authorization.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/sysroot/sysroot.h"

struct appkit::AuthorizationOpaqueRef {
  std::set<std::string> rights;
};

namespace appkit {
namespace {

std::mutex gLock;
std::set<AuthorizationRef> gLive;
std::set<pid_t> gChildren;
std::map<pid_t, int> gEnded;

// Looks the pointer up without following it, so an unknown one does no harm; the caller holds
// gLock.
bool live(AuthorizationRef ref) { return ref != nullptr && gLive.count(ref) != 0; }

std::string machineAnswer() {
  std::ifstream in(tethra::sysroot::root() / "etc" / "authorization");
  std::string word;
  in >> word;
  return word;
}

// All or nothing, with gLock held by the caller: new rights gather in granted and reach the
// reference only once the whole request has passed. With flags 3 and the answer "grant", asking
// for kAuthorizationRightExecute and then "x" is denied, and the reference keeps just what it had.
OSStatus copyRightsLocked(AuthorizationRef ref, const AuthorizationRights& rights, AuthorizationFlags flags) {
  if (rights.items.empty()) return errAuthorizationSuccess;
  std::set<std::string> granted;
  for (const std::string& right : rights.items) {
    if (ref->rights.count(right)) continue;
    if (right != kAuthorizationRightExecute) return errAuthorizationDenied;
    if (!(flags & kAuthorizationFlagExtendRights) || !(flags & kAuthorizationFlagInteractionAllowed))
      return errAuthorizationInteractionNotAllowed;
    std::string answer = machineAnswer();
    if (answer == "cancel") return errAuthorizationCanceled;
    if (answer != "grant") return errAuthorizationDenied;
    granted.insert(right);
  }
  ref->rights.insert(granted.begin(), granted.end());
  return errAuthorizationSuccess;
}

}  // namespace

OSStatus AuthorizationCreate(const AuthorizationRights* rights, AuthorizationFlags flags, AuthorizationRef* authorization) {
  if (authorization == nullptr) return errAuthorizationInvalidSet;
  auto ref = std::make_unique<AuthorizationOpaqueRef>();
  std::lock_guard<std::mutex> guard(gLock);
  if (rights != nullptr) {
    OSStatus status = copyRightsLocked(ref.get(), *rights, flags);
    // The unique_ptr frees the new reference here, and *authorization stays as the caller had it.
    if (status != errAuthorizationSuccess) return status;
  }
  *authorization = ref.release();
  gLive.insert(*authorization);
  return errAuthorizationSuccess;
}

OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights& rights, AuthorizationFlags flags) {
  std::lock_guard<std::mutex> guard(gLock);
  if (!live(authorization)) return errAuthorizationInvalidRef;
  return copyRightsLocked(authorization, rights, flags);
}

bool authorizationHoldsRight(AuthorizationRef authorization, const std::string& right) {
  std::lock_guard<std::mutex> guard(gLock);
  return live(authorization) && authorization->rights.count(right) != 0;
}

OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization, const std::string& pathToTool,
                                            AuthorizationFlags, const std::vector<std::string>& arguments,
                                            pid_t* childPid) {
  if (!authorizationHoldsRight(authorization, kAuthorizationRightExecute)) {
    // Locked only now because authorizationHoldsRight takes gLock itself and the mutex is not
    // recursive.
    std::lock_guard<std::mutex> guard(gLock);
    return live(authorization) ? errAuthorizationDenied : errAuthorizationInvalidRef;
  }
  struct stat info;
  if (pathToTool.empty() || pathToTool[0] != '/' || ::stat(pathToTool.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      ::access(pathToTool.c_str(), X_OK) != 0)
    return errAuthorizationToolExecuteFailure;

  std::vector<std::string> strings{pathToTool};
  strings.insert(strings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into strings, so strings must not change until the exec. Both are built before the
  // fork because the child of a threaded process should not allocate: another thread may have held
  // the heap's lock.
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // The exec's failure comes back through a pipe that closes on a successful exec.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errAuthorizationToolExecuteFailure;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return errAuthorizationToolExecuteFailure;
  }
  // The child leaves by _exit, so the exit handlers and stdio buffers copied from the parent are
  // not run or flushed twice.
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    int error = errno;
    [[maybe_unused]] ssize_t n = ::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  int error = 0;
  ssize_t n;
  // The parent has closed its own write end, without which this read would never see the pipe end.
  // A started program gives n = 0, a failed exec the bytes of its errno.
  do {
    n = ::read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n > 0) {
    ::waitpid(pid, nullptr, 0);
    return errAuthorizationToolExecuteFailure;
  }
  {
    std::lock_guard<std::mutex> guard(gLock);
    gChildren.insert(pid);
  }
  if (childPid) *childPid = pid;
  return errAuthorizationSuccess;
}

OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags) {
  std::lock_guard<std::mutex> guard(gLock);
  if (!live(authorization)) return errAuthorizationInvalidRef;
  gLive.erase(authorization);
  delete authorization;
  return errAuthorizationSuccess;
}

void reapChildren() {
  std::lock_guard<std::mutex> guard(gLock);
  // Waits for each known pid separately, so children started elsewhere keep their status for their
  // own parent code; WNOHANG leaves running ones in the set.
  for (auto it = gChildren.begin(); it != gChildren.end();) {
    int status = 0;
    if (::waitpid(*it, &status, WNOHANG) == *it) {
      gEnded[*it] = status;
      it = gChildren.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<int> childExitStatus(pid_t pid) {
  std::lock_guard<std::mutex> guard(gLock);
  auto it = gEnded.find(pid);
  if (it == gEnded.end()) return std::nullopt;
  // This is the raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS: on Linux an
  // exit code of 3 is stored as 768.
  return it->second;
}

}  // namespace appkit
