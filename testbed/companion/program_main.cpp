// tethra_companion_program: the stand-in for the companion program that some builds of Hub Desk start
// from their own folder. It does nothing but run until it is terminated; so that tests can see each
// start, it appends "started <pid>" to <sysroot>/run/companion_program.log as it comes up (the sysroot
// is $TETHRA_SYSROOT, else $XDG_STATE_HOME/tethra, else ~/.local/state/tethra). Hub Desk passes it no
// arguments beyond its own path.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::filesystem::path sysroot() {
  if (const char* root = std::getenv("TETHRA_SYSROOT"); root != nullptr && *root != '\0') return root;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state != '\0')
    return std::filesystem::path(state) / "tethra";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/") / ".local/state/tethra";
}

}  // namespace

int main() {
  const std::filesystem::path run = sysroot() / "run";
  std::error_code error;
  std::filesystem::create_directories(run, error);
  if (FILE* log = std::fopen((run / "companion_program.log").c_str(), "a"); log != nullptr) {
    std::fprintf(log, "started %d\n", static_cast<int>(getpid()));
    std::fclose(log);
  }
  for (;;) pause();
}
