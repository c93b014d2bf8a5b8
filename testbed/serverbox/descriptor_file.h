#pragma once
// One device of the catalogue: the descriptors of a real USB device, read from the catalogue's text
// format (catalogue/*.txt):
//
//   # source: ...        where the dump was read (kept; other comment lines are skipped)
//   device: 12 01 ...    the 18-byte device descriptor
//   config: 09 02 ...    one whole configuration set per line, in order
//   bos: / qualifier: / other_speed: / hub:    optional descriptor blocks
//   reportN: ...         optional HID report descriptor of interface N
//   stringN: text        string descriptor N (1..255); a value starting with '"' is a JSON string
//
// Bytes are two-digit hex separated by spaces. parse() checks the descriptor lengths (device bLength,
// every configuration's wTotalLength and descriptor chain, BOS total, configuration count) and throws
// std::invalid_argument naming the file and line on anything else.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tethra::serverbox {

struct DescriptorFile {
  std::string name;
  std::vector<std::string> sourceLines;
  std::vector<uint8_t> device;
  std::vector<std::vector<uint8_t>> configurations;
  std::vector<uint8_t> bos;
  std::vector<uint8_t> qualifier;
  std::vector<uint8_t> otherSpeed;
  std::vector<uint8_t> hub;
  std::map<int, std::vector<uint8_t>> reports;
  std::map<int, std::string> strings;

  static DescriptorFile parse(std::string_view name, std::string_view text);

  // String descriptor `index` as UTF-8; empty for index 0 or a string the device does not return.
  std::string stringAt(int index) const;

  uint8_t iManufacturer() const { return device[14]; }
  uint8_t iProduct() const { return device[15]; }
  uint8_t iSerialNumber() const { return device[16]; }
};

}  // namespace tethra::serverbox
