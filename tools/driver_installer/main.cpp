// TeDrvInst64 / TeDrvInst: installs and removes the client driver (see driver_installer.h).
#include "tools/driver_installer/driver_installer.h"

int main(int argc, char** argv) {
  return tedrvinst::installerMain(argc, argv);
}
