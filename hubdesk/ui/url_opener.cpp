#include "hubdesk/ui/url_opener.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "hubdesk/core/debug_log.h"
#include "platform/win32/shell.h"

namespace {

constexpr const char* kOpener = "xdg-open";

}  // namespace

std::vector<std::string> ChooseUrlOpener(bool display, const std::string& searchPath) {
  if (!display) return {};
  std::istringstream folders(searchPath);
  for (std::string folder; std::getline(folders, folder, ':');) {
    // Only absolute folders: a relative entry would make the program depend on where it was started.
    if (folder.empty() || folder.front() != '/') continue;
    const std::string candidate = folder + "/" + kOpener;
    if (access(candidate.c_str(), X_OK) == 0) return {candidate};
  }
  DebugLog("[hx] no %s on PATH: web addresses are only recorded, not opened\n", kOpener);
  return {};
}

void SetUpUrlOpener(bool display) {
  const char* path = std::getenv("PATH");
  win32::setUrlOpener(ChooseUrlOpener(display, path != nullptr ? path : ""));
}
