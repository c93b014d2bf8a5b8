// The driver host: loads the client driver the way the platform's PnP manager would and serves its
// control device until told to stop.
//
//   tethra_client_driver [--log FILE] [--show-devices] [--demo-disk-check] [--demo-audio] [SERVICE]
//
// SERVICE is the name the driver is registered under (default "TethraUDSMBus"); its key under
// HKLM\SYSTEM\CurrentControlSet\Services in the sysroot's registry supplies the profile values of a
// service the driver does not know. The driver runs only from an installation made by the driver
// installer (installation.h): without the service key's ImagePath, the driver file it names and a
// root-enumerated device node bound to the service, the host says so on stderr and exits 3. The driver's
// device interfaces are recorded as the node's. The driver's debug lines go to stderr,
// or to FILE. Once the control device is served one line "ready: <socket path>" is printed on stdout.
// The USB stack runs above the driver's controller and enumerates the devices shown on its hub ports.
// --show-devices prints each device the stack configured (its descriptors as read) and each one removed,
// as lines starting "stack: " on stdout; --demo-disk-check writes one block of each newly configured
// mass-storage disk and reads it back through the class-driver calls, printing the result;
// --demo-audio selects the streaming setting of each newly configured speaker and plays one second of a
// tone through its isochronous OUT endpoint, printing what was sent and what failed.
// SIGTERM or SIGINT stop the transport and the stack, unload the driver and exit 0.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "driver/brand_profile.h"
#include "driver/driver_entry.h"
#include "driver/driver_events.h"
#include "driver/host/installation.h"
#include "driver/host/stack_report.h"
#include "platform/kernel/control_device_server.h"
#include "platform/kernel/guid.h"
#include "platform/kernel/unicode_string.h"
#include "platform/kernel/wdf_device_interface.h"
#include "platform/kernel/wdf_driver.h"
#include "platform/sysroot/sysroot.h"
#include "platform/usbstack/hub_driver.h"

namespace {

constexpr std::string_view kDefaultServiceName = "TethraUDSMBus";
constexpr std::string_view kServicesPath = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\";
constexpr size_t kMaxServiceNameLength = 255;  // a registry key name

struct Options {
  std::string serviceName{kDefaultServiceName};
  std::string logFile;
  bool showDevices = false;
  bool diskCheck = false;
  bool audio = false;
};

void usage(FILE* to) {
  std::fprintf(to,
               "usage: tethra_client_driver [--log FILE] [--show-devices] [--demo-disk-check] [--demo-audio] "
               "[SERVICE]\n");
}

// A service name becomes one registry key name: no separators, nothing empty or over-long.
bool validServiceName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxServiceNameLength && name.find('\\') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool parse(int argc, char** argv, Options& options, int& exitCode) {
  bool haveService = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      exitCode = 0;
      return false;
    }
    if (arg == "--log") {
      if (i + 1 >= argc) {
        usage(stderr);
        exitCode = 2;
        return false;
      }
      options.logFile = argv[++i];
    } else if (arg == "--show-devices") {
      options.showDevices = true;
    } else if (arg == "--demo-disk-check") {
      options.diskCheck = true;
    } else if (arg == "--demo-audio") {
      options.audio = true;
    } else if (!arg.starts_with("-") && !haveService) {
      options.serviceName = arg;
      haveService = true;
    } else {
      usage(stderr);
      exitCode = 2;
      return false;
    }
  }
  if (!validServiceName(options.serviceName)) {
    std::fprintf(stderr, "tethra_client_driver: invalid service name\n");
    exitCode = 2;
    return false;
  }
  return true;
}

// The kernel debug sink writes to stderr; a log file takes its place.
bool redirectLog(const std::string& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) {
    std::fprintf(stderr, "tethra_client_driver: cannot open %s: %s\n", file.c_str(), std::strerror(errno));
    return false;
  }
  const bool ok = ::dup2(fd, STDERR_FILENO) >= 0;
  ::close(fd);
  return ok;
}

