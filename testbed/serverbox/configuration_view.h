#pragma once
// The interfaces and endpoints of one configuration descriptor set, as the box's device models need
// them. The walk is bounded by the bytes given: a descriptor whose bLength is 0 or runs past the end
// stops it, so a broken set yields fewer entries, never an overrun.
#include <cstdint>
#include <span>
#include <vector>

namespace tethra::serverbox {

struct InterfaceInfo {
  uint8_t number = 0;
  uint8_t alternate = 0;
  uint8_t interfaceClass = 0;
  uint8_t subclass = 0;
  uint8_t protocol = 0;
  std::vector<uint8_t> hidDescriptor;  // the class descriptor 0x21 after a HID interface, if any
};

struct EndpointInfo {
  uint8_t address = 0;       // bit 7 IN
  uint8_t transferType = 0;  // 0 control, 1 isochronous, 2 bulk, 3 interrupt
  uint16_t maxPacketSize = 0;
  uint32_t maxStreams = 0;  // from a SuperSpeed companion of a bulk endpoint; 0 without streams
  size_t interface = 0;     // index into interfaces
};

class ConfigurationView {
 public:
  static constexpr uint8_t kIsochronous = 1;
  static constexpr uint8_t kBulk = 2;
  static constexpr uint8_t kInterrupt = 3;

  static ConfigurationView parse(std::span<const uint8_t> bytes);

  uint8_t configurationValue() const { return configurationValue_; }
  uint8_t attributes() const { return attributes_; }
  const std::vector<InterfaceInfo>& interfaces() const { return interfaces_; }
  const std::vector<EndpointInfo>& endpoints() const { return endpoints_; }

  // The first endpoint with this address (alternate setting 0 first); null when none.
  const EndpointInfo* endpoint(uint8_t address) const;
  const InterfaceInfo& interfaceOf(const EndpointInfo& e) const { return interfaces_[e.interface]; }
  // The most streams any alternate setting offers on this endpoint.
  uint32_t maxStreams(uint8_t address) const;
  bool hasInterface(uint8_t interfaceClass, uint8_t subclass, uint8_t protocol) const;

 private:
  uint8_t configurationValue_ = 0;
  uint8_t attributes_ = 0;
  std::vector<InterfaceInfo> interfaces_;
  std::vector<EndpointInfo> endpoints_;
};

}  // namespace tethra::serverbox
