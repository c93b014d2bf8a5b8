#pragma once
/*
 * The device node plug and play keeps for each USB device the stack enumerated: the registry key
 * HKLM\SYSTEM\CurrentControlSet\Enum\USB\VID_vvvv&PID_pppp\<instance id> with the device's hardware ids.
 * The configuration manager's eject finds a device by this key.
 *
 * Promises:
 * - The instance id is the device's serial number when it has a usable one (printable ASCII without
 *   blanks, commas or backslashes, as plug and play accepts), else one made of its port path, which is
 *   never a serial's form.
 * - writeDeviceNode creates the key with "HardwareID" (REG_MULTI_SZ: with the revision, then without)
 *   and answers the key's path under HKLM, empty when no registry is open or the write failed.
 *   removeDeviceNode deletes that key, and its VID&PID parent once nothing else is under it.
 * Does not: keep the node after the device goes (removal takes the key away), write driver or class keys.
 */
#include <string>

#include "platform/usbstack/enumerated_device.h"

namespace usbstack {

// The serial number as an instance id, or empty when plug and play would not use it.
std::string usableSerialNumber(const std::string& serial);
// The instance id of this device with this serial number (empty: none).
std::string deviceInstanceId(const EnumeratedDevice& device, const std::string& serial);
std::string writeDeviceNode(const EnumeratedDevice& device, const std::string& serial);
void removeDeviceNode(const std::string& keyPath);

}  // namespace usbstack
