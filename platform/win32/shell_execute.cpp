/*
 * Starts one program file directly and reports the outcome through the BOOL, the last error and a
 * code in hInstApp. ShellExecuteExA checks the structure, resolves the file, splits the parameters
 * and starts the process, then either passes on its handle or closes it.
 */
#include "platform/win32/shell_execute.h"

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/file_access.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/process.h"
#include "platform/win32/win32_error.h"

namespace {

BOOL fail(SHELLEXECUTEINFOA* info, DWORD error, intptr_t instance) {
  info->hInstApp = reinterpret_cast<HINSTANCE>(instance);
  SetLastError(error);
  return FALSE;
}

}  // namespace

BOOL ShellExecuteExA(SHELLEXECUTEINFOA* info) {
  // These cases cannot go through fail, which writes to info: the pointer may be null or the
  // structure of another size.
  if (info == nullptr || info->cbSize != sizeof(SHELLEXECUTEINFOA) || info->lpFile == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  info->hProcess = nullptr;
  const bool defaultVerb = info->lpVerb == nullptr || std::strcmp(info->lpVerb, "open") == 0;
  const std::string parameters = info->lpParameters ? info->lpParameters : "";
  // The split below knows only blanks and could not keep a quoted parameter together.
  if (!defaultVerb || info->lpDirectory != nullptr || parameters.find('"') != std::string::npos)
    return fail(info, ERROR_NOT_SUPPORTED, SE_ERR_NOASSOC);
  const auto path = win32::resolvePath(info->lpFile);
  struct stat status {};
  if (!path || ::stat(path->c_str(), &status) != 0) return fail(info, ERROR_FILE_NOT_FOUND, SE_ERR_FNF);
  if (!S_ISREG(status.st_mode)) return fail(info, ERROR_ACCESS_DENIED, SE_ERR_ACCESSDENIED);
  std::vector<std::string> arguments;
  for (size_t at = 0; at < parameters.size();) {
    const size_t start = parameters.find_first_not_of(" \t", at);
    if (start == std::string::npos) break;
    // For "/s  /v1" the pieces are [0,2) and [4,7); no blank follows the last one, so npos is cut
    // down to the size, 7.
    const size_t end = std::min(parameters.find_first_of(" \t", start), parameters.size());
    arguments.push_back(parameters.substr(start, end - start));
    at = end;
  }
  DWORD error = ERROR_SUCCESS;
  const HANDLE process = win32::startProcess(*path, arguments, error);
  if (process == nullptr)
    return fail(info, error, error == ERROR_FILE_NOT_FOUND ? SE_ERR_FNF : SE_ERR_ACCESSDENIED);
  info->hInstApp = reinterpret_cast<HINSTANCE>(intptr_t{42});
  if ((info->fMask & SEE_MASK_NOCLOSEPROCESS) != 0) {
    info->hProcess = process;
  } else {
    // The process runs on without this handle; hProcess stays null as set above.
    CloseHandle(process);
  }
  return TRUE;
}
