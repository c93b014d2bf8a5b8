/*
 * Finds a boot keyboard's interface and its interrupt IN endpoint on a USB device, then reads
 * reports from that endpoint through the device's transfer calls.
 */
#include "platform/ehci/hid_keyboard.h"

namespace ehci {
namespace {

const InterfaceSetting* keyboardInterface(const UsbDevice& device) {
  for (const InterfaceSetting& setting : device.interfaces()) {
    // HID class, boot subclass, keyboard protocol.
    if (setting.interfaceClass == 0x03 && setting.subclass == 0x01 && setting.protocol == 0x01)
      return &setting;
  }
  return nullptr;
}

}  // namespace

bool HidKeyboard::isKeyboard(const UsbDevice& device) {
  return keyboardInterface(device) != nullptr;
}

HidKeyboard::HidKeyboard(std::shared_ptr<UsbDevice> device) : device_(std::move(device)) {
  const InterfaceSetting* setting = device_ ? keyboardInterface(*device_) : nullptr;
  if (setting == nullptr) return;
  interface_ = setting->number;
  for (const EndpointDescriptor& endpoint : setting->endpoints) {
    if (endpoint.type() == kInterrupt && (endpoint.address & 0x80) != 0) {
      // The address keeps its direction bit, as in 0x81, so a found endpoint is never 0 and
      // valid() can test for that.
      endpoint_ = endpoint.address;
      packet_ = endpoint.maxPacket;
      break;
    }
  }
}

IOReturn HidKeyboard::setIdle() {
  // A class request to the interface; duration 0 asks for reports only on a change.
  const uint8_t setup[8] = {0x21, 0x0A, 0, 0, interface_, 0, 0, 0};
  return device_->control(setup, {}, nullptr);
}

std::vector<uint8_t> HidKeyboard::readReport(uint32_t limitMs) {
  if (!valid()) return {};
  std::vector<uint8_t> report;
  if (device_->transferIn(endpoint_, packet_, &report, limitMs) != kIOReturnSuccess) return {};
  return report;
}

}  // namespace ehci