// The socket of the control interface (the profile's GUID), or of the first interface when it is missing.
std::string controlSocketPath() {
  const std::string controlGuid = kernel::guidText(gBrandProfile.masterBusGuid);
  const auto interfaces = kernel::wdf::registeredDeviceInterfaces();
  for (const auto& entry : interfaces) {
    if (entry.guid == controlGuid) {
      return tethra::sysroot::deviceInterfaceSocket(entry.guid, entry.instance).string();
    }
  }
  if (!interfaces.empty()) {
    return tethra::sysroot::deviceInterfaceSocket(interfaces.front().guid, interfaces.front().instance)
        .string();
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int exitCode = 0;
  if (!parse(argc, argv, options, exitCode)) return exitCode;
  if (!options.logFile.empty() && !redirectLog(options.logFile)) return 1;

  // Every thread started from here on inherits the blocked signals; only the main thread takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  if (!tethra::sysroot::usableRoot("tethra_client_driver") || tethra::sysroot::registry() == nullptr)
    return 1;
  // The driver runs only where the driver installer put it, as the PnP manager loads it only for the
  // device node the installer bound to it.
  std::string notInstalled;
  const std::optional<driver_host::Installation> installation =
      driver_host::findInstallation(options.serviceName, notInstalled);
  if (!installation) {
    std::fprintf(stderr,
                 "tethra_client_driver: the driver is not installed (%s); install it with the driver "
                 "installer: Install, or TeDrvInst64 orvelleuds install\n",
                 notInstalled.c_str());
    return 3;
  }

  DRIVER_OBJECT driverObject;
  const OwnedUnicodeString registryPath(std::string(kServicesPath) + options.serviceName);
  NTSTATUS status = DriverEntry(&driverObject, registryPath.get());
  if (!NT_SUCCESS(status)) {
    std::fprintf(stderr, "tethra_client_driver: DriverEntry failed %08X\n", static_cast<unsigned>(status));
    kernel::wdf::unloadDriver(&driverObject);
    return 1;
  }
  status = kernel::wdf::addDevice(&driverObject);
  if (!NT_SUCCESS(status)) {
    std::fprintf(stderr, "tethra_client_driver: device add failed %08X\n", static_cast<unsigned>(status));
    kernel::wdf::unloadDriver(&driverObject);
    return 1;
  }

  driver_host::recordDeviceInterfaces(*installation);

  // The operating system's USB stack above the controller the device add created.
  std::unique_ptr<usbstack::HubDriver> hubs = usbstack::HubDriver::start();
  if (hubs == nullptr) {
    std::fprintf(stderr, "tethra_client_driver: USB stack not started\n");
    kernel::wdf::unloadDriver(&driverObject);
    return 1;
  }

  // A read returns one event, which the driver writes into the first 4096 bytes: a larger read
  // buffer would only cost the transport its allocation and zeroing.
  kernel::wdf::ControlDeviceLimits limits;
  limits.maxReadLength = kDriverEventReadBufferSize;
  kernel::wdf::ControlDeviceServer server(limits);
  status = server.start();
  if (!NT_SUCCESS(status)) {
    std::fprintf(stderr, "tethra_client_driver: control device not served %08X\n",
                 static_cast<unsigned>(status));
    hubs->stop();
    kernel::wdf::unloadDriver(&driverObject);
    hubs.reset();
    return 1;
  }
  std::printf("ready: %s\n", controlSocketPath().c_str());
  std::fflush(stdout);

  driver_host::StackReport report(*hubs, stdout, options.showDevices, options.diskCheck, options.audio);
  const bool reporting = options.showDevices || options.diskCheck || options.audio;
  const timespec pollEvery{0, 100'000'000};
  for (;;) {
    const int signal =
        reporting ? sigtimedwait(&stopSignals, nullptr, &pollEvery) : sigwaitinfo(&stopSignals, nullptr);
    if (signal == SIGTERM || signal == SIGINT) break;
    if (reporting) report.poll();
  }

  // No new request may arrive while the driver unloads. The stack sends nothing more, the driver's
  // unload cancels the root-hub request it keeps, and only then does the stack let go of the controller.
  server.stop();
  hubs->stop();
  kernel::wdf::unloadDriver(&driverObject);
  hubs.reset();
  return 0;
}
