// uninstall: starts the registered installation's driver installer with "uninstall" (see
// setup_launcher.h).
#include "platform/sysroot/sysroot.h"
#include "platform/win32/setup_libraries.h"
#include "tools/launchers/setup_launcher.h"

int main() {
  if (!tethra::sysroot::usableRoot("uninstall")) return 1;  // as every launcher ends
  win32::registerSetupLibraries();
  return launcher::uninstallMain();
}
