// uninstall: starts the registered installation's driver installer with "uninstall" (see
// setup_launcher.h).
#include "platform/win32/setup_libraries.h"
#include "tools/launchers/setup_launcher.h"

int main() {
  win32::registerSetupLibraries();
  return launcher::uninstallMain();
}
