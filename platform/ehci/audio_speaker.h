#pragma once
/*
 * A USB Audio 1.0 speaker as the platform's audio driver plays to it: the streaming interface's
 * alternate setting with an isochronous OUT endpoint selected, the endpoint's sampling frequency set
 * (SET_CUR), then one packet a frame (for 48 kHz, 16-bit stereo: 192 bytes) through the periodic
 * schedule, and the zero-bandwidth setting selected again at the end.
 *
 * Promises: play() answers once every frame was served or missed, or the first failure. A frame the
 * controller did not serve in time is missed, as isochronous data is: nothing sends it again.
 * Does not: read the format descriptors beyond the sample rates, or control volume and mute.
 */
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/ehci/usb_device.h"

namespace ehci {

class AudioSpeaker {
 public:
  static constexpr uint32_t kSampleRate = 48000;
  static constexpr uint32_t kFrameBytes = kSampleRate / 1000 * 4;  // 16-bit stereo

  explicit AudioSpeaker(std::shared_ptr<UsbDevice> device);
  static bool isSpeaker(const UsbDevice& device);
  bool valid() const { return endpoint_ != 0; }

  // `milliseconds` of a 1 kHz tone, one packet a frame.
  IOReturn playTone(uint32_t milliseconds);
  uint64_t packetsServed() const { return served_; }
  uint64_t packetsMissed() const { return missed_; }

 private:
  std::shared_ptr<UsbDevice> device_;
  uint8_t interface_ = 0;
  uint8_t alternate_ = 0;
  uint8_t endpoint_ = 0;
  uint64_t served_ = 0;
  uint64_t missed_ = 0;
};

}  // namespace ehci
