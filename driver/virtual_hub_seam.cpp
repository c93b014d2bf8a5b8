#include "driver/virtual_hub_seam.h"

#include <atomic>
#include <bitset>
#include <mutex>

namespace {

// Which ports are taken, and nothing else.
class PortBook final : public VirtualHubSeam {
 public:
  LONG reportOneDeviceOnVirtualHub() override { return take(0, kSuperSpeedPorts); }
  LONG reportOneDeviceOnVirtualHub20(ULONG) override { return take(kSuperSpeedPorts, kHighSpeedPorts); }
  void removeOneDeviceOnVirtualHub(LONG hubPort) override { give(hubPort, 0, kSuperSpeedPorts); }
  void removeOneDeviceOnVirtualHub20(LONG hubPort) override {
    give(hubPort, kSuperSpeedPorts, kHighSpeedPorts);
  }

 private:
  LONG take(LONG first, LONG count) {
    const std::lock_guard lock(mutex_);
    for (LONG i = first; i < first + count; ++i) {
      if (!taken_[static_cast<size_t>(i)]) {
        taken_[static_cast<size_t>(i)] = true;
        return i + 1;
      }
    }
    return 0;
  }
  void give(LONG hubPort, LONG first, LONG count) {
    if (hubPort <= first || hubPort > first + count) return;
    const std::lock_guard lock(mutex_);
    taken_[static_cast<size_t>(hubPort - 1)] = false;
  }

  std::mutex mutex_;
  std::bitset<kSuperSpeedPorts + kHighSpeedPorts> taken_;
};

PortBook defaultHubs;
std::atomic<VirtualHubSeam*> installedHubs{&defaultHubs};

}  // namespace

VirtualHubSeam& virtualHubs() {
  return *installedHubs.load();
}

void setVirtualHubs(VirtualHubSeam* hubs) {
  installedHubs.store(hubs != nullptr ? hubs : &defaultHubs);
}
