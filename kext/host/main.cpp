// qudsorvelle: loads the kernel extension's controller the way the platform does (init, then start against
// its provider, the platform's resources service, with the platform expert device present), serves its
// user client on <sysroot>/run/iokit/<class>, and attaches the operating system's EHCI host driver (the
// stand-in) to the emulated EHCI function it publishes: the driver resets and runs the controller, powers
// its ports, and its hub driver resets the virtual hub's port once the hub connects, enumerates the hub
// and every device that appears behind it (lines "ehci: ..." and "usb: ..."). The exercise options put the
// configured devices to use (lines "disk: ...", "keyboard: ...", "audio: ..."). On SIGTERM or SIGINT it
// ends every wait on the socket helper, stops the hub driver (its devices' transfers end) and the host driver, stops serving (every client
// dies), stops and frees the controller (its threads joined, its handles closed) and exits.
//
//   qudsorvelle [--admin-uid UID]... [--kernel-version N] [--boot-args "ARGS"]
//               [--disk-check BYTES] [--disk-stream] [--keyboard-reports N] [--audio-ms MS]
//
// --admin-uid names a user that may open the user client besides root (for tests run without root).
// --disk-check writes BYTES at block 8 of each new disk and reads them back; --disk-stream reads each new
// disk 64 KiB at a time until it fails or goes; --keyboard-reports reads N reports of each new keyboard;
// --audio-ms plays MS milliseconds of a tone to each new speaker (48 kHz, 16-bit stereo: 192 bytes a frame).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kext/controller.h"
#include "kext/host/device_exerciser.h"
#include "kext/socket_relay.h"
#include "kext/udp_receive.h"
#include "platform/ehci/ehci_host_driver.h"
#include "platform/ehci/hub_driver.h"
#include "platform/iokit/io_memory.h"
#include "platform/iokit/io_user_client.h"
#include "platform/iokit/user_client_server.h"

int main(int argc, char** argv) {
  std::vector<uid_t> administrators{0};
  kext_host::ExerciseOptions exercise;
  const char* usage =
      "usage: qudsorvelle [--admin-uid UID]... [--kernel-version N] [--boot-args ARGS] [--disk-check BYTES] "
      "[--disk-stream] [--keyboard-reports N] [--audio-ms MS]\n";
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--disk-stream") {
      exercise.diskStream = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s", usage);
      return 2;
    }
    const char* value = argv[++i];
    if (option == "--admin-uid") {
      administrators.push_back(static_cast<uid_t>(std::strtoul(value, nullptr, 10)));
    } else if (option == "--kernel-version") {
      version_major = std::atoi(value);
    } else if (option == "--boot-args") {
      iokit::setBootArgs(value);
    } else if (option == "--disk-check") {
      exercise.diskCheckBytes = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
    } else if (option == "--keyboard-reports") {
      exercise.keyboardReports = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
    } else if (option == "--audio-ms") {
      exercise.audioMs = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
    } else {
      std::fprintf(stderr, "qudsorvelle: unknown option %s\n", option.c_str());
      return 2;
    }
  }
  // A disk check of more than 16 MiB would not fit the physical memory arena.
  if (exercise.diskCheckBytes > 8 * 1024 * 1024) {
    std::fprintf(stderr, "qudsorvelle: --disk-check is at most 8 MiB\n");
    return 2;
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
  std::mutex printLock;
  auto print = [&printLock](const std::string& line) {
    std::lock_guard guard(printLock);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  ehci::EhciHostDriver hostDriver(print);
  ehci::HubDriver hubs(hostDriver, print, [&print](int rootPort) {
    if (rootPort == 1) print("controller: the virtual hub is connected on root port 1");
  });
  kext_host::DeviceExerciser exerciser(hubs, exercise, print);
  IOPCIDevice* ehciFunction = nullptr;
  {
    iokit::UserClientServer server(controller, kControllerClassName);
    const IOReturn started = server.start();
    if (started != kIOReturnSuccess) {
      std::fprintf(stderr, "qudsorvelle: cannot serve the user client (0x%08X)\n",
                   static_cast<unsigned>(started));
      status = 1;
    } else {
      print("ready: " + server.path().string());
      print(std::string("controller: ") + controller->getName() + " started");
      // The operating system's EHCI driver matches the published function and brings the controller up;
      // the virtual hub connects on root port index 1 5 s after the port is powered.
      ehciFunction = ehci::EhciHostDriver::findController();
      if (ehciFunction == nullptr || hostDriver.start(ehciFunction) != kIOReturnSuccess) {
        print("ehci: the controller did not come up");
      } else {
        hubs.start(20000);
        exerciser.start();
      }
      int received = 0;
      sigwait(&signals, &received);
      // Every wait on the socket helper ends first: the helper goes with the server's stop below, and a
      // build retrying its connect would then wait for a helper that never comes, holding that stop.
      qv_relay_stop();
    }
    exerciser.stopWatching();
    hubs.stop();
    exerciser.join();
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
