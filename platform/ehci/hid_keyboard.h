#pragma once
/*
 * A HID boot keyboard as the platform's HID driver reads it: SET_IDLE(0) once, then one interrupt IN of
 * the endpoint's packet size per report.
 *
 * Promises: readReport answers the report's bytes, or an empty vector when none came within the limit
 * (the transfer is then cancelled) or the device is gone.
 * Does not: parse report descriptors, or send output reports (LEDs).
 */
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/ehci/usb_device.h"

namespace ehci {

class HidKeyboard {
 public:
  explicit HidKeyboard(std::shared_ptr<UsbDevice> device);
  static bool isKeyboard(const UsbDevice& device);
  bool valid() const { return endpoint_ != 0; }
  IOReturn setIdle();
  std::vector<uint8_t> readReport(uint32_t limitMs);

 private:
  std::shared_ptr<UsbDevice> device_;
  uint8_t interface_ = 0;
  uint8_t endpoint_ = 0;
  uint16_t packet_ = 8;
};

}  // namespace ehci
