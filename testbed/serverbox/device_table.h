#pragma once
// The devices a running box offers, in the order they were added; devices can come and go while
// clients are connected. Thread-safe; a device found stays usable after its removal (shared).
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "testbed/serverbox/box_device.h"

namespace tethra::serverbox {

class DeviceTable {
 public:
  // Throws std::invalid_argument for a set the protocol cannot carry (see add()).
  explicit DeviceTable(const std::vector<SimulatedDevice>& devices);

  std::shared_ptr<BoxDevice> find(uint8_t devNO) const;
  std::vector<std::shared_ptr<BoxDevice>> all() const;
  // The records as a device list carries them now (current owners).
  std::vector<SimulatedDevice> records() const;

  // Throws std::invalid_argument for a devNO above 127 or in use, a 256th device, a configuration
  // longer than 65535 bytes, an owner over 64 bytes or texts over 128 bytes.
  std::shared_ptr<BoxDevice> add(SimulatedDevice device);
  // The removed device, or null when there was none.
  std::shared_ptr<BoxDevice> remove(uint8_t devNO);

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<BoxDevice>> devices_;
};

}  // namespace tethra::serverbox
