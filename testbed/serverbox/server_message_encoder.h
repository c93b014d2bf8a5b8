#pragma once
// Encodes the messages the box sends, from its own reading of the protocol tables. The override
// fields let a hostile script lie about a record's lengths and numbers while the real bytes follow.
#include <cstdint>
#include <optional>
#include <vector>

#include "testbed/serverbox/simulated_device.h"

namespace tethra::serverbox {

// Values written in place of the true ones in one DeviceRecord; the bytes sent stay the true ones.
struct RecordOverrides {
  std::optional<uint8_t> devNO;
  std::optional<uint16_t> configurationLength;
  std::optional<uint32_t> ownerLength;
  std::optional<uint32_t> manufacturerLength;
  std::optional<uint32_t> productLength;
  std::optional<uint32_t> serialLength;

  bool any() const {
    return devNO || configurationLength || ownerLength || manufacturerLength || productLength || serialLength;
  }
};

namespace encode {

// DeviceRecord: devNO, createNow, descriptor, uint16 configuration length and bytes, then owner,
// manufacturer, product, serial as uint32 length + bytes, and uint32 portnum when withPortnum.
std::vector<uint8_t> deviceRecord(const SimulatedDevice& device, bool withPortnum,
                                  const RecordOverrides& overrides = {});

// Op 1: uint8 count and the records. `count` replaces the true count; `overrides` apply to the record
// at `overrideIndex`.
std::vector<uint8_t> deviceList(const std::vector<SimulatedDevice>& devices, bool withPortnum,
                                std::optional<uint8_t> count = std::nullopt, size_t overrideIndex = 0,
                                const RecordOverrides& overrides = {});

// Op 2: one record.
std::vector<uint8_t> newDeviceAttached(const SimulatedDevice& device, bool withPortnum,
                                       const RecordOverrides& overrides = {});

std::vector<uint8_t> keepAlive();

}  // namespace encode
}  // namespace tethra::serverbox
