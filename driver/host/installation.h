#pragma once
// What the driver installer leaves for the driver host: the service key with its ImagePath, the driver
// file that path names in the Windows folder, and the root-enumerated device node bound to the service.
// The host runs the driver only on such an installation, as the PnP manager loads a driver only for a
// device node that has it.
#include <optional>
#include <string>

namespace driver_host {

struct Installation {
  std::string deviceInstance;  // "ROOT\USB\0000"
};

// The installation of the service, or nothing with the reason in `why`.
std::optional<Installation> findInstallation(const std::string& serviceName, std::string& why);

// Names the device node in the registry entry of every device interface the driver registered, so a
// program that enumerates interfaces by device (the installer's abort) finds the node's interfaces.
void recordDeviceInterfaces(const Installation& installation);

}  // namespace driver_host
