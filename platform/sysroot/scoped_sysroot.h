#pragma once
/*
 * A fresh, empty sysroot for one test.
 *
 * Promises: construction makes a new temporary folder and points TETHRA_SYSROOT at it (so child
 * processes started by the test share it); destruction closes this process's registry store,
 * restores the previous TETHRA_SYSROOT and removes the folder with everything in it.
 * Does not: make the environment change safe while other threads read it; create it before
 * starting threads and destroy it after joining them.
 */
#include <filesystem>
#include <optional>
#include <string>

namespace tethra::sysroot {

class ScopedSysroot {
 public:
  ScopedSysroot();
  ~ScopedSysroot();
  ScopedSysroot(const ScopedSysroot&) = delete;
  ScopedSysroot& operator=(const ScopedSysroot&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> previous_;
};

}  // namespace tethra::sysroot
