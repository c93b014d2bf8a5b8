#pragma once
// The probe of locally installed printer and scanner drivers for a remote device: given what the server
// box reports (vendor id, product id, serial), it finds the device's Plug and Play nodes and from them
// the local printer queue and the still-image (WIA) device, reading the registry under
// HKEY_LOCAL_MACHINE only. It handles plain USB printers, composite devices (one node per interface),
// IEEE 1284.4 multi-function devices (the DOT4 and DOT4USB enumerators), still-image devices and the
// queue of a multi-function device's fax function.
//
// Comparisons ignore case unless a function says "exact". Every search has a fixed width, and every
// key path built from a sub-key name ends with a backslash. Missing keys or values read as empty and
// end their branch; nothing is reported and nothing is changed.
#include <cstdint>
#include <string>

// What the probe found; a field is written only when the probe finds a value for it.
struct LocalDriverInfo {
  std::string printerName;  // the local queue (its key name under the spooler's printers)
  std::string printerPort;
  std::string faxName;  // the queue of the device's fax function
  std::string faxPort;
  std::string scannerName;  // the still-image device's FriendlyName
  std::string twainSource;  // its DeviceData\TwainDS
  std::string wiaDeviceId;  // its DeviceID, as WIA knows the device
};

// The program's one record, used by the two public operations; the probe runs on the user-interface
// thread only.
extern LocalDriverInfo g_localDriverInfo;

// Device kinds, one bit per classification.
constexpr uint32_t USBCLASS_AUDIO = 0x1;
constexpr uint32_t USBCLASS_HID = 0x2;
constexpr uint32_t USBCLASS_PRINTER = 0x4;
constexpr uint32_t USBCLASS_STORAGE = 0x8;
constexpr uint32_t USBCLASS_HUB = 0x10;
constexpr uint32_t USBCLASS_SCANNER = 0x20;
constexpr uint32_t USBCLASS_CAMERA = 0x40;
constexpr uint32_t USBCLASS_VIDEO = 0x80;
constexpr uint32_t USBCLASS_COMPOSITE = 0x400;
constexpr uint32_t USBCLASS_PRINTER_DOT4 = 0x800;
constexpr uint32_t USBCLASS_PRINTER_SECOND = 0x4000;
constexpr uint32_t USBCLASS_UNKNOWN = 0x10000000;

// The key of the device's node under Enum\USB\Vid_<vid>&Pid_<pid> (interface -1) or of one interface's
// node under ...&MI_0<n>. Whole device: with an empty text the first instance; else the instance whose
// name is the text (exact) among the first 20, or for 04B8/085C the first whatever its name. Interface:
// the last of the first 20 instances whose name contains the text (exact). Empty when none, or for an
// interface number below -1.
std::string FindLocalDeviceKey(int interfaceNumber, const std::string& vid, const std::string& pid,
                               const std::string& text);
// Adds the node's kind to `kinds` (one bit) from its CompatibleIDs, its Service or its still-image
// driver; USBCLASS_UNKNOWN when none applies. False, adding nothing, without CompatibleIDs.
bool ClassifyCompatibleIds(const std::string& deviceKey, uint32_t& kinds);
// The still-image device type of a driver key (1 scanner, 2 camera, 3 video), 0 when its SubClass is
// not "StillImage". For a scanner, fills the scanner fields of `info` when given.
uint32_t GetScanDriver(const std::string& driverKey, LocalDriverInfo* info);
// The spooler queue of the printer node (below the enumerator) whose instance name contains the parent
// prefix (exact): printerName and printerPort, with faxName and faxPort cleared. False when no node or
// no queue was found.
bool FindPrinterQueue(const std::string& enumerator, const std::string& parentPrefix, LocalDriverInfo& info);
// The interfaces of a composite device: their kinds accumulate in `kinds`, and the first printer, the
// second printer (the fax), the scanner and the IEEE 1284.4 interface each fill `info` once. True when
// `deviceKey` was replaced by an IEEE 1284.4 node; `viaDot4Usb` tells whether through DOT4USB.
bool WhatInterface(std::string& deviceKey, const std::string& vid, const std::string& pid, uint32_t& kinds,
                   bool& viaDot4Usb, LocalDriverInfo& info);
// The node of one IEEE 1284.4 function under Enum\DOT4\<deviceId>: with an empty prefix the first
// instance, else the first of the first 20 whose name contains the prefix or is contained in it.
std::string FindDot4InstanceKey(const std::string& deviceId, const std::string& prefix);
// The node under Enum\DOT4USB\<deviceId>: with an empty prefix the first instance, else the last of the
// first 20 whose name contains the prefix.
std::string FindDot4UsbInstanceKey(const std::string& deviceId, const std::string& prefix);
// The print and scan functions of an IEEE 1284.4 device (its "Device Parameters\Functions"), each
// function of each hardware id; a later hit overwrites the fields of an earlier one.
void ProbeDot4Functions(const std::string& deviceKey, bool viaDot4Usb, uint32_t& kinds,
                        LocalDriverInfo& info);
// The whole probe for one device into `info`; returns the kinds found (0 when there is no node).
uint32_t ProbeLocalDevice(const std::string& vid, const std::string& pid, const std::string& serial,
                          LocalDriverInfo& info);

// The local printer queue, or the WIA device id of the local scanner, of a remote device; each clears
// its field and runs the whole probe. Empty when nothing was found.
std::string GetLocalPrinterName(const std::string& vid, const std::string& pid, const std::string& serial);
std::string GetLocalScannerId(const std::string& vid, const std::string& pid, const std::string& serial);
