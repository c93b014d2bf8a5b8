/*
 * Works out from the registry which local printer queue and still-image device belong to one USB
 * device. ProbeLocalDevice finds the device's node, classifies it and takes a printer, scanner or
 * composite branch, followed by a pass over the DOT4 functions where that kind was met. The kinds
 * travel as one bit mask that later steps both test and extend, while names and ports go into the
 * caller's record. Nodes are tied together by ParentIdPrefix: a parent's value is looked for in
 * the instance names of its children.
 */
#include "hubdesk/core/installed_driver_probe.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <vector>

#include "hubdesk/core/debug_log.h"
#include "hubdesk/core/registry_values.h"

LocalDriverInfo g_localDriverInfo;

namespace {

constexpr char kEnum[] = "SYSTEM\\CurrentControlSet\\Enum\\";
constexpr char kClass[] = "SYSTEM\\CurrentControlSet\\Control\\Class\\";
constexpr char kPrinters[] = "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\";
constexpr char kPrinterClassGuid[] = "{49ce6ac8-6f86-11d2-b1e5-0080c72e74a2}";
constexpr char kImageClassGuid[] = "{6bdd1fc6-810f-11d0-bec7-08002be2092f}";

constexpr int kDeviceInstances = 20;
constexpr int kInterfaces = 10;
constexpr int kPrinterModels = 100;
constexpr int kPrinterInstances = 10;
constexpr int kQueues = 100;
constexpr int kFunctions = 10;
constexpr int kDot4Instances = 20;

std::string upper(std::string text) {
  // The inner cast is needed because toupper is undefined for negative values other than EOF,
  // which a plain char above 127 can be.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool same(const std::string& a, const std::string& b) {
  return upper(a) == upper(b);
}

// An empty part is found in any text, so the callers deal with an empty prefix or name before they
// come here.
bool containsNoCase(const std::string& text, const std::string& part) {
  return upper(text).find(upper(part)) != std::string::npos;
}

bool oneOf(const std::string& text, std::initializer_list<const char*> names) {
  return std::any_of(names.begin(), names.end(), [&](const char* name) { return same(text, name); });
}

bool scannerService(const std::string& service) {
  return oneOf(service, {"usbscan", "StillCam", "Dot4Scan"});
}

void setFound(std::string& field, const std::string& value) {
  if (!value.empty()) field = value;
}

std::string subkey(const std::string& base, const std::string& name) {
  return base + name + "\\";
}

std::string firstSubkey(const std::string& base) {
  const std::string first = EnumKeyByIndex(base, 0);
  return first.empty() ? std::string() : subkey(base, first);
}

// The kind of a still-image device type; 0 for none.
uint32_t stillImageKind(uint32_t deviceType) {
  switch (deviceType) {
    case 1:
      return USBCLASS_SCANNER;
    case 2:
      return USBCLASS_CAMERA;
    case 3:
      return USBCLASS_VIDEO;
    default:
      return 0;
  }
}

}  // namespace

std::string FindLocalDeviceKey(int interfaceNumber, const std::string& vid, const std::string& pid,
                               const std::string& text) {
  if (interfaceNumber < -1) return {};
  // For 04B8 and 085C this ends in USB\Vid_04B8&Pid_085C. The closing backslash is still missing
  // because an interface number may have to follow.
  std::string base = std::string(kEnum) + "USB\\Vid_" + vid + "&Pid_" + pid;
  if (interfaceNumber == -1) {
    base += "\\";
    if (text.empty()) return firstSubkey(base);
    // This one names its node other than by the serial it reports.
    const bool firstNode = same(vid, "04B8") && same(pid, "085C");
    for (int index = 0; index < kDeviceInstances; ++index) {
      const std::string name = EnumKeyByIndex(base, index);
      if (name.empty()) break;
      if (firstNode || name == text) return subkey(base, name);
    }
    return {};
  }
  // Interface 1 gives &MI_01. The fixed 0 leaves room for one digit, which fits the numbers 0 to 9
  // that WhatInterface asks for.
  base += "&MI_0" + std::to_string(interfaceNumber) + "\\";
  std::string last;
  for (int index = 0; index < kDeviceInstances; ++index) {
    const std::string name = EnumKeyByIndex(base, index);
    if (name.empty()) break;
    // There is no break, so a later match replaces an earlier one. An empty text is found in each
    // name, so a device without a ParentIdPrefix gets the last instance listed.
    if (name.find(text) != std::string::npos) last = name;
  }
  return last.empty() ? std::string() : subkey(base, last);
}

