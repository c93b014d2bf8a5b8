// Install: starts the driver installer from its own folder with "install" (see setup_launcher.h).
#include "platform/sysroot/sysroot.h"
#include "platform/win32/setup_libraries.h"
#include "tools/launchers/setup_launcher.h"

int main() {
  if (!tethra::sysroot::usableRoot("Install")) return 1;  // as every launcher ends
  win32::registerSetupLibraries();
  return launcher::installMain();
}
