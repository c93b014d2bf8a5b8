#include "tests/mfc_fltk/x_person.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern char** environ;

bool XPerson::Run(const std::vector<std::string>& arguments, std::string* output) const {
  std::vector<std::string> args = {"xdotool"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The display named, else the caller's own.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (display_.empty() || std::string(*e).rfind("DISPLAY=", 0) != 0) env.emplace_back(*e);
  if (!display_.empty()) env.push_back("DISPLAY=" + display_);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int fds[2] = {-1, -1};
  if (output != nullptr && pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output != nullptr)
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "xdotool", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (output != nullptr) {
    close(fds[1]);
    output->clear();
    char buffer[512];
    for (ssize_t got; spawned == 0 && (got = read(fds[0], buffer, sizeof buffer)) > 0;)
      output->append(buffer, static_cast<size_t>(got));
    close(fds[0]);
  }
  if (spawned != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string XPerson::ShownUnnamedWindowIds() const {
  std::string found;
  Run({"search", "--onlyvisible", "--maxdepth", "1", "--name", "^$"}, &found);
  return found;
}

int XPerson::ShownUnnamedWindows() const {
  const std::string found = ShownUnnamedWindowIds();
  int windows = 0;
  for (char c : found) windows += c == '\n' ? 1 : 0;
  return windows;
}

bool XPerson::Available(std::string& why) const {
  if (Run({"version"})) return true;
  why = "xdotool cannot be run (scripts/setup installs it)";
  return false;
}

bool XPerson::Press(int x, int y, int button) const {
  return Run({"mousemove", std::to_string(x), std::to_string(y), "mousedown", std::to_string(button)});
}

bool XPerson::Release(int button) const {
  return Run({"mouseup", std::to_string(button)});
}

bool XPerson::Click(int x, int y, int button, int holdMs) const {
  char hold[32];
  std::snprintf(hold, sizeof hold, "%.3f", holdMs / 1000.0);
  return Run({"mousemove", std::to_string(x), std::to_string(y), "mousedown", std::to_string(button), "sleep",
              hold, "mouseup", std::to_string(button)});
}

bool XPerson::DoubleClick(int x, int y) const {
  return Run(
      {"mousemove", std::to_string(x), std::to_string(y), "click", "--repeat", "2", "--delay", "80", "1"});
}

bool XPerson::Type(const std::string& text, int delayMs) const {
  return Run({"type", "--delay", std::to_string(delayMs), "--", text});
}

bool XPerson::Key(const std::string& names) const {
  return Run({"key", "--delay", "60", names});
}