uint32_t GetScanDriver(const std::string& driverKey, LocalDriverInfo* info) {
  // A node's Driver value is a path relative to the Class key, in the form of a class GUID, a
  // backslash and a four-digit number.
  const std::string key = std::string(kClass) + driverKey + "\\";
  const std::string subClass = ReadRegKeySZ(key, "SubClass");
  if (!same(subClass, "StillImage")) {
    DebugLog("GetScanDriver() : SubClass : %s", subClass.c_str());
    return 0;
  }
  const uint32_t deviceType = ReadRegKey(key, "DeviceType");
  if (deviceType == 1 && info != nullptr) {
    setFound(info->scannerName, ReadRegKeySZ(key, "FriendlyName"));
    setFound(info->twainSource, ReadRegKeySZ(key + "DeviceData\\", "TwainDS"));
    setFound(info->wiaDeviceId, ReadRegKeySZ(key, "DeviceID"));
  }
  return deviceType;
}

// The mask is read as well as extended: a Class_07 node met while the printer bit is set counts as
// the second printer. Two such interfaces in a row take the mask from 0 to 0x4 and then to 0x4004,
// so the caller must pass the same mask for all interfaces of a device.
bool ClassifyCompatibleIds(const std::string& deviceKey, uint32_t& kinds) {
  std::vector<std::string> ids;
  ReadRegKeyMULTISZ(deviceKey, "CompatibleIDs", ids);
  if (ids.empty()) return false;
  uint32_t kind = 0;
  // The first id that is recognised decides. Windows lists compatible ids from the most to the
  // least specific, so an interface with Prot_03 is taken as DOT4 before its plain Class_07 entry
  // is reached.
  for (const std::string& id : ids) {
    if (same(id, "USB\\COMPOSITE"))
      kind = USBCLASS_COMPOSITE;
    else if (same(id, "USB\\Class_07&SubClass_01&Prot_03"))
      kind = USBCLASS_PRINTER_DOT4;
    else if (same(id, "USB\\Class_07"))
      kind = (kinds & USBCLASS_PRINTER) ? USBCLASS_PRINTER_SECOND : USBCLASS_PRINTER;
    else if (same(id, "USB\\Class_08"))
      kind = USBCLASS_STORAGE;
    else if (same(id, "USB\\Class_01"))
      kind = USBCLASS_AUDIO;
    else if (same(id, "USB\\Class_03"))
      kind = USBCLASS_HID;
    else if (same(id, "USB\\Class_09"))
      kind = USBCLASS_HUB;
    if (kind != 0) break;
  }
  // No known USB class: the service name is tried first, then the still-image type of the driver.
  if (kind == 0) {
    if (scannerService(ReadRegKeySZ(deviceKey, "Service"))) {
      kind = USBCLASS_SCANNER;
    } else {
      // Only the type is wanted here, hence no record; the scanner fields are filled by a later
      // GetScanDriver call.
      kind = stillImageKind(GetScanDriver(ReadRegKeySZ(deviceKey, "Driver"), nullptr));
      if (kind == 0) kind = USBCLASS_UNKNOWN;
    }
  }
  kinds |= kind;
  return true;
}

