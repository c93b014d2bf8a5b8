// qudsorvelle: loads the kernel extension's controller the way the platform does (init, then start against
// its provider, the platform's resources service, with the platform expert device present), serves its
// user client on <sysroot>/run/iokit/<class>, and attaches the operating system's EHCI host driver (the
// stand-in) to the emulated EHCI function it publishes: the driver resets and runs the controller, powers
// its ports and resets the virtual hub's port once the hub connects. On SIGTERM or SIGINT it stops the
// host driver, stops serving (every client dies), stops and frees the controller (its threads joined,
// its handles closed) and exits.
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
#include <thread>
#include <vector>

#include "kext/controller.h"
#include "kext/udp_receive.h"
#include "platform/ehci/ehci_host_driver.h"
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

  auto* platformExpert = new IOService("IOPlatformExpertDevice");
  platformExpert->registerService();
  auto* provider = new IOService("IOResources");
  provider->registerService();
  auto* controller = new ov_uds_tethra_controller;
  if (!controller->init()) {
    std::fprintf(stderr, "qudsorvelle: the controller refused to load\n");
    controller->release();
    provider->release();
    platformExpert->release();
    return 1;
  }
  controller->attach(provider);
  if (!controller->start(provider)) {
    std::fprintf(stderr, "qudsorvelle: the controller did not start\n");
    controller->stop(provider);
    controller->detach(provider);
    controller->release();
    provider->release();
    platformExpert->release();
    return 1;
  }
  // The discovery receiver, as the extension's start brings it up on the platform.
  udpReceiveStart();
  int status = 0;
  ehci::EhciHostDriver hostDriver([](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  });
  IOPCIDevice* ehciFunction = nullptr;
  {
    iokit::UserClientServer server(controller, kControllerClassName);
    const IOReturn started = server.start();
    if (started != kIOReturnSuccess) {
      std::fprintf(stderr, "qudsorvelle: cannot serve the user client (0x%08X)\n", static_cast<unsigned>(started));
      status = 1;
    } else {
      std::printf("ready: %s\n", server.path().c_str());
      std::printf("controller: %s started\n", controller->getName());
      std::fflush(stdout);
      // The operating system's EHCI driver matches the published function and brings the controller up;
      // the virtual hub connects on root port index 1 5 s after the port is powered.
      std::thread bringUp([&] {
        ehciFunction = ehci::EhciHostDriver::findController();
        if (ehciFunction == nullptr || hostDriver.start(ehciFunction) != kIOReturnSuccess) {
          std::printf("ehci: the controller did not come up\n");
        } else {
          const int port = hostDriver.waitForConnectAndReset(20000);
          if (port == 1) std::printf("controller: the virtual hub is connected on root port 1\n");
        }
        std::fflush(stdout);
      });
      int received = 0;
      sigwait(&signals, &received);
      hostDriver.abort();
      bringUp.join();
    }
    hostDriver.stop();
    server.stop();
  }
  if (ehciFunction != nullptr) ehciFunction->release();
  controller->stop(provider);
  controller->detach(provider);
  controller->release();
  provider->release();
  platformExpert->release();
  return status;
}
