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
 * - writeStillImageRecords adds, for a configured device with a still-image interface (class 6), what plug
 *   and play and the still-image class installer leave, so that the image-acquisition service offers it
 *   as a scanner: the device node's "CompatibleIDs" (a composite device's, with USB\COMPOSITE and a
 *   "ParentIdPrefix", else its one interface's); for a composite device one node per interface,
 *   VID_vvvv&PID_pppp&MI_nn\<prefix>&00nn, with its hardware and compatible ids; on the still-image
 *   interface's node (or the device node) "Service" usbscan and "Driver" naming its driver key
 *   HKLM\SYSTEM\CurrentControlSet\Control\Class\{6bdd1fc6-810f-11d0-bec7-08002be2092f}\NNNN (the first
 *   free NNNN), which holds "SubClass" StillImage, "DeviceType" 1 (scanner), "FriendlyName" and "DeviceID",
 *   the id the image-acquisition service knows the scanner by. It answers the keys it made besides the
 *   device node (for removeStillImageRecords), nothing for a device without a still-image interface.
 * Does not: keep the node after the device goes (removal takes the key away), write driver or class keys
 * for other functions.
 */
#include <string>
#include <vector>

#include "platform/usbstack/enumerated_device.h"

namespace usbstack {

// The serial number as an instance id, or empty when plug and play would not use it.
std::string usableSerialNumber(const std::string& serial);
// The instance id of this device with this serial number (empty: none).
std::string deviceInstanceId(const EnumeratedDevice& device, const std::string& serial);
std::string writeDeviceNode(const EnumeratedDevice& device, const std::string& serial);
void removeDeviceNode(const std::string& keyPath);
std::vector<std::string> writeStillImageRecords(const EnumeratedDevice& device);
void removeStillImageRecords(const std::vector<std::string>& keys);

}  // namespace usbstack
