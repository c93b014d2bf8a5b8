#pragma once
// The 8-byte setup packet of a control transfer, decoded little-endian by offset.
#include <array>
#include <cstdint>

#include "testbed/serverbox/byte_writer.h"

namespace tethra::serverbox {

struct SetupPacket {
  uint8_t requestType = 0;  // bit 7 IN; bits 5-6 standard, class, vendor; bits 0-4 recipient
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;

  static SetupPacket decode(const std::array<uint8_t, 8>& b) {
    return {b[0], b[1], loadU16(&b[2]), loadU16(&b[4]), loadU16(&b[6])};
  }

  bool directionIn() const { return (requestType & 0x80) != 0; }
  uint8_t type() const { return requestType & 0x60; }  // kStandard, kClass or kVendor
  uint8_t recipient() const { return requestType & 0x1F; }

  static constexpr uint8_t kStandard = 0x00;
  static constexpr uint8_t kClass = 0x20;
  static constexpr uint8_t kVendor = 0x40;
  static constexpr uint8_t kToDevice = 0;
  static constexpr uint8_t kToInterface = 1;
  static constexpr uint8_t kToEndpoint = 2;
};

}  // namespace tethra::serverbox
