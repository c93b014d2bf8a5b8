/*
 * Routes the device table's show and remove calls to the free functions of virtual_hub.h, or to
 * another object while one is installed, through a single atomic pointer.
 */
#include "driver/virtual_hub_seam.h"

#include <atomic>

#include "driver/virtual_hub.h"

namespace {

// The real hubs.
class VirtualHubs final : public VirtualHubSeam {
 public:
  LONG reportOneDeviceOnVirtualHub(const PortPublisher& publish) override {
    // The leading :: picks the free function; without it the method would call itself.
    return ::reportOneDeviceOnVirtualHub(publish);
  }
  LONG reportOneDeviceOnVirtualHub20(ULONG speed, const PortPublisher& publish) override {
    return ::reportOneDeviceOnVirtualHub20(speed, publish);
  }
  void removeOneDeviceOnVirtualHub(LONG hubPort) override { ::removeOneDeviceOnVirtualHub(hubPort); }
  void removeOneDeviceOnVirtualHub20(LONG hubPort) override { ::removeOneDeviceOnVirtualHub20(hubPort); }
};

VirtualHubs defaultHubs;
std::atomic<VirtualHubSeam*> installedHubs{&defaultHubs};

}  // namespace

VirtualHubSeam& virtualHubs() {
  return *installedHubs.load();
}

void setVirtualHubs(VirtualHubSeam* hubs) {
  installedHubs.store(hubs != nullptr ? hubs : &defaultHubs);
}
