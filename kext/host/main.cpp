// qudsorvelle: loads the kernel extension's controller the way the platform does (init against its
// provider, the platform's resources service), serves its user client on <sysroot>/run/iokit/<class>,
// and on SIGTERM or SIGINT stops serving (every client dies), then frees the controller (its threads
// joined, its handles closed) and exits.
//
//   qudsorvelle [--admin-uid UID]... [--kernel-version N] [--boot-args "ARGS"]
//
// --admin-uid names a user that may open the user client besides root (for tests run without root).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kext/controller.h"
#include "kext/udp_receive.h"
#include "platform/iokit/io_memory.h"
#include "platform/iokit/io_user_client.h"
#include "platform/iokit/user_client_server.h"

int main(int argc, char** argv) {
  std::vector<uid_t> administrators{0};
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "usage: qudsorvelle [--admin-uid UID]... [--kernel-version N] [--boot-args ARGS]\n");
      return 2;
    }
    const char* value = argv[++i];
    if (option == "--admin-uid") {
      administrators.push_back(static_cast<uid_t>(std::strtoul(value, nullptr, 10)));
    } else if (option == "--kernel-version") {
      version_major = std::atoi(value);
    } else if (option == "--boot-args") {
      iokit::setBootArgs(value);
    } else {
      std::fprintf(stderr, "qudsorvelle: unknown option %s\n", option.c_str());
      return 2;
    }
  }
  iokit::setAdministratorUids(administrators);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // every thread started below inherits the mask

  auto* provider = new IOService("IOResources");
  provider->registerService();
  auto* controller = new ov_uds_tethra_controller;
  if (!controller->init()) {
    std::fprintf(stderr, "qudsorvelle: the controller refused to load\n");
    controller->release();
    provider->release();
    return 1;
  }
  controller->attach(provider);
  controller->registerService();
  // The discovery receiver, as the extension's start brings it up on the platform.
  udpReceiveStart();
  int status = 0;
  {
    iokit::UserClientServer server(controller, kControllerClassName);
    const IOReturn started = server.start();
    if (started != kIOReturnSuccess) {
      std::fprintf(stderr, "qudsorvelle: cannot serve the user client (0x%08X)\n", static_cast<unsigned>(started));
      status = 1;
    } else {
      std::printf("ready: %s\n", server.path().c_str());
      std::fflush(stdout);
      int received = 0;
      sigwait(&signals, &received);
    }
    server.stop();
  }
  controller->detach(provider);
  controller->release();
  provider->release();
  return status;
}
