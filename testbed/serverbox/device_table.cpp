#include "testbed/serverbox/device_table.h"

#include <stdexcept>

namespace tethra::serverbox {
namespace {

void validate(const SimulatedDevice& d) {
  if (d.devNO > wire::kMaxDevNo) throw std::invalid_argument("devNO above 127");
  if (d.configuration.size() > 0xFFFF) throw std::invalid_argument("configuration longer than 65535 bytes");
  if (d.owner.size() > wire::kMaxOwnerBytes) throw std::invalid_argument("owner longer than 64 bytes");
  for (const std::string* s : {&d.manufacturer, &d.product, &d.serial}) {
    if (s->size() > wire::kMaxStringBytes) throw std::invalid_argument("device text longer than 128 bytes");
  }
}

}  // namespace

DeviceTable::DeviceTable(const std::vector<SimulatedDevice>& devices) {
  for (const SimulatedDevice& d : devices) add(d);
}

std::shared_ptr<BoxDevice> DeviceTable::find(uint8_t devNO) const {
  std::lock_guard lock(mutex_);
  for (const auto& d : devices_) {
    if (d->devNO() == devNO) return d;
  }
  return nullptr;
}

std::vector<std::shared_ptr<BoxDevice>> DeviceTable::all() const {
  std::lock_guard lock(mutex_);
  return devices_;
}

std::vector<SimulatedDevice> DeviceTable::records() const {
  std::vector<SimulatedDevice> out;
  for (const auto& d : all()) out.push_back(d->record());
  return out;
}

std::shared_ptr<BoxDevice> DeviceTable::add(SimulatedDevice device) {
  validate(device);
  auto created = std::make_shared<BoxDevice>(std::move(device));
  std::lock_guard lock(mutex_);
  if (devices_.size() >= 255) throw std::invalid_argument("more devices than a list can count");
  for (const auto& d : devices_) {
    if (d->devNO() == created->devNO()) throw std::invalid_argument("duplicate devNO");
  }
  devices_.push_back(created);
  return created;
}

std::shared_ptr<BoxDevice> DeviceTable::remove(uint8_t devNO) {
  std::lock_guard lock(mutex_);
  for (auto it = devices_.begin(); it != devices_.end(); ++it) {
    if ((*it)->devNO() == devNO) {
      auto removed = *it;
      devices_.erase(it);
      return removed;
    }
  }
  return nullptr;
}

}  // namespace tethra::serverbox
