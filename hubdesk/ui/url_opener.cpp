/*
 * Walks the search path for the desktop's opener and hands the shell the full path it finds, or an
 * empty choice. SetUpUrlOpener also keeps whether a display had no opener, and UrlOpenerMissing
 * answers false until that call has run.
 */
#include "hubdesk/ui/url_opener.h"

#include <unistd.h>

#include <atomic>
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
    // The first executable match wins: with "bin:/usr/bin" the entry "bin" is skipped and
    // /usr/bin/xdg-open is tested.
    const std::string candidate = folder + "/" + kOpener;
    if (access(candidate.c_str(), X_OK) == 0) return {candidate};
  }
  DebugLog("[hx] no %s on PATH: web addresses are only recorded, not opened\n", kOpener);
  return {};
}

namespace {
std::atomic<bool> g_openerMissing{false};
}  // namespace

void SetUpUrlOpener(bool display) {
  const char* path = std::getenv("PATH");
  std::vector<std::string> opener = ChooseUrlOpener(display, path != nullptr ? path : "");
  // Without a display the empty choice is expected, so nothing counts as missing.
  g_openerMissing = display && opener.empty();
  win32::setUrlOpener(std::move(opener));
}

bool UrlOpenerMissing() {
  return g_openerMissing;
}

std::string NoUrlOpenerNotice(const std::string& url) {
  return "The server's web page could not be opened: no web browser is set up on this computer.\n\n"
         "Open " + url + " in a web browser to configure the server.";
}
