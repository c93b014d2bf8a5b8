#pragma once
// The setup launchers Install and uninstall: start the driver installer that matches the machine with
// the brand key and a command, and wait for it. Errors go to the error box, which here is stderr.
#include <string>

namespace launcher {

// What "IsWow64Process" (looked up by name in kernel32) reports for this process; false without it.
bool IsRunningUnderWow64();
// The program file's folder: its path up to, not including, its last '\' or '/'.
std::string GetModuleDirectory();

// The launchers' WinMain: 1 in every case.
int installMain();
int uninstallMain();

}  // namespace launcher