// Works in two stages: it finds the printer's node below the enumerator, then the spooler queue
// whose PnPData names that same node.
bool FindPrinterQueue(const std::string& enumerator, const std::string& parentPrefix, LocalDriverInfo& info) {
  const std::string base = std::string(kEnum) + enumerator + "\\";
  std::string instanceId;
  // The inner break leaves only the instance loop; the test for an empty id ends this one.
  for (int model = 0; model < kPrinterModels && instanceId.empty(); ++model) {
    const std::string modelName = EnumKeyByIndex(base, model);
    if (modelName.empty()) break;
    const std::string modelKey = subkey(base, modelName);
    for (int instance = 0; instance < kPrinterInstances; ++instance) {
      const std::string name = EnumKeyByIndex(modelKey, instance);
      if (name.empty()) break;
      // An instance without a Driver value is passed over and the search goes on, even if its name
      // matches.
      if (name.find(parentPrefix) != std::string::npos &&
          !ReadRegKeySZ(subkey(modelKey, name), "Driver").empty()) {
        // Rebuilt without the Enum path because the spooler stores the instance id in this
        // three-part form: enumerator, model, instance.
        instanceId = enumerator + "\\" + modelName + "\\" + name;
        break;
      }
    }
  }
  if (instanceId.empty()) return false;

  std::string printerDriver;
  bool found = false;
  for (int index = 0; index < kQueues && !found; ++index) {
    const std::string queue = EnumKeyByIndex(kPrinters, index);
    if (queue.empty()) break;
    const std::string queueKey = subkey(kPrinters, queue);
    if (!same(ReadRegKeySZ(queueKey + "PnPData\\", "DeviceInstanceId"), instanceId)) continue;
    info.printerName = queue;
    setFound(info.printerPort, ReadRegKeySZ(queueKey, "Port"));
    printerDriver = ReadRegKeySZ(queueKey, "Printer Driver");
    found = true;
  }
  // Without a queue the record is left as it was; the fax fields are cleared only after a hit.
  if (!found) return false;
  // The fax function's queue is paired by interface (WhatInterface), never by driver name here.
  info.faxName.clear();
  info.faxPort.clear();
  DebugLog("[RegAPI] USB Print : FaxName : %s, FaxDriver : %s, maxCount: %d", info.faxName.c_str(), "", 0);
  return true;
}

std::string FindDot4InstanceKey(const std::string& deviceId, const std::string& prefix) {
  const std::string base = std::string(kEnum) + "DOT4\\" + deviceId + "\\";
  if (prefix.empty()) return firstSubkey(base);
  std::string found;
  for (int index = 0; index < kDot4Instances && found.empty(); ++index) {
    const std::string name = EnumKeyByIndex(base, index);
    if (name.empty()) break;
    DebugLog("[hx] [%d] deviceIdStr:%s\n", index, name.c_str());
    // Either text may be the longer one: the prefix 7&1A2B matches the name 7&1a2b&0, and the
    // prefix 7&1A2B&0 matches the name 7&1a2b.
    if (containsNoCase(name, prefix) || containsNoCase(prefix, name)) found = subkey(base, name);
  }
  DebugLog("[hx] [%d] retStr:%s\n", __LINE__, found.c_str());
  return found;
}

std::string FindDot4UsbInstanceKey(const std::string& deviceId, const std::string& prefix) {
  const std::string base = std::string(kEnum) + "DOT4USB\\" + deviceId + "\\";
  if (prefix.empty()) return firstSubkey(base);
  std::string last;
  for (int index = 0; index < kDot4Instances; ++index) {
    const std::string name = EnumKeyByIndex(base, index);
    if (name.empty()) break;
    if (containsNoCase(name, prefix)) last = name;
  }
  return last.empty() ? std::string() : subkey(base, last);
}

