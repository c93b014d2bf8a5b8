// The install tool's stand-in: logs its arguments to <sysroot>/var/log/Tool_install.log, one run per
// line, and posts the distributed notification "toolRet", as the real tool does when it has finished.
#include <string>

#include "platform/appkit/notification_center.h"
#include "platform/appkit/system_commands.h"
#include "platform/sysroot/sysroot.h"

int main(int argc, char** argv) {
  if (!tethra::sysroot::usableRoot("tethra_install_tool")) return 1;
  std::string line = "Tool_install";
  for (int i = 1; i < argc; ++i) line += " [" + std::string(argv[i]) + "]";
  if (!appkit::appendLine(tethra::sysroot::root() / "var" / "log" / "Tool_install.log", line)) return 1;
  appkit::postDistributedNotification("toolRet");
  return 0;
}
