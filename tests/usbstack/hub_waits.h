#pragma once
// Waits on the hub driver's devices for a state, not for a quiet time: a device shown or taken away on
// a port reaches the hub driver through the port's interrupt and its own reads, and on a busy machine
// that can take longer than the driver's idle time, which alone cannot tell "not yet" from "nothing".
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "platform/usbstack/enumerated_device.h"
#include "platform/usbstack/hub_driver.h"

namespace usbstack::hub_waits {

inline constexpr std::chrono::seconds kHubWait{60};

// Until `condition` holds for the devices' snapshot, then until the driver is idle; a failure shows the
// devices as they were.
template <class Condition>
::testing::AssertionResult waitForDevices(HubDriver& hubs, Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kHubWait;
  while (!condition(hubs.devices())) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return ::testing::AssertionFailure() << "the devices never got there:\n"
                                           << describeDevices(hubs.devices());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!hubs.waitIdle(kHubWait)) return ::testing::AssertionFailure() << "the hub driver never went idle";
  return ::testing::AssertionSuccess();
}

inline std::optional<EnumeratedDevice> deviceAt(const std::vector<EnumeratedDevice>& devices, ULONG rootPort,
                                                ULONG hubPort) {
  for (const EnumeratedDevice& device : devices) {
    if (device.rootPort == rootPort && device.hubPort == hubPort) return device;
  }
  return std::nullopt;
}

// The device on that port has been enumerated as far as it goes (configured or failed).
inline ::testing::AssertionResult waitForEnumerated(HubDriver& hubs, ULONG rootPort, ULONG hubPort) {
  return waitForDevices(hubs, [&](const std::vector<EnumeratedDevice>& devices) {
    const auto device = deviceAt(devices, rootPort, hubPort);
    return device.has_value() && device->state != EnumeratedDevice::State::Enumerating;
  });
}

inline ::testing::AssertionResult waitForNoDeviceAt(HubDriver& hubs, ULONG rootPort, ULONG hubPort) {
  return waitForDevices(hubs, [&](const std::vector<EnumeratedDevice>& devices) {
    return !deviceAt(devices, rootPort, hubPort);
  });
}

// The four virtual hubs on the root ports are configured.
inline ::testing::AssertionResult waitForTheHubs(HubDriver& hubs) {
  return waitForDevices(hubs, [](const std::vector<EnumeratedDevice>& devices) {
    size_t configured = 0;
    for (const EnumeratedDevice& device : devices) {
      configured += device.isHub && device.state == EnumeratedDevice::State::Configured ? 1 : 0;
    }
    return configured == 4;
  });
}

}  // namespace usbstack::hub_waits