bool WhatInterface(std::string& deviceKey, const std::string& vid, const std::string& pid, uint32_t& kinds,
                   bool& viaDot4Usb, LocalDriverInfo& info) {
  // Read once before the loop, because the loop may point the key at another node while the
  // remaining interfaces still have to be found by the composite device's prefix.
  const std::string prefix = ReadRegKeySZ(deviceKey, "ParentIdPrefix");
  // The mask keeps the bits of earlier interfaces, so a set bit does not say that the current node
  // raised it. These flags limit each branch to the first interface at which its bit is seen.
  bool printerDone = false, secondDone = false, scannerDone = false, dot4Done = false, replaced = false;
  for (int number = 0; number < kInterfaces; ++number) {
    const std::string node = FindLocalDeviceKey(number, vid, pid, prefix);
    // Interface numbers are expected without gaps; the first one that has no node ends the walk.
    if (node.empty()) break;
    ClassifyCompatibleIds(node, kinds);

    // With printers on interfaces 0 and 1, the first pass takes this branch. On the second pass
    // the printer bit is still set but its flag is too, so control reaches the branch for the
    // second printer.
    if ((kinds & USBCLASS_PRINTER) && !printerDone) {
      printerDone = true;
      FindPrinterQueue("USBPRINT", ReadRegKeySZ(node, "ParentIdPrefix"), info);
    } else if ((kinds & USBCLASS_PRINTER_SECOND) && !secondDone) {
      secondDone = true;
      // A record of its own, since FindPrinterQueue overwrites the printer fields and clears the
      // fax fields, which would lose the first queue.
      LocalDriverInfo second;
      FindPrinterQueue("USBPRINT", ReadRegKeySZ(node, "ParentIdPrefix"), second);
      // The interface order does not tell which queue is the fax, so the first queue's name
      // decides. If it contains FAX, the two change places, and the fax fields must take the old
      // printer values before these are overwritten. Otherwise the second queue is stored as the
      // fax.
      if (upper(info.printerName).find("FAX") != std::string::npos) {
        DebugLog(
            info.printerName == second.faxName
                ? "[RegAPI] WhatInterface() : USBCLASS_PRINTER_SECOND : FaxName2 = PrinterName => perfect "
                  "but "
                  "exchange !!!"
                : "[RegAPI] WhatInterface() : USBCLASS_PRINTER_SECOND : FaxName2 => maybe 90%% wrong ???");
        info.faxName = info.printerName;
        info.faxPort = info.printerPort;
        info.printerName = second.printerName;
        info.printerPort = second.printerPort;
      } else {
        DebugLog(
            info.faxName == second.printerName
                ? "[RegAPI] WhatInterface() : USBCLASS_PRINTER_SECOND : FaxName = PrinterName2 => perfect !!!"
                : "[RegAPI] WhatInterface() : USBCLASS_PRINTER_SECOND : FaxName => maybe 90%% wrong ???");
        info.faxName = second.printerName;
        info.faxPort = second.printerPort;
      }
      DebugLog("[RegAPI] WhatInterface() : USBCLASS_PRINTER_SECOND : PrinterName: %s, FaxName: %s",
               info.printerName.c_str(), info.faxName.c_str());
    }
    if ((kinds & USBCLASS_SCANNER) && !scannerDone) {
      scannerDone = true;
      GetScanDriver(ReadRegKeySZ(node, "Driver"), &info);
    }
    if ((kinds & USBCLASS_PRINTER_DOT4) && !dot4Done) {
      dot4Done = true;
      // A node run by the Dot4 service carries the functions itself and becomes the device key.
      // Otherwise its child under DOT4USB is looked for.
      if (same(ReadRegKeySZ(node, "Service"), "Dot4")) {
        deviceKey = node;
        replaced = true;
        continue;
      }
      std::vector<std::string> hardwareIds;
      ReadRegKeyMULTISZ(node, "HardwareID", hardwareIds);
      const std::string nodePrefix = ReadRegKeySZ(node, "ParentIdPrefix");
      for (const std::string& id : hardwareIds) {
        const std::string found =
            FindDot4UsbInstanceKey(id.substr(std::min<size_t>(4, id.size())) + "&DOT4", nodePrefix);
        if (found.empty()) continue;
        deviceKey = found;
        viaDot4Usb = true;
        replaced = true;
        break;
      }
    }
  }
  return replaced;
}

