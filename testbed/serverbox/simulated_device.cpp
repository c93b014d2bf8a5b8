#include "testbed/serverbox/simulated_device.h"

#include <algorithm>
#include <stdexcept>

#include "testbed/serverbox/device_catalogue.h"
#include "testbed/serverbox/wire_format.h"

namespace tethra::serverbox {
namespace {

void checkLength(const std::string& what, size_t length, size_t limit, std::string_view device) {
  if (length > limit) {
    throw std::invalid_argument(std::string(device) + ": " + what + " longer than " + std::to_string(limit) +
                                " bytes");
  }
}

}  // namespace

SimulatedDevice SimulatedDevice::fromCatalogue(const DescriptorFile& entry, uint8_t devNO, uint32_t portnum) {
  SimulatedDevice d;
  d.devNO = devNO;
  d.catalogueName = entry.name;
  std::copy(entry.device.begin(), entry.device.end(), d.deviceDescriptor.begin());
  d.configuration = entry.configurations.front();
  d.manufacturer = entry.stringAt(entry.iManufacturer());
  d.product = entry.stringAt(entry.iProduct());
  d.serial = entry.stringAt(entry.iSerialNumber());
  d.portnum = portnum;
  checkLength("manufacturer", d.manufacturer.size(), wire::kMaxStringBytes, entry.name);
  checkLength("product", d.product.size(), wire::kMaxStringBytes, entry.name);
  checkLength("serial", d.serial.size(), wire::kMaxStringBytes, entry.name);
  return d;
}

std::vector<std::string> defaultDeviceNames() {
  return {"hid-keyboard-trust", "msc-flash-kingston-dt20", "printer-epson-l100", "audio-uac1-cmedia-speaker",
          "uas-enclosure-asmedia-asm1153e"};
}

std::vector<SimulatedDevice> buildDeviceSet(const std::vector<std::string>& specs) {
  if (specs.size() > static_cast<size_t>(wire::kMaxDevNo))
    throw std::invalid_argument("more than 127 devices");
  const DeviceCatalogue& catalogue = DeviceCatalogue::builtIn();
  std::vector<SimulatedDevice> devices;
  for (const std::string& spec : specs) {
    size_t eq = spec.find('=');
    std::string name = spec.substr(0, eq);
    const DescriptorFile* entry = catalogue.find(name);
    if (!entry) throw std::invalid_argument("unknown catalogue device \"" + name + "\"");
    const auto number = static_cast<uint8_t>(devices.size() + 1);
    SimulatedDevice d = SimulatedDevice::fromCatalogue(*entry, number, number);
    if (eq != std::string::npos) {
      d.owner = spec.substr(eq + 1);
      checkLength("owner", d.owner.size(), wire::kMaxOwnerBytes, name);
    }
    devices.push_back(std::move(d));
  }
  return devices;
}

}  // namespace tethra::serverbox
