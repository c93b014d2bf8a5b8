/*
 * Turns raw descriptor bytes into endpoint lists, and a device record into printable text. Both
 * endpoint functions share one walk over the configuration blob and differ in the test that picks
 * interface descriptors; the walk leaves each handle null, since opening endpoints is the caller's
 * work. The describe functions build on small helpers that return plain text and keep no state.
 */
#include "platform/usbstack/enumerated_device.h"

#include <cstdio>
#include <cstring>

namespace usbstack {

namespace {

// The endpoints of the interface descriptors `take` accepts (each followed by its companion).
template <typename Take>
std::vector<OpenedEndpoint> endpointsWhere(const std::vector<uint8_t>& configuration, Take take) {
  std::vector<OpenedEndpoint> endpoints;
  // Holds what `take` said of the latest interface descriptor, which for endpointsOfAlternate may
  // be a setting other than 0. It starts false, so an endpoint ahead of the first interface
  // descriptor is skipped.
  bool inAlternateZero = false;
  size_t offset = 0;
  while (offset + 2 <= configuration.size()) {
    const size_t length = configuration[offset];
    const uint8_t type = configuration[offset + 1];
    // A zero or overlong length would loop or read past the end: the rest is not trusted.
    if (length < 2 || offset + length > configuration.size()) break;
    const uint8_t* at = configuration.data() + offset;
    if (type == USB_INTERFACE_DESCRIPTOR_TYPE && length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
      inAlternateZero = take(at);
    } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && length >= sizeof(USB_ENDPOINT_DESCRIPTOR) &&
               inAlternateZero) {
      // Copied by size, not cast, because descriptors lie at odd offsets in the blob. One longer
      // than the structure passes the length test, and its extra bytes are left out.
      OpenedEndpoint endpoint;
      std::memcpy(&endpoint.descriptor, at, sizeof(USB_ENDPOINT_DESCRIPTOR));
      endpoints.push_back(endpoint);
    } else if (type == USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR_TYPE &&
               length >= sizeof(USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR) && inAlternateZero &&
               !endpoints.empty() && !endpoints.back().hasCompanion) {
      // Setting this flag makes a second companion in a row ignored, so the first one stays with
      // the endpoint.
      endpoints.back().hasCompanion = true;
      std::memcpy(&endpoints.back().companion, at, sizeof(USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR));
    }
    // Lengths 9, 9, 7 and 6 (configuration, interface, endpoint, companion) put the descriptors at
    // 0, 9, 18 and 25, and the walk ends at 31.
    offset += length;
  }
  return endpoints;
}

}  // namespace

std::vector<OpenedEndpoint> endpointsOfConfiguration(const std::vector<uint8_t>& configuration) {
  // Byte 3 is bAlternateSetting and byte 2 bInterfaceNumber; the walk has checked the length
  // before it asks.
  return endpointsWhere(configuration, [](const uint8_t* interface) { return interface[3] == 0; });
}

std::vector<OpenedEndpoint> endpointsOfAlternate(const std::vector<uint8_t>& configuration,
                                                 UCHAR interfaceNumber, UCHAR alternate) {
  return endpointsWhere(configuration, [&](const uint8_t* interface) {
    return interface[2] == interfaceNumber && interface[3] == alternate;
  });
}

namespace {

void appendHex(std::string& out, const char* name, const std::vector<uint8_t>& bytes) {
  // An absent descriptor gets no line at all, rather than an empty one.
  if (bytes.empty()) return;
  out += "  ";
  out += name;
  out += ":";
  // Room for a blank, two digits and the terminator: 0x0A prints as " 0A".
  char byte[4];
  for (uint8_t b : bytes) {
    std::snprintf(byte, sizeof(byte), " %02X", b);
    out += byte;
  }
  out += "\n";
}

const char* speedName(USB_DEVICE_SPEED speed) {
  switch (speed) {
    case UsbLowSpeed:
      return "low";
    case UsbFullSpeed:
      return "full";
    case UsbHighSpeed:
      return "high";
    case UsbSuperSpeed:
      return "super";
  }
  return "?";
}

const char* stateName(EnumeratedDevice::State state) {
  switch (state) {
    case EnumeratedDevice::State::Enumerating:
      return "enumerating";
    case EnumeratedDevice::State::Configured:
      return "configured";
    case EnumeratedDevice::State::Failed:
      return "failed";
  }
  return "?";
}

}  // namespace

std::string describeDevice(const EnumeratedDevice& device) {
  char line[160];
  std::snprintf(line, sizeof(line), "%s root port %lu hub port %lu, %s speed, address %lu, %s",
                device.isHub ? "hub" : "device", static_cast<unsigned long>(device.rootPort),
                static_cast<unsigned long>(device.hubPort), speedName(device.speed),
                static_cast<unsigned long>(device.address), stateName(device.state));
  std::string out = line;
  if (device.state == EnumeratedDevice::State::Failed) {
    std::snprintf(line, sizeof(line), " (status %08X)", static_cast<unsigned>(device.failure));
    out += line;
  }
  out += "\n";
  appendHex(out, "device", device.deviceDescriptor);
  appendHex(out, "configuration", device.configurationDescriptor);
  appendHex(out, "BOS", device.bosDescriptor);
  appendHex(out, "hub", device.hubDescriptor);
  return out;
}

std::string describeDevices(const std::vector<EnumeratedDevice>& devices) {
  std::string out;
  for (const EnumeratedDevice& device : devices) out += describeDevice(device);
  return out;
}

}  // namespace usbstack