void ProbeDot4Functions(const std::string& deviceKey, bool viaDot4Usb, uint32_t& kinds,
                        LocalDriverInfo& info) {
  std::vector<std::string> functions;
  const std::string functionsKey = deviceKey + "Device Parameters\\Functions\\";
  // Tries all ten indexes; an empty name is skipped and does not end the loop.
  for (int index = 0; index < kFunctions; ++index) {
    std::string name = EnumKeyByIndex(functionsKey, index);
    if (!name.empty()) functions.push_back(std::move(name));
  }
  std::vector<std::string> hardwareIds;
  ReadRegKeyMULTISZ(deviceKey, "HardwareID", hardwareIds);
  const std::string prefix = ReadRegKeySZ(deviceKey, "ParentIdPrefix");
  const size_t enumeratorLength = std::string(viaDot4Usb ? "DOT4USB\\" : "USB\\").size();

  for (const std::string& hardwareId : hardwareIds) {
    const std::string id = hardwareId.substr(std::min(enumeratorLength, hardwareId.size()));
    for (const std::string& function : functions) {
      const std::string node = FindDot4InstanceKey(id + "&" + function, prefix);
      if (node.empty()) continue;
      const std::string nodeClass = ReadRegKeySZ(node, "Class");
      const std::string classGuid = ReadRegKeySZ(node, "ClassGUID");
      // Either the class name or the class GUID is enough, so a node that has just one of them is
      // still recognised.
      if (same(nodeClass, "Dot4Print") || same(classGuid, kPrinterClassGuid)) {
        kinds |= USBCLASS_PRINTER;
        // The function node's own prefix leads one level further down, to the printer node under
        // DOT4PRT.
        FindPrinterQueue("DOT4PRT", ReadRegKeySZ(node, "ParentIdPrefix"), info);
      } else if ((same(nodeClass, "Image") || same(classGuid, kImageClassGuid)) &&
                 scannerService(ReadRegKeySZ(node, "Service"))) {
        // An unlisted device type becomes 0 and adds no kind.
        kinds |= stillImageKind(GetScanDriver(ReadRegKeySZ(node, "Driver"), &info));
      }
    }
  }
}

uint32_t ProbeLocalDevice(const std::string& vid, const std::string& pid, const std::string& serial,
                          LocalDriverInfo& info) {
  std::string deviceKey = FindLocalDeviceKey(-1, vid, pid, serial);
  if (deviceKey.empty()) return 0;
  uint32_t kinds = 0;
  ClassifyCompatibleIds(deviceKey, kinds);
  bool replaced = false;
  bool viaDot4Usb = false;
  // At this point the mask holds one bit at most, so these branches exclude each other. The bits
  // of a composite device's interfaces are added only inside WhatInterface.
  if (kinds & USBCLASS_PRINTER)
    FindPrinterQueue("USBPRINT", ReadRegKeySZ(deviceKey, "ParentIdPrefix"), info);
  else if (kinds & USBCLASS_SCANNER)
    GetScanDriver(ReadRegKeySZ(deviceKey, "Driver"), &info);
  else if (kinds & USBCLASS_COMPOSITE)
    replaced = WhatInterface(deviceKey, vid, pid, kinds, viaDot4Usb, info);
  // The key is now the node that WhatInterface chose, or still the device's own node if it was not
  // replaced.
  if ((kinds & USBCLASS_PRINTER_DOT4) || replaced) ProbeDot4Functions(deviceKey, viaDot4Usb, kinds, info);
  return kinds;
}

std::string GetLocalPrinterName(const std::string& vid, const std::string& pid, const std::string& serial) {
  // Cleared first because the probe leaves a field alone when it finds nothing, and an older name
  // would be returned. The other fields keep their values from earlier calls until the probe
  // writes them.
  g_localDriverInfo.printerName.clear();
  ProbeLocalDevice(vid, pid, serial, g_localDriverInfo);
  return g_localDriverInfo.printerName;
}

std::string GetLocalScannerId(const std::string& vid, const std::string& pid, const std::string& serial) {
  g_localDriverInfo.wiaDeviceId.clear();
  // This is the full probe as well, so it can also rewrite the printer and fax fields of the
  // shared record.
  ProbeLocalDevice(vid, pid, serial, g_localDriverInfo);
  return g_localDriverInfo.wiaDeviceId;
}
