#pragma once
// The stand-in companion program put where a test wants it, and what its runs left behind.
#include <sys/types.h>

#include <filesystem>
#include <vector>

namespace companion_program {

// Copies the stand-in program to `target` (folders made), runnable.
void installAt(const std::filesystem::path& target);
// The process ids of the starts logged in the current sysroot, oldest first.
std::vector<pid_t> starts();
// Waits (bounded, real time) until `count` starts are logged.
bool waitForStarts(size_t count);
// True while the process exists at all, as a zombie too.
bool processExists(pid_t pid);
// The file the process runs.
std::filesystem::path executableOf(pid_t pid);

}  // namespace companion_program
