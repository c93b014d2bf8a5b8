#include "platform/usbstack/device_node.h"

#include <algorithm>
#include <cstdio>

#include "platform/sysroot/registry_store.h"
#include "platform/sysroot/sysroot.h"

namespace usbstack {

namespace {

using tethra::sysroot::Hive;
using tethra::sysroot::hiveKey;
using tethra::sysroot::KeyId;
using tethra::sysroot::RegistryResult;
using tethra::sysroot::RegistryValue;

constexpr const char* kUsbEnum = "SYSTEM\\CurrentControlSet\\Enum\\USB\\";
constexpr size_t kLongestSerial = 126;  // what a string descriptor holds

unsigned word(const std::vector<uint8_t>& descriptor, size_t offset) {
  return descriptor.size() >= offset + 2 ? descriptor[offset] | descriptor[offset + 1] << 8 : 0;
}

std::string hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value & 0xFFFF);
  return text;
}

}  // namespace

std::string usableSerialNumber(const std::string& serial) {
  if (serial.empty() || serial.size() > kLongestSerial) return {};
  const bool printable = std::all_of(serial.begin(), serial.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && c != ',' && c != '\\';
  });
  return printable ? serial : std::string();
}

std::string deviceInstanceId(const EnumeratedDevice& device, const std::string& serial) {
  if (std::string usable = usableSerialNumber(serial); !usable.empty()) return usable;
  // Plug and play's own form for a device without a serial: a parent prefix and the port.
  return "7&0&" + std::to_string(device.rootPort) + "&" + std::to_string(device.hubPort);
}

std::string writeDeviceNode(const EnumeratedDevice& device, const std::string& serial) {
  auto store = tethra::sysroot::registry();
  if (!store || device.deviceDescriptor.size() < 18) return {};
  const std::string ids =
      "VID_" + hex4(word(device.deviceDescriptor, 8)) + "&PID_" + hex4(word(device.deviceDescriptor, 10));
  const std::string path = kUsbEnum + ids + "\\" + deviceInstanceId(device, serial);
  KeyId key = 0;
  if (store->createKey(hiveKey(Hive::LocalMachine), path, key) != RegistryResult::Ok) return {};
  const RegistryValue hardwareIds = RegistryValue::multiString(
      {"USB\\" + ids + "&REV_" + hex4(word(device.deviceDescriptor, 12)), "USB\\" + ids});
  if (store->setValue(key, "HardwareID", hardwareIds) != RegistryResult::Ok) {
    store->deleteTree(hiveKey(Hive::LocalMachine), path);
    return {};
  }
  return path;
}

void removeDeviceNode(const std::string& keyPath) {
  auto store = tethra::sysroot::registry();
  if (!store || keyPath.empty()) return;
  store->deleteTree(hiveKey(Hive::LocalMachine), keyPath);
  // The VID&PID key goes with its last instance; one that still holds another is kept (HasSubkeys).
  store->deleteKey(hiveKey(Hive::LocalMachine), keyPath.substr(0, keyPath.rfind('\\')));
}

}  // namespace usbstack
