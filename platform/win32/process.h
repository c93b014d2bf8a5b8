#pragma once
/*
 * Child processes: CreateProcessW of one program file, TerminateProcess, GetExitCodeProcess, and the
 * process handle as a waitable object.
 *
 * Promises: CreateProcessW starts exactly the file the application name gives (a Windows path inside
 * the sysroot, file_path.h) with that path as its only argument, as an argument vector, never a shell
 * line; it inherits the environment and no handles of ours (they are all close-on-exec). A file that
 * is not there gives ERROR_FILE_NOT_FOUND, one that cannot be run ERROR_ACCESS_DENIED. hProcess and
 * hThread are two handles of the one started process, both signalled when it has ended;
 * dwProcessId and dwThreadId are its process id. Every child is reaped by the stand-in as soon as it
 * ends (before a wait on it returns), so none is left a zombie whether or not anybody waits for it.
 * TerminateProcess kills a running child (the kill cannot reach another process that took its id later: the
 * child is reaped only after it is marked ended); on an ended one it fails with ERROR_ACCESS_DENIED, as on
 * the platform. GetExitCodeProcess gives STILL_ACTIVE until the child has ended, then the code it exited
 * with, or the code TerminateProcess was given (128 + the signal's number for one ended by another signal).
 * Does not: parse a command line (commandLine must be null), take security attributes, inherited
 * handles, creation flags, another environment or current folder (ERROR_NOT_SUPPORTED), read the
 * start-up information, or know the child's threads.
 */
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32/thread.h"
#include "platform/win32/win32_types.h"

struct SECURITY_ATTRIBUTES;

struct STARTUPINFOW {
  DWORD cb;
};

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};

BOOL CreateProcessW(const WCHAR* applicationName, WCHAR* commandLine, SECURITY_ATTRIBUTES* processAttributes,
                    SECURITY_ATTRIBUTES* threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    void* environment, const WCHAR* currentDirectory, STARTUPINFOW* startupInfo,
                    PROCESS_INFORMATION* processInformation);
BOOL TerminateProcess(HANDLE process, UINT exitCode);
BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode);

namespace win32 {

// Starts the program file (a host path) with these arguments after its own name, as CreateProcessW
// does; its process handle, or null with `error` set.
HANDLE startProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                    DWORD& error);

}  // namespace win32
