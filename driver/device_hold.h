#pragma once
// Holds a device reference taken by a lookup for a scope: the reference is dropped on every path out.
#include "driver/usb_device.h"

class DeviceHold {
 public:
  DeviceHold(USBDevice* device, const char* owner) : device_(device), owner_(owner) {}
  ~DeviceHold() {
    if (device_ != nullptr) device_->decRef(owner_, __LINE__);
  }
  DeviceHold(const DeviceHold&) = delete;
  DeviceHold& operator=(const DeviceHold&) = delete;

  USBDevice* get() const { return device_; }
  USBDevice* operator->() const { return device_; }
  USBDevice& operator*() const { return *device_; }
  explicit operator bool() const { return device_ != nullptr; }

 private:
  USBDevice* device_;
  const char* owner_;
};
