#include "platform/ehci/audio_speaker.h"

#include <cmath>

namespace ehci {
namespace {

const InterfaceSetting* streamingSetting(const UsbDevice& device) {
  for (const InterfaceSetting& setting : device.interfaces()) {
    if (setting.interfaceClass != 0x01 || setting.subclass != 0x02) continue;
    for (const EndpointDescriptor& endpoint : setting.endpoints) {
      if (endpoint.type() == kIsochronous && (endpoint.address & 0x80) == 0) return &setting;
    }
  }
  return nullptr;
}

}  // namespace

bool AudioSpeaker::isSpeaker(const UsbDevice& device) {
  return streamingSetting(device) != nullptr;
}

AudioSpeaker::AudioSpeaker(std::shared_ptr<UsbDevice> device) : device_(std::move(device)) {
  const InterfaceSetting* setting = device_ ? streamingSetting(*device_) : nullptr;
  if (setting == nullptr) return;
  interface_ = setting->number;
  alternate_ = setting->alternate;
  for (const EndpointDescriptor& endpoint : setting->endpoints) {
    if (endpoint.type() == kIsochronous && (endpoint.address & 0x80) == 0 &&
        endpoint.maxPacket >= kFrameBytes) {
      endpoint_ = endpoint.address;
      break;
    }
  }
}

IOReturn AudioSpeaker::playTone(uint32_t milliseconds) {
  if (!valid()) return kIOReturnUnsupported;
  IOReturn status = device_->setInterface(interface_, alternate_);
  if (status != kIOReturnSuccess) return status;
  // SET_CUR of the endpoint's sampling frequency: three bytes, little-endian. A speaker with one fixed
  // rate may refuse it (a stall); it plays at that rate all the same.
  const uint8_t setup[8] = {0x22, 0x01, 0x00, 0x01, endpoint_, 0, 3, 0};
  device_->control(setup, {0x80, 0xBB, 0x00}, nullptr);
  std::unique_ptr<IsochronousOutStream> stream = device_->openIsochronousOut(endpoint_);
  if (stream == nullptr) return kIOReturnNoMemory;
  // A 1 kHz tone at 48 kHz repeats every 48 samples: every frame carries the same packet.
  std::vector<uint8_t> packet(kFrameBytes);
  for (uint32_t i = 0; i < kFrameBytes / 4; ++i) {
    const auto sample = static_cast<int16_t>(8000 * std::sin(2 * M_PI * i / 48.0));
    for (int channel = 0; channel < 2; ++channel) {
      packet[i * 4 + channel * 2] = static_cast<uint8_t>(sample);
      packet[i * 4 + channel * 2 + 1] = static_cast<uint8_t>(static_cast<uint16_t>(sample) >> 8);
    }
  }
  // In pieces of 100 ms, as a player hands buffers to the driver.
  for (uint32_t done = 0; done < milliseconds && status == kIOReturnSuccess;) {
    const uint32_t piece = std::min<uint32_t>(100, milliseconds - done);
    status = stream->send(std::vector<std::vector<uint8_t>>(piece, packet));
    done += piece;
  }
  served_ += stream->packetsServed();
  missed_ += stream->packetsMissed();
  stream.reset();
  const IOReturn idle = device_->setInterface(interface_, 0);
  return status != kIOReturnSuccess ? status : idle;
}

}  // namespace ehci
