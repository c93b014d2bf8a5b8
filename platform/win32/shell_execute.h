#pragma once
/*
 * ShellExecuteExA for starting one program file, the way the setup launchers start the driver
 * installer.
 *
 * Promises: with the default verb (null or "open") and a file that is a program (a Windows path on
 * drive C:, relative ones taken from the current directory, file_access.h), the program is started as
 * CreateProcessW starts it (process.h) with the parameters split at blanks as its further arguments;
 * nothing is handed to a shell. With SEE_MASK_NOCLOSEPROCESS hProcess is its process handle, to wait
 * for and close. A missing file gives FALSE with ERROR_FILE_NOT_FOUND and hInstApp SE_ERR_FNF; a
 * folder or a file that cannot run ERROR_ACCESS_DENIED (SE_ERR_ACCESSDENIED); another verb, a working
 * folder or a parameter with a double quote ERROR_NOT_SUPPORTED. The show command is kept but changes
 * nothing: there are no console windows here, so a hidden program's output goes where the caller's
 * goes.
 * Does not: open documents through associations, elevate, or search the PATH.
 */
#include "platform/win32/shell.h"
#include "platform/win32/win32_types.h"

constexpr DWORD SEE_MASK_DEFAULT = 0x00000000;
constexpr DWORD SEE_MASK_NOCLOSEPROCESS = 0x00000040;
constexpr intptr_t SE_ERR_FNF = 2;
constexpr intptr_t SE_ERR_ACCESSDENIED = 5;

struct SHELLEXECUTEINFOA {
  DWORD cbSize;
  ULONG fMask;
  HWND hwnd;
  const char* lpVerb;
  const char* lpFile;
  const char* lpParameters;
  const char* lpDirectory;
  int nShow;
  HINSTANCE hInstApp;
  HANDLE hProcess;
};

BOOL ShellExecuteExA(SHELLEXECUTEINFOA* info);
