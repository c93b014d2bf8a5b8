#pragma once
// One device the box offers: what its DeviceRecord carries, built from a catalogue entry, and how the
// box answers for it.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testbed/serverbox/descriptor_file.h"
#include "testbed/serverbox/device_behaviour.h"

namespace tethra::serverbox {

struct SimulatedDevice {
  uint8_t devNO = 0;
  uint8_t createNow = 0;
  std::string catalogueName;
  std::array<uint8_t, 18> deviceDescriptor{};
  std::vector<uint8_t> configuration;  // the first configuration set, wTotalLength bytes
  std::string owner;                   // host identifier of the holder; empty when free
  std::string manufacturer;
  std::string product;
  std::string serial;
  uint32_t portnum = 0;
  CommandAnswers answers;
  ModelChoice model;

  // Strings come from the descriptor's iManufacturer, iProduct and iSerialNumber (empty when the
  // device has no such string). Throws std::invalid_argument when a text exceeds the record's limits.
  static SimulatedDevice fromCatalogue(const DescriptorFile& entry, uint8_t devNO, uint32_t portnum);
};

// The catalogue names of the default set: keyboard, flash stick, printer, speaker, UAS enclosure.
std::vector<std::string> defaultDeviceNames();

// Builds a device set from catalogue names, each optionally "name=owner"; devNO and portnum count up
// from 1 in the given order. Throws std::invalid_argument for an unknown name or more than 127 devices.
std::vector<SimulatedDevice> buildDeviceSet(const std::vector<std::string>& specs);

}  // namespace tethra::serverbox
