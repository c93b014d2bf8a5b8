#pragma once
// Where the device table shows devices to the operating system and takes them away again: the ports
// of the virtual hubs. The USB 3.0 hubs hold SuperSpeed devices on `hubPort` 1 to 30, the USB 2.0 hubs
// the others on 31 to 60; `hubPort` = (hub - 1) x 15 + port.
//
// One driver-wide object. The default is the virtual hubs themselves (virtual_hub.h), whose ports can
// take devices before the hubs are enumerated; tests install fakes with setVirtualHubs (only while no bus
// exists). Called at PASSIVE_LEVEL, never with a spin lock held; calls may come from several threads at once.
#include <functional>

#include "platform/kernel/nt_types.h"

// Told the hubPort a device is given after the port is taken and before the hub signals the change,
// so a lookup made by the enumeration that signal starts already finds the device. It runs under the
// hub's lock: it only stores.
using PortPublisher = std::function<void(LONG hubPort)>;

class VirtualHubSeam {
 public:
  static constexpr LONG kPortsPerHub = 15;
  static constexpr LONG kSuperSpeedPorts = 30;  // hubPort 1 to 30
  static constexpr LONG kHighSpeedPorts = 30;   // hubPort 31 to 60

  virtual ~VirtualHubSeam() = default;
  // Shows a SuperSpeed device on the first free port; its hubPort, or 0 when every port is taken.
  virtual LONG reportOneDeviceOnVirtualHub(const PortPublisher& publish) = 0;
  // The same on the USB 2.0 hubs for speed 0 (low), 1 (full) or 2 (high); 31 to 60, or 0.
  virtual LONG reportOneDeviceOnVirtualHub20(ULONG speed, const PortPublisher& publish) = 0;
  // Takes the device off that port; a hubPort of 0 or less does nothing.
  virtual void removeOneDeviceOnVirtualHub(LONG hubPort) = 0;
  virtual void removeOneDeviceOnVirtualHub20(LONG hubPort) = 0;
};

// The installed hubs (the default bookkeeping unless replaced).
VirtualHubSeam& virtualHubs();
// Installs hubs; null puts the default back. The object must outlive every bus that uses it.
void setVirtualHubs(VirtualHubSeam* hubs);
