// Parses arbitrary text as a catalogue file. A file the parser refuses throws std::invalid_argument and
// nothing else; a file it accepts has the lengths its descriptors claim, and every string and
// configuration of it can be read.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "testbed/serverbox/configuration_view.h"
#include "testbed/serverbox/descriptor_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tethra::serverbox::ConfigurationView;
  using tethra::serverbox::DescriptorFile;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  DescriptorFile file;
  try {
    file = DescriptorFile::parse("fuzz.txt", text);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  if (file.device.size() != 18 || file.device[0] != 18) __builtin_trap();
  for (const auto& configuration : file.configurations) {
    if (configuration.size() < 4) __builtin_trap();
    const size_t total = static_cast<size_t>(configuration[2] | configuration[3] << 8);
    if (total != configuration.size()) __builtin_trap();
    const ConfigurationView view = ConfigurationView::parse(configuration);
    for (const auto& endpoint : view.endpoints()) {
      if (endpoint.interface >= view.interfaces().size()) __builtin_trap();
    }
  }
  for (int index = 0; index <= 256; ++index) (void)file.stringAt(index);
  (void)file.iManufacturer();
  (void)file.iProduct();
  (void)file.iSerialNumber();
  return 0;
}
