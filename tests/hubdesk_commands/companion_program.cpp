#include "tests/hubdesk_commands/companion_program.h"

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/sysroot/sysroot.h"

namespace companion_program {

void installAt(const std::filesystem::path& target) {
  std::filesystem::create_directories(target.parent_path());
  // Without overwrite_existing, copy_file throws when the target is already there.
  std::filesystem::copy_file(TETHRA_COMPANION_PROGRAM, target,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(target, std::filesystem::perms::owner_all);
}

std::vector<pid_t> starts() {
  std::vector<pid_t> pids;
  // Each entry is a word and a process id; a log that does not exist yet gives an empty list.
  std::ifstream log(tethra::sysroot::runFolder() / "companion_program.log");
  std::string word;
  pid_t pid = 0;
  while (log >> word >> pid) pids.push_back(pid);
  return pids;
}

bool waitForStarts(size_t count) {
  // 1000 rounds of 10 ms, so roughly ten seconds before giving up.
  for (int i = 0; i < 1000; ++i) {
    if (starts().size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool processExists(pid_t pid) {
  return std::filesystem::exists("/proc/" + std::to_string(pid));
}

std::filesystem::path executableOf(pid_t pid) {
  // The error_code overload returns an empty path instead of throwing when the process is gone.
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
}

}  // namespace companion_program
