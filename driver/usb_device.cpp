#include "driver/usb_device.h"

#include <cstring>

#include "driver/debug_log.h"
#include "platform/kernel/interlocked.h"

namespace {

constexpr ULONG kConfigArrayTag = kernel::poolTag("TCfA");

}  // namespace

USBDevice::USBDevice(UCHAR number, const UCHAR descriptor[kDescriptorSize]) : devNO(number) {
  std::memcpy(deviceDescriptor, descriptor, kDescriptorSize);
  std::memcpy(recordDescriptor, descriptor, kDescriptorSize);
  KeInitializeEvent(&configEvent, NotificationEvent, FALSE_B);
  KeInitializeEvent(&commandEvent, NotificationEvent, FALSE_B);
}

USBDevice::~USBDevice() {
  printd("USBDevice %p dtor", static_cast<void*>(this));
  if (configDescs != nullptr) {
    for (ULONG i = 0; i < configCount; ++i) {
      if (configDescs[i].bytes != nullptr) ExFreePoolWithTag(configDescs[i].bytes, kConfigTag);
    }
    ExFreePoolWithTag(configDescs, kConfigArrayTag);
  }
  if (ifInfos != nullptr) {
    for (ULONG i = 0; i < ifCount; ++i) {
      if (ifInfos[i] == nullptr) continue;
      printd("    free ifInfos[%d]:%p", static_cast<int>(i), static_cast<void*>(ifInfos[i]));
      ExFreePoolWithTag(ifInfos[i], kIfInfoTag);
    }
    ExFreePoolWithTag(ifInfos, kIfInfoArrayTag);
  }
}

LONG USBDevice::incRef(const char*, int) {
  return InterlockedIncrement(&refCount_);
}

LONG USBDevice::decRef(const char* caller, int line) {
  const LONG count = InterlockedDecrement(&refCount_);
  if (count == 0) {
    delete this;
  } else if (count < 0) {
    printd("USBDevice %p: reference count %d after decRef by %s:%d", static_cast<void*>(this), count, caller,
           line);
  }
  return count;
}

bool USBDevice::allocateConfigDescs() {
  const ULONG count = bNumConfigurations() != 0 ? bNumConfigurations() : 1;
  auto* array = static_cast<ConfigDesc*>(
      ExAllocatePoolWithTag(NonPagedPool, count * sizeof(ConfigDesc), kConfigArrayTag));
  if (array == nullptr) return false;
  for (ULONG i = 0; i < count; ++i) array[i] = ConfigDesc{};
  configDescs = array;
  configCount = count;
  return true;
}

bool USBDevice::setConfigDesc(ULONG index, UCHAR* bytes, ULONG length) {
  if (configDescs == nullptr || index >= configCount) {
    if (bytes != nullptr) ExFreePoolWithTag(bytes, kConfigTag);
    return false;
  }
  if (configDescs[index].bytes != nullptr) ExFreePoolWithTag(configDescs[index].bytes, kConfigTag);
  configDescs[index] = ConfigDesc{bytes, length};
  return true;
}

USHORT USBDevice::bcdUSB() const {
  return static_cast<USHORT>(deviceDescriptor[2] | (deviceDescriptor[3] << 8));
}

USHORT USBDevice::idVendor() const {
  return static_cast<USHORT>(deviceDescriptor[8] | (deviceDescriptor[9] << 8));
}

USHORT USBDevice::idProduct() const {
  return static_cast<USHORT>(deviceDescriptor[10] | (deviceDescriptor[11] << 8));
}

void USBDevice::setIdProduct(USHORT value) {
  deviceDescriptor[10] = static_cast<UCHAR>(value);
  deviceDescriptor[11] = static_cast<UCHAR>(value >> 8);
}
