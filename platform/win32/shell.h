#pragma once
/*
 * ShellExecuteW for web addresses: the one shell call the system makes, to show a server box's own
 * configuration page in the user's browser.
 *
 * Promises: every call is recorded (verb, file, show command) for tests to read. An "open" (or null)
 * verb on an "http://" or "https://" address succeeds (a value above 32); anything else is refused
 * with SE_ERR_NOASSOC and starts nothing. A successful open starts the program set with
 * setUrlOpener, when one is set, with the address as its last argument, as an argument vector (never
 * a shell line) and reaped when it ends; with none set (the default, and what tests keep) nothing is
 * started.
 * Does not: open files or folders, take parameters or a folder, or report the browser's own failures.
 */
#include <string>
#include <vector>

#include "platform/win32/win32_types.h"

struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;

constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOW = 5;
constexpr intptr_t SE_ERR_NOASSOC = 31;

HINSTANCE ShellExecuteW(HWND window, const WCHAR* operation, const WCHAR* file, const WCHAR* parameters,
                        const WCHAR* directory, int showCommand);

namespace win32 {

struct ShellExecuteRecord {
  std::u16string operation;
  std::u16string file;
  int showCommand;
};

// The calls made so far, oldest first; clearShellExecuteRecords forgets them.
std::vector<ShellExecuteRecord> shellExecuteRecords();
void clearShellExecuteRecords();
// The opener program and its leading arguments (e.g. {"xdg-open"}, searched on PATH); empty: none.
void setUrlOpener(std::vector<std::string> program);

}  // namespace win32
