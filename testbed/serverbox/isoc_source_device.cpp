/*
 * Builds the speaker from the device catalogue under a given number, then walks its configuration
 * descriptors and rewrites the speaker endpoint in place as an IN source.
 */
#include "testbed/serverbox/isoc_source_device.h"

namespace tethra::serverbox {
namespace {

constexpr uint8_t kEndpointDescriptor = 5;
constexpr uint8_t kSpeakerEndpoint = 0x06;
constexpr uint8_t kIsochronousAsynchronous = 0x05;

}  // namespace

SimulatedDevice isochronousSourceDevice(uint8_t devNO, bool noAutoIsocIn) {
  SimulatedDevice device = buildDeviceSet({"audio-uac1-cmedia-speaker"}).front();
  device.devNO = devNO;
  device.portnum = devNO;
  std::vector<uint8_t>& c = device.configuration;
  // Each descriptor begins with its own length; one below 2 or past the end stops the walk.
  for (size_t i = 0; i + 1 < c.size() && c[i] >= 2 && i + c[i] <= c.size(); i += c[i]) {
    if (c[i + 1] != kEndpointDescriptor || c[i] < 7 || c[i + 2] != kSpeakerEndpoint) continue;
    c[i + 2] = kIsocSourceEndpoint;
    c[i + 3] = kIsochronousAsynchronous;
    if (noAutoIsocIn && c[i] >= 8) c[i + 7] = 1;
  }
  return device;
}

}  // namespace tethra::serverbox
