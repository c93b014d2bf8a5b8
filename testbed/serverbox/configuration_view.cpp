#include "testbed/serverbox/configuration_view.h"

#include <algorithm>

#include "testbed/serverbox/byte_writer.h"

namespace tethra::serverbox {
namespace {

constexpr uint8_t kTypeConfiguration = 0x02;
constexpr uint8_t kTypeInterface = 0x04;
constexpr uint8_t kTypeEndpoint = 0x05;
constexpr uint8_t kTypeHid = 0x21;
constexpr uint8_t kTypeSuperSpeedCompanion = 0x30;
constexpr uint8_t kHidClass = 3;

}  // namespace

ConfigurationView ConfigurationView::parse(std::span<const uint8_t> bytes) {
  ConfigurationView v;
  size_t at = 0;
  while (at + 2 <= bytes.size()) {
    const uint8_t length = bytes[at];
    const uint8_t type = bytes[at + 1];
    if (length < 2 || at + length > bytes.size()) break;
    const uint8_t* d = bytes.data() + at;
    if (type == kTypeConfiguration && length >= 9) {
      v.configurationValue_ = d[5];
      v.attributes_ = d[7];
    } else if (type == kTypeInterface && length >= 9) {
      v.interfaces_.push_back({d[2], d[3], d[5], d[6], d[7], {}});
    } else if (type == kTypeHid && !v.interfaces_.empty() &&
               v.interfaces_.back().interfaceClass == kHidClass) {
      v.interfaces_.back().hidDescriptor.assign(d, d + length);
    } else if (type == kTypeEndpoint && length >= 7 && !v.interfaces_.empty()) {
      v.endpoints_.push_back(
          {d[2], static_cast<uint8_t>(d[3] & 3), loadU16(d + 4), 0, v.interfaces_.size() - 1});
    } else if (type == kTypeSuperSpeedCompanion && length >= 6 && !v.endpoints_.empty()) {
      EndpointInfo& e = v.endpoints_.back();
      const unsigned exponent = d[3] & 0x1F;
      if (e.transferType == kBulk && exponent > 0) e.maxStreams = 1u << exponent;
    }
    at += length;
  }
  return v;
}

const EndpointInfo* ConfigurationView::endpoint(uint8_t address) const {
  for (const EndpointInfo& e : endpoints_) {
    if (e.address == address) return &e;
  }
  return nullptr;
}

uint32_t ConfigurationView::maxStreams(uint8_t address) const {
  uint32_t most = 0;
  for (const EndpointInfo& e : endpoints_) {
    if (e.address == address) most = std::max(most, e.maxStreams);
  }
  return most;
}

bool ConfigurationView::hasInterface(uint8_t interfaceClass, uint8_t subclass, uint8_t protocol) const {
  return std::any_of(interfaces_.begin(), interfaces_.end(), [&](const InterfaceInfo& i) {
    return i.interfaceClass == interfaceClass && i.subclass == subclass && i.protocol == protocol;
  });
}

}  // namespace tethra::serverbox
