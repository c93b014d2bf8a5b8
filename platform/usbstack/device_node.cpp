#include "platform/usbstack/device_node.h"

#include <algorithm>
#include <cstdint>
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
constexpr const char* kImageClassGuid = "{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
constexpr const char* kClasses = "SYSTEM\\CurrentControlSet\\Control\\Class\\";
constexpr const char* kImageDeviceIdPrefix = "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\";
constexpr unsigned kStillImageClass = 0x06;
constexpr unsigned kDriverKeys = 10000;  // NNNN
constexpr size_t kLongestSerial = 126;   // what a string descriptor holds

unsigned word(const std::vector<uint8_t>& descriptor, size_t offset) {
  return descriptor.size() >= offset + 2 ? descriptor[offset] | descriptor[offset + 1] << 8 : 0;
}

std::string hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value & 0xFFFF);
  return text;
}

// "VID_vvvv&PID_pppp" of a device descriptor, as plug and play names a USB device.
std::string vidPid(const std::vector<uint8_t>& descriptor) {
  return "VID_" + hex4(word(descriptor, 8)) + "&PID_" + hex4(word(descriptor, 10));
}

std::string hex2(unsigned value) {
  char text[4];
  std::snprintf(text, sizeof text, "%02X", value & 0xFF);
  return text;
}

struct Interface {
  unsigned number, cls, subClass, protocol;
};

// Alternate setting 0 of each interface, walked by bLength; a malformed descriptor ends the walk.
std::vector<Interface> interfacesOf(const std::vector<uint8_t>& configuration) {
  std::vector<Interface> found;
  for (size_t at = 0; at + 2 <= configuration.size();) {
    const size_t length = configuration[at];
    if (length < 2 || at + length > configuration.size()) break;
    if (configuration[at + 1] == 4 && length >= 9 && configuration[at + 3] == 0)
      found.push_back(
          {configuration[at + 2], configuration[at + 5], configuration[at + 6], configuration[at + 7]});
    at += length;
  }
  return found;
}

std::vector<std::string> interfaceIds(const Interface& i) {
  const std::string cls = "USB\\Class_" + hex2(i.cls);
  return {cls + "&SubClass_" + hex2(i.subClass) + "&Prot_" + hex2(i.protocol),
          cls + "&SubClass_" + hex2(i.subClass), cls};
}

bool setValues(tethra::sysroot::RegistryStore& store, const std::string& path,
               const std::vector<std::pair<std::string, RegistryValue>>& values) {
  KeyId key = 0;
  if (store.createKey(hiveKey(Hive::LocalMachine), path, key) != RegistryResult::Ok) return false;
  for (const auto& [name, value] : values)
    if (store.setValue(key, name, value) != RegistryResult::Ok) return false;
  return true;
}

// Plug and play's prefix for the nodes of a composite device's interfaces: its own for each device node.
std::string parentIdPrefix(const std::string& nodePath) {
  uint32_t hash = 2166136261u;
  for (char c : nodePath) hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
  char text[16];
  std::snprintf(text, sizeof text, "8&%x&0", static_cast<unsigned>(hash & 0x0FFFFFFF));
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
  const std::string ids = vidPid(device.deviceDescriptor);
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

std::vector<std::string> writeStillImageRecords(const EnumeratedDevice& device) {
  auto store = tethra::sysroot::registry();
  if (!store || device.deviceNode.empty() || device.deviceDescriptor.size() < 18) return {};
  const std::vector<Interface> interfaces = interfacesOf(device.configurationDescriptor);
  const auto stillImage = std::find_if(interfaces.begin(), interfaces.end(),
                                       [](const Interface& i) { return i.cls == kStillImageClass; });
  if (stillImage == interfaces.end()) return {};

  std::vector<std::string> made;
  // The driver key: the first free instance of the still-image class, reserved now and filled last, so
  // whoever finds its device id finds the device's nodes complete.
  std::string driverKey, instance;
  for (unsigned n = 0; n < kDriverKeys && driverKey.empty(); ++n) {
    char number[8];
    std::snprintf(number, sizeof number, "%04u", n);
    KeyId key = 0;
    bool created = false;
    const std::string path = std::string(kClasses) + kImageClassGuid + "\\" + number;
    if (store->createKey(hiveKey(Hive::LocalMachine), path, key, &created) != RegistryResult::Ok) return {};
    if (!created) continue;
    made.push_back(path);
    driverKey = path;
    instance = number;
  }
  if (driverKey.empty()) return {};
  const std::string driver = std::string(kImageClassGuid) + "\\" + instance;
  const std::vector<std::pair<std::string, RegistryValue>> scannerValues{
      {"Service", RegistryValue::string("usbscan")}, {"Driver", RegistryValue::string(driver)}};

  const std::string usbIds = vidPid(device.deviceDescriptor);
  const bool composite = device.deviceDescriptor[4] == 0 && interfaces.size() > 1;
  bool written = true;
  if (!composite) {
    std::vector<std::pair<std::string, RegistryValue>> values = scannerValues;
    values.emplace_back("CompatibleIDs", RegistryValue::multiString(interfaceIds(*stillImage)));
    written = setValues(*store, device.deviceNode, values);
  } else {
    const std::string prefix = parentIdPrefix(device.deviceNode);
    written = setValues(
        *store, device.deviceNode,
        {{"CompatibleIDs",
          RegistryValue::multiString({"USB\\DevClass_00&SubClass_00&Prot_00", "USB\\DevClass_00&SubClass_00",
                                      "USB\\DevClass_00", "USB\\COMPOSITE"})},
         {"ParentIdPrefix", RegistryValue::string(prefix)}});
    for (const Interface& i : interfaces) {
      if (!written) break;
      const std::string mi = "&MI_" + hex2(i.number);
      const std::string path = kUsbEnum + usbIds + mi + "\\" + prefix + "&00" + hex2(i.number);
      made.push_back(path);
      std::vector<std::pair<std::string, RegistryValue>> values{
          {"HardwareID", RegistryValue::multiString(
                             {"USB\\" + usbIds + "&REV_" + hex4(word(device.deviceDescriptor, 12)) + mi,
                              "USB\\" + usbIds + mi})},
          {"CompatibleIDs", RegistryValue::multiString(interfaceIds(i))}};
      if (i.number == stillImage->number)
        values.insert(values.end(), scannerValues.begin(), scannerValues.end());
      written = setValues(*store, path, values);
    }
  }
  written = written &&
            setValues(*store, driverKey,
                      {{"SubClass", RegistryValue::string("StillImage")},
                       {"DeviceType", RegistryValue::dword(1)},
                       {"FriendlyName", RegistryValue::string("USB Scanner (" + usbIds + ")")},
                       {"DeviceID", RegistryValue::string(std::string(kImageDeviceIdPrefix) + instance)}});
  if (!written) {
    removeStillImageRecords(made);
    return {};
  }
  return made;
}

void removeStillImageRecords(const std::vector<std::string>& keys) {
  auto store = tethra::sysroot::registry();
  if (!store) return;
  for (const std::string& key : keys) {
    store->deleteTree(hiveKey(Hive::LocalMachine), key);
    // An interface's VID&PID&MI_nn key goes with its last instance.
    if (key.rfind(kUsbEnum, 0) == 0)
      store->deleteKey(hiveKey(Hive::LocalMachine), key.substr(0, key.rfind('\\')));
  }
}

}  // namespace usbstack
