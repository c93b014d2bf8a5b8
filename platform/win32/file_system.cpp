#include "platform/win32/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/win32/file_path.h"
#include "platform/win32/win32_error.h"

namespace {

DWORD errorFromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    default:
      return ERROR_GEN_FAILURE;
  }
}

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

BOOL CreateDirectoryW(const WCHAR* path, SECURITY_ATTRIBUTES* attributes) {
  if (attributes != nullptr) return fail(ERROR_INVALID_PARAMETER);
  const auto host = win32::hostPath(path);
  if (!host) return fail(ERROR_PATH_NOT_FOUND);
  if (::mkdir(host->c_str(), 0777) != 0) return fail(errorFromErrno(errno));
  return TRUE;
}

BOOL CopyFileW(const WCHAR* existingFile, const WCHAR* newFile, BOOL failIfExists) {
  const auto from = win32::hostPath(existingFile);
  const auto to = win32::hostPath(newFile);
  if (!from || !to) return fail(ERROR_PATH_NOT_FOUND);
  const int in = ::open(from->c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(errno == ENOENT ? ERROR_FILE_NOT_FOUND : errorFromErrno(errno));
  struct stat info {};
  if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(in);
    return fail(ERROR_ACCESS_DENIED);
  }
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (failIfExists ? O_EXCL : O_TRUNC);
  const int out = ::open(to->c_str(), flags, 0666);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    return fail(error == EEXIST ? ERROR_FILE_EXISTS : errorFromErrno(error));
  }
  std::vector<char> buffer(65536);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (!writeAll(out, buffer.data(), static_cast<size_t>(n))) {
      ok = false;
      break;
    }
  }
  ::close(in);
  if (::close(out) != 0) ok = false;
  return ok ? TRUE : fail(ERROR_GEN_FAILURE);
}
