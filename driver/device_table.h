#pragma once
// The device table's parts that are not bound to one bus: the cross-bus lookups, the parsing of a
// configuration descriptor set, the class names, and the layout of the device-list reply.
//
// Configuration parsing never reads past its buffer: it walks the descriptors within
// min(buffer length, wTotalLength), stops at a descriptor shorter than 2 bytes or one that would run
// past the end, and reads a field only when the descriptor's bLength covers it.
#include "driver/usb_device.h"
#include "platform/kernel/spin_lock.h"

class TcpBus;

// The shown device on virtual hub `hub` (1 to 4), port `port` (1 to 15), that is, whose `hubPort` is
// (hub - 1) x 15 + port, from any bus: the device and its bus, each with a reference for the caller,
// and its `devNO`. Null when there is none. Takes the bus-list lock and each bus's device-table lock.
USBDevice* getDeviceByRootHubPortNumberIncRef(ULONG hub, ULONG port, TcpBus** bus, UCHAR* devNO);

// True when a device of any bus other than `device` (and other than the one in skipBus's slot for
// device.devNO, which `device` is about to replace) has the same idVendor, idProduct and serial.
bool isSerialNumberDuplicated(const USBDevice& device, const TcpBus* skipBus);

// Gives every USB Attached SCSI interface (class 8, subclass 6, protocol 0x62) the class, subclass and
// protocol 0xFF, so that the bulk-only alternative is the one bound.
void modifyUSAPInterface(UCHAR* config, ULONG length);

// Records the interfaces of `config` (once per device: nothing happens when the device has them) and
// what its endpoint descriptors say about the endpoint queues and the isochronous OUT sample rate.
// The interface list is published under tableLock when one is given (a device already in a table).
void parsingConfigDesc(USBDevice& device, const UCHAR* config, ULONG length, KSPIN_LOCK* tableLock);

// The class name shown for the device ("Audio", "Mass Storage", "MFP", ...). Reads the device's
// table fields: call it under the device-table lock once the device is in a table.
const char* guessDeviceType(const USBDevice& device);

// The speed the device is shown with: 3 when bMaxPacketSize0 is 9; else 0 when the low byte of bcdUSB
// is 0x01; else 1 when bMaxPacketSize0 is 8; else 2.
ULONG deviceSpeed(const USBDevice& device);

// The reply of the device-list request, little-endian, no gaps:
//   uint32 totalLength (8 + every entry, also those that did not fit), uint32 count, then the entries
//   in `devNO` order, as many as fit whole.
// One entry: uint8 devNO, uint16 VID, uint16 PID, uint8 deviceLockType, uint8 deviceLockCounter,
//   [uint32 portnum: profile 20], [uint32 0: profile 37], uint32 class-name length, uint32 owner length,
//   [uint32 masterID length: profile 16], uint32 manufacturer, product and serial lengths; then the class
//   name, the owner, [masterID], manufacturer, product, serial and the interface list.
// Interface list: uint8 count, then per interface uint32 name length, uint32 data length, the name
//   ("Printer", "Mass Storage" or "Unknown") and the data; at most 512 bytes.
namespace device_list {

inline constexpr ULONG kTotalLengthOffset = 0;
inline constexpr ULONG kCountOffset = 4;
inline constexpr ULONG kHeaderSize = 8;
inline constexpr ULONG kEntryFixedSize = 27;  // without the profile words
inline constexpr ULONG kClassNameMax = 32;
inline constexpr ULONG kInterfaceListMax = 512;
inline constexpr ULONG kProfilePortnum = 20;
inline constexpr ULONG kProfileMasterID = 16;
inline constexpr ULONG kProfileZeroWord = 37;

// Entry offsets of the fixed head.
inline constexpr ULONG kEntryDevNO = 0;
inline constexpr ULONG kEntryVid = 1;
inline constexpr ULONG kEntryPid = 3;
inline constexpr ULONG kEntryLockType = 5;
inline constexpr ULONG kEntryLockCounter = 6;
inline constexpr ULONG kEntryWords = 7;  // the uint32 words start here

}  // namespace device_list
