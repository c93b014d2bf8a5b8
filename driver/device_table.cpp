/*
 * Keeps the table of USB devices that one server connection offers, and answers the management
 * program's request for the device list. Server messages are decoded in handleDeviceMessage and
 * handed to handlers that add, change or remove a slot and then usually announce a changed list.
 * Slots and the fields shown in the list are guarded by deviceTableLock_, while taking and giving
 * back a virtual hub port is serialized by showMutex_, which is waited for with no spin lock held.
 * A device lives by reference count: the table owns one reference, and lookups add another under
 * the table lock. Where several buses are searched, the bus list lock is taken before the table
 * lock.
 */
#include "driver/device_table.h"
#include "driver/lock_hold.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "driver/brand_profile.h"
#include "driver/bus_list.h"
#include "driver/bus_seams.h"
#include "driver/debug_log.h"
#include "driver/local_id.h"
#include "driver/tcp_bus.h"
#include "driver/transfer_completion.h"
#include "driver/virtual_hub_seam.h"

namespace {

// USB descriptor type codes, compared with the second byte of a descriptor. The subtype below is
// compared with the third byte of a class-specific one.
constexpr UCHAR kInterfaceDescriptor = 4;
constexpr UCHAR kEndpointDescriptor = 5;
constexpr UCHAR kClassSpecificInterface = 0x24;
constexpr UCHAR kFormatTypeSubtype = 2;
// Length of the fixed part of a configuration descriptor; anything shorter is not parsed.
constexpr ULONG kConfigHeaderSize = 9;

// For the %d arguments of printd; a value above the int range would print as negative.
int asInt(ULONG value) {
  return static_cast<int>(value);
}

// Visits each descriptor (its start and bLength) within min(length, wTotalLength).
template <typename Visit>
void walkDescriptors(const UCHAR* config, ULONG length, Visit visit) {
  // wTotalLength sits in bytes 2 and 3, so four bytes are needed before it can be read.
  if (config == nullptr || length < 4) return;
  // The descriptor may claim more than was received, or the buffer may hold more than the
  // descriptor claims; the smaller of the two bounds the walk.
  const ULONG end = std::min<ULONG>(length, wire::loadLe16(config + 2));
  ULONG offset = 0;
  // The subtraction cannot wrap, because the test below never lets offset pass end. A single byte
  // left over at the end is ignored, as it cannot hold both a length and a type.
  while (end - offset >= 2) {
    const ULONG bLength = config[offset];
    // A length of 0 would keep the loop on the same spot for good, and one beyond the end would
    // let a visitor read past the buffer. Visitors may therefore read d[1] untested, but must
    // check bLength for anything further.
    if (bLength < 2 || bLength > end - offset) return;
    visit(config + offset, bLength);
    offset += bLength;
  }
}

// The texts here carry a length and need not end in a zero, so they are compared as views and not
// as C strings.
std::string_view textOf(const UCHAR* bytes, ULONG length) {
  return {reinterpret_cast<const char*>(bytes), length};
}

// Folds only the letters A to Z, so the result does not depend on a locale, and other bytes must
// match exactly.
bool containsIgnoringCase(std::string_view text, std::string_view word) {
  return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
           const auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(a) == lower(b);
         }) != text.end();
}

// Names a device by one class code, with communication devices of one vendor id counted as
// printers. The strings go out in the device-list reply as they stand, so changing a spelling
// changes what the reader of that reply receives.
const char* classNameOf(UCHAR interfaceClass, USHORT idVendor) {
  switch (interfaceClass) {
    case 1:
      return "Audio";
    case 2:
      return idVendor == 0x08A6 ? "Printer" : "COMM";
    case 3:
      return "HID";
    case 4:
      return "Mointer";
    case 6:
      return "Power";
    case 7:
      return "Printer";
    case 8:
      return "Mass Storage";
    case 14:
      return "Webcam";
    default:
      return "Unknown";
  }
}

// Names for the single interfaces in the list reply. This set is smaller than that of classNameOf:
// an audio interface, for example, is "Unknown" here.
const char* interfaceName(UCHAR interfaceClass) {
  switch (interfaceClass) {
    case 7:
      return "Printer";
    case 8:
      return "Mass Storage";
    default:
      return "Unknown";
  }
}

// The bytes after the last '@' of an owner, or all of them.
std::string_view ownerHost(std::string_view owner) {
  // For "user@pc1" this gives "pc1" and for "a@b@c" it gives "c". An owner ending in '@' gives an
  // empty name, which ownerIsThisHost refuses.
  const size_t at = owner.rfind('@');
  return at == std::string_view::npos ? owner : owner.substr(at + 1);
}

std::string_view withoutOneTrailingZero(std::string_view text) {
  if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return text;
}

// The holder named by a claim notice is this host when the name (after its last '@') is exactly the
// host identifier the bus sent in its handshake. One trailing zero on either side is a terminator, not
// part of the name.
bool ownerIsThisHost(const LocalID& local, const UCHAR* owner, ULONG ownerLength) {
  const std::string_view ours = withoutOneTrailingZero(textOf(local.bytes, local.length));
  const std::string_view theirs = ownerHost(withoutOneTrailingZero(textOf(owner, ownerLength)));
  // An empty name never matches, even when our own identifier is empty too, so a claim without a
  // host name counts as a claim by somebody else.
  return !theirs.empty() && theirs == ours;
}

// Cuts the text to the field and clears the remainder, so nothing of a longer earlier text stays
// behind. A text that fills the field has no terminating zero, so readers must go by fieldLength.
template <size_t N>
void copyText(UCHAR (&field)[N], ULONG& fieldLength, const UCHAR* bytes, ULONG length) {
  fieldLength = std::min<ULONG>(length, N);
  std::memset(field, 0, N);
  if (fieldLength != 0) std::memcpy(field, bytes, fieldLength);
}

// Used for manufacturer and product. The serial number is copied as sent, and _getOneDevice tests
// it for the single zero byte itself.
ULONG textLengthAsRead(const wire::BoundedText<wire::kMaxStringLength>& text) {
  // A text that is one zero byte is the server's way of saying "none".
  return text.length == 1 && text.bytes[0] == 0 ? 0 : text.length;
}

// Builds the interface list of a device-list entry into out (at most 512 bytes); its length.
ULONG buildInterfaceList(const USBDevice& device, UCHAR (&out)[device_list::kInterfaceListMax]) {
  // Byte 0 is kept free for the number of entries, which is known only after the loop.
  ULONG used = 1;
  UCHAR count = 0;
  for (ULONG i = 0; i < device.ifCount && count < 255; ++i) {
    // The array has as many entries as the configuration header announced, but fewer interfaces
    // may have been found, so entries can be null.
    const IfInfo* info = device.ifInfos != nullptr ? device.ifInfos[i] : nullptr;
    if (info == nullptr) continue;
    const char* name = interfaceName(info->interfaceClass);
    const auto nameLength = static_cast<ULONG>(std::strlen(name));
    const ULONG dataLength = std::min<ULONG>(info->dataLength, IfInfo::kDataCapacity);
    // An entry is two length words, the name and the data: "Printer" with 10 data bytes takes 8 +
    // 7 + 10 = 25, moving used from 1 to 26. The list ends at the first entry that does not fit,
    // and since used never exceeds the buffer, the subtraction cannot wrap.
    if (8 + nameLength + dataLength > sizeof out - used) break;
    wire::storeLe32(out + used, nameLength);
    wire::storeLe32(out + used + 4, dataLength);
    std::memcpy(out + used + 8, name, nameLength);
    if (dataLength != 0) std::memcpy(out + used + 8 + nameLength, info->data, dataLength);
    used += 8 + nameLength + dataLength;
    ++count;
  }
  // The loop stops at 255 entries, so the count fits its byte.
  out[0] = count;
  return used;
}

}  // namespace

// -----------------------------------------------------------------------------------------------------
// Bus-independent parts

ULONG deviceSpeed(const USBDevice& device) {
  // SuperSpeed devices give this size as an exponent, 9 for 512 bytes, so it is tested before the
  // version and before the plain size 8.
  if (device.bMaxPacketSize0() == 9) return USBDevice::kSuperSpeed;
  // 0x0201 counts as well as 0x0101: only the low byte is looked at.
  if ((device.bcdUSB() & 0xFF) == 0x01) return USBDevice::kLowSpeed;
  if (device.bMaxPacketSize0() == 8) return USBDevice::kFullSpeed;
  // What is left, for example bcdUSB 0x0200 with a packet size of 64, is treated as high speed.
  return USBDevice::kHighSpeed;
}

// Changes the buffer in place, so it has to run before parsingConfigDesc copies the class codes
// out of it.
void modifyUSAPInterface(UCHAR* config, ULONG length) {
  walkDescriptors(config, length, [config](const UCHAR* d, ULONG bLength) {
    if (d[1] != kInterfaceDescriptor || bLength < 8) return;
    // Class 8, subclass 6, protocol 0x62 is USB Attached SCSI, which relies on bulk streams at
    // SuperSpeed. With the three codes set to 0xFF, meaning vendor specific, the host no longer
    // matches its UAS driver to that alternate setting. Settings with another protocol, such as
    // 0x50 for bulk-only transport, stay usable.
    if (d[5] == 8 && d[6] == 6 && d[7] == 0x62) {
      printd("modifyUSAPInterface fount interface");
      // The walker hands out const pointers, so the position is carried over to the writable
      // buffer by its offset.
      UCHAR* writable = config + (d - config);
      writable[5] = writable[6] = writable[7] = 0xFF;
    }
  });
}

// Fills the interface list, the endpoint queues and the audio settings from one configuration.
// Once a device has a list, later configurations are ignored. The list is built privately and
// published at the end; tableLock is null while the device is not yet in the table, since nobody
// else can reach it then.
void parsingConfigDesc(USBDevice& device, const UCHAR* config, ULONG length, KSPIN_LOCK* tableLock) {
  if (device.ifInfos != nullptr || config == nullptr || length < kConfigHeaderSize) return;
  const ULONG count = config[4];
  IfInfo** list = nullptr;
  if (count != 0) {
    list = static_cast<IfInfo**>(
        ExAllocatePoolWithTag(NonPagedPool, count * sizeof(IfInfo*), USBDevice::kIfInfoArrayTag));
    if (list == nullptr) {
      printd("parsingConfigDesc: no memory for %d interfaces", asInt(count));
      return;
    }
    // Slots that no interface descriptor fills must read as null, because ifCount below covers the
    // whole array.
    std::fill(list, list + count, nullptr);
  }
  // These values carry over from one descriptor to the next: endpoints and format descriptors do
  // not name their interface but simply follow it, so the walk order is what ties them together.
  ULONG appended = 0;
  bool audioStreaming = false;
  ULONG foundRate = 0;
  bool haveInterface = false;
  UCHAR currentInterface = 0;

  walkDescriptors(config, length, [&](const UCHAR* d, ULONG bLength) {
    switch (d[1]) {
      case kInterfaceDescriptor: {
        if (bLength < 8) return;
        const UCHAR number = d[2];
        haveInterface = true;
        currentInterface = number;
        if (d[5] == 1 && d[6] == 2) audioStreaming = true;
        // Alternate settings repeat the interface number, so interface 1 with settings 0 and 1
        // gives one entry, holding the class codes of the first. The comparison is with the last
        // stored entry only, which relies on the settings of an interface following each other.
        if (appended != 0 && list[appended - 1]->interfaceNumber == number) {
          printd("skip dup Interface %d Class=%d subClass=%d Prot=%d", number, d[5], d[6], d[7]);
          return;
        }
        // More interfaces than the header announced are not stored, since the array has no room
        // for them, and with a count of 0 there is no array at all. Their endpoints are still
        // assigned to them, because currentInterface is already set.
        if (appended >= count) {
          printd("warning: interfaceOffset >= dev->ifCount");
        } else {
          auto* info = static_cast<IfInfo*>(
              ExAllocatePoolWithTag(NonPagedPool, sizeof(IfInfo), USBDevice::kIfInfoTag));
          if (info == nullptr) {
            printd("parsingConfigDesc: no memory for interface %d", number);
            return;
          }
          *info = IfInfo{};
          info->interfaceNumber = number;
          info->interfaceClass = d[5];
          info->interfaceSubClass = d[6];
          info->interfaceProtocol = d[7];
          list[appended++] = info;
        }
        printd("Interface %d Class=%d subClass=%d Prot=%d", number, d[5], d[6], d[7]);
        return;
      }
      case kEndpointDescriptor: {
        // An endpoint that comes before the first interface belongs to none and is skipped.
        if (bLength < 4 || !haveInterface) return;
        const UCHAR address = d[2];
        EpQueue& queue = device.queue(address);
        // The first descriptor of an endpoint address wins. If alternate settings 1 and 2 both
        // list endpoint 0x81, the second changes neither the transfer type nor the isochronous
        // settings.
        if (queue.interfaceNumber != EpQueue::kNoInterface) return;
        queue.interfaceNumber = currentInterface;
        // The low two bits of the attributes are the transfer type: 0 control, 1 isochronous, 2
        // bulk, 3 interrupt. An attribute byte of 0x0D therefore gives 1, and only that type needs
        // the steps below.
        queue.transferType = d[3] & 3;
        if (queue.transferType != 1) return;
        if ((address & 0x80) != 0) {
          // Audio endpoints may have a 9-byte descriptor with a refresh byte at offset 7. The
          // usual 7-byte descriptor ends before it, hence the length test.
          if (bLength >= 8 && d[7] != 0) {
            printd("Set isoc NoAutoIsocIn");
            queue.NoAutoIsocIn = 1;
          }
        } else if (foundRate != 0) {
          // The rate is used up by the first isochronous OUT endpoint after its format descriptor.
          // Clearing it, and the streaming flag, keeps a later endpoint from inheriting it and
          // makes a later format wait for another audio streaming interface.
          device.isocOutSampleRate = foundRate;
          printd("set isoc ep out samplerate:%d", asInt(foundRate));
          foundRate = 0;
          audioStreaming = false;
        } else {
          printd("Warning: no samplerate");
        }
        return;
      }
      case kClassSpecificInterface: {
        // Other classes use descriptor type 0x24 as well, so subtype 2 is read as an audio format
        // only after an audio streaming interface has been seen.
        if (!audioStreaming || bLength < 4 || d[2] != kFormatTypeSubtype) return;
        if (d[3] != 1) {
          printd("Unknown format type:%02X", d[3]);
          return;
        }
        if (bLength < 8) return;
        if (d[7] == 1 && bLength >= 11) {
          // One fixed rate takes three bytes, low byte first, at offsets 8 to 10, hence the
          // minimum of 11 bytes. The bytes 44 AC 00 (hex) give 0x00AC44, which is 44100. A
          // continuous range or a list of several rates has no single value to take and is only
          // logged.
          foundRate =
              static_cast<ULONG>(d[8]) | static_cast<ULONG>(d[9]) << 8 | static_cast<ULONG>(d[10]) << 16;
          printd("found samplerate: %d", asInt(foundRate));
        } else {
          printd("Warning bSamFreqType :%d", d[7]);
        }
        // These differences are logged only; the rate found above stays in use.
        if (d[4] != 2) printd("Warning bNrChannels :%d", d[4]);
        if (d[5] != 2) printd("Warning bSubframeSize :%d", d[5]);
        if (d[6] != 16) printd("Warning bBitResolution :%d", d[6]);
        return;
      }
      default:
        return;
    }
  });

  // Allocation and parsing are done by now, so the lock is held just for the two stores. Readers
  // under the lock see pointer and count change together and cannot index an array that is not
  // there.
  KIRQL irql = PASSIVE_LEVEL;
  if (tableLock != nullptr) KeAcquireSpinLock(tableLock, &irql);
  device.ifInfos = list;
  device.ifCount = list != nullptr ? count : 0;
  if (tableLock != nullptr) KeReleaseSpinLock(tableLock, irql);
}

// Picks one name for the whole device: first by product text, then by class code if it has fewer
// than two interfaces, and otherwise by the set of its interface classes. Without configuration 0
// the answer is "Unknown", even if the product text would match.
const char* guessDeviceType(const USBDevice& device) {
  if (device.configDescs == nullptr || device.configDescs[0].bytes == nullptr) return "Unknown";
  const std::string_view product = textOf(device.product, device.productLength);
  // These two names are looked for under this vendor id alone, and upper and lower case count,
  // unlike in the webcam test below.
  if (device.idVendor() == 0x05AC) {
    if (product.find("iPhone") != std::string_view::npos) return "iPhone";
    if (product.find("iPod") != std::string_view::npos) return "iPod";
  }
  if (containsIgnoringCase(product, "webcam")) return "Webcam";
  // A missing interface list also ends up here, with a count of 0.
  if (device.ifCount < 2) {
    UCHAR deviceClass = device.bDeviceClass();
    // Device class 0 means that the interfaces give the class, so the class of the first interface
    // is taken. The walk cannot be stopped early; found makes the later interfaces pass without
    // effect.
    if (deviceClass == 0) {
      bool found = false;
      walkDescriptors(device.configDescs[0].bytes, device.configDescs[0].length,
                      [&](const UCHAR* d, ULONG bLength) {
                        if (found || d[1] != kInterfaceDescriptor || bLength < 6) return;
                        deviceClass = d[5];
                        found = true;
                      });
    }
    return classNameOf(deviceClass, device.idVendor());
  }
  // Indexed by class code. Codes from 16 up, such as 0xFF, have no name below and are left out.
  bool has[16] = {};
  for (ULONG i = 0; i < device.ifCount; ++i) {
    const IfInfo* info = device.ifInfos != nullptr ? device.ifInfos[i] : nullptr;
    if (info != nullptr && info->interfaceClass < 16) has[info->interfaceClass] = true;
  }
  // The order is the priority: a device with printer and storage interfaces is "MFP" and not "Mass
  // Storage", and a camera with a microphone is "Webcam" and not "Audio".
  if (has[7]) return "MFP";
  if (has[14]) return "Webcam";
  if (has[8]) return "Mass Storage";
  if (has[1]) return "Audio";
  if (has[3]) return "HID";
  if (has[2]) return device.idVendor() == 0x08A6 ? "MFP" : "COMM";
  if (has[4]) return "Mointer";
  if (has[6]) return "Power";
  return "Unknown";
}

// Looks through the tables of all listed buses for another device with the same vendor id, product
// id and serial number. The device itself need not be in a table yet. The caller must hold neither
// the bus list lock nor a table lock, as both are taken here.
bool isSerialNumberDuplicated(const USBDevice& device, const TcpBus* skipBus) {
  SpinHold listHold(gBusListLock);
  for (TcpBus* bus = gBusList; bus != nullptr; bus = bus->nextInList()) {
    // The AtDpcLevel form needs DISPATCH_LEVEL, which the spin lock already held on the list
    // guarantees.
    KeAcquireSpinLockAtDpcLevel(&bus->deviceTableLock_);
    for (ULONG i = 0; i < wire::kDeviceSlotCount; ++i) {
      const USBDevice* other = bus->devices_[i];
      // On skipBus the slot with the device's own number is passed over: what stands there is
      // about to be replaced or is the same device announced again. Without this, a repeated
      // record would find its own earlier copy and be given a made-up serial.
      if (other == nullptr || other == &device || (bus == skipBus && i == device.devNO)) continue;
      // The lengths are compared before the bytes, so memcmp stays within both texts. Two empty
      // serials count as equal.
      if (other->idVendor() == device.idVendor() && other->idProduct() == device.idProduct() &&
          other->serialStrLength == device.serialStrLength &&
          std::memcmp(other->serial, device.serial, device.serialStrLength) == 0) {
        KeReleaseSpinLockFromDpcLevel(&bus->deviceTableLock_);
        printd("Found duplicated serial string");
        return true;
      }
    }
    KeReleaseSpinLockFromDpcLevel(&bus->deviceTableLock_);
  }
  return false;
}

// Finds a shown device by hub and port, both counted from 1. On success the caller owes two decRef
// calls, one for the device and one for the bus; the bus reference is taken whether or not busOut
// is given.
USBDevice* getDeviceByRootHubPortNumberIncRef(ULONG hub, ULONG port, TcpBus** busOut, UCHAR* devNO) {
  if (hub < 1 || hub > 4 || port < 1 || port > static_cast<ULONG>(VirtualHubSeam::kPortsPerHub))
    return nullptr;
  // Ports are numbered on across the hubs: hub 1 port 1 is 1, and hub 2 port 1 is kPortsPerHub +
  // 1. The result is at least 1, so it cannot match the -1 of a hidden device.
  const auto hubPort = static_cast<LONG>((hub - 1) * VirtualHubSeam::kPortsPerHub + port);
  SpinHold listHold(gBusListLock);
  for (TcpBus* bus = gBusList; bus != nullptr; bus = bus->nextInList()) {
    KeAcquireSpinLockAtDpcLevel(&bus->deviceTableLock_);
    for (ULONG i = 0; i < wire::kDeviceSlotCount; ++i) {
      USBDevice* device = bus->devices_[i];
      if (device == nullptr || device->reportMe.load() == 0 || device->hubPort.load() != hubPort) continue;
      // Both references are taken before the table lock is released; after that another thread
      // could empty the slot and drop the table's reference.
      device->incRef("getDeviceByRootHubPortNumberIncRef", __LINE__);
      bus->incRef("getDeviceByRootHubPortNumberIncRef", __LINE__);
      KeReleaseSpinLockFromDpcLevel(&bus->deviceTableLock_);
      if (busOut != nullptr) *busOut = bus;
      if (devNO != nullptr) *devNO = static_cast<UCHAR>(i);
      return device;
    }
    KeReleaseSpinLockFromDpcLevel(&bus->deviceTableLock_);
  }
  return nullptr;
}

// -----------------------------------------------------------------------------------------------------
// The table of one bus

USBDevice* TcpBus::getAndIncRefUsbDeviceByNo(ULONG devNO, const char* caller, int line) {
  // The number can come straight from a server message, so it is checked before it is used as an
  // index. Null means a number out of range or an empty slot; otherwise the caller must call
  // decRef.
  if (devNO >= wire::kDeviceSlotCount) return nullptr;
  SpinHold hold(deviceTableLock_);
  USBDevice* device = devices_[devNO];
  if (device != nullptr) device->incRef(caller, line);
  return device;
}

// The caller holds showMutex_. True means the device has a port, whether an old or a new one;
// false means it was removed or no port was free.
bool TcpBus::showDeviceLocked(USBDevice& device) {
  if (device.hubPort.load() > 0) {
    device.withdrawn = false;
    return true;
  }
  // A device that left the table (client exit, abort-all) after the receive loop looked it up: its
  // removal has hidden it already under this mutex, so a port taken now would never be given back.
  if (device.removed.load()) return false;
  const ULONG speed = deviceSpeed(device);
  // Kept in the device because hideDeviceLocked must give the port back to the same kind of hub it
  // was taken from.
  device.speed = speed;
  // The port and reportMe are stored before the hub signals the change: an enumeration started by it
  // looks the device up by its port at once.
  const PortPublisher publish = [&device](LONG hubPort) {
    device.withdrawn = false;
    device.hubPort = hubPort;
    device.reportMe = 1;
  };
  const LONG port = speed == USBDevice::kSuperSpeed
                        ? virtualHubs().reportOneDeviceOnVirtualHub(publish)
                        : virtualHubs().reportOneDeviceOnVirtualHub20(speed, publish);
  if (port <= 0) return false;
  device.hubPort = port;
  device.reportMe = 1;
  return true;
}

// The caller holds showMutex_. The device stays in the table and can be shown again, unless
// removed is set.
void TcpBus::hideDeviceLocked(USBDevice& device) {
  // Cleared first, so that a lookup by port misses the device while it is being taken down.
  device.reportMe = 0;
  // The exchange makes a second call harmless: it reads -1 and returns, so a port is given back
  // once.
  const LONG port = device.hubPort.exchange(-1);
  if (port <= 0) return;
  withdraw(device);
  if (device.speed == USBDevice::kSuperSpeed) {
    virtualHubs().removeOneDeviceOnVirtualHub(port);
  } else {
    virtualHubs().removeOneDeviceOnVirtualHub20(port);
  }
  // Requests are cleaned up last, when the device is marked withdrawn and its port has been given
  // back to the hub.
  _cleanupUnsentIRPListOfDevice(device.devNO);
  cleanupQueues(device);
}

void TcpBus::withdraw(USBDevice& device) {
  // The receive thread never waits for the send lock: every completion of the bus would wait behind a
  // long write. A write already under way for the device still goes out; its request, busy meanwhile, is
  // left to its writer by the queue cleanup, and the server's answer to it finds no request.
  if (onReceiveThread()) {
    device.withdrawn = true;
    return;
  }
  // Any other thread takes the send lock to set the mark, which makes it wait for the holder of
  // that lock to finish before the cleanup goes on.
  acquireSendLock();
  device.withdrawn = true;
  releaseSendLock();
}

// For callers that do not hold showMutex_. Waiting for a mutex is not allowed under a spin lock,
// so callers close their deviceTableLock_ scope first.
void TcpBus::hideDevice(USBDevice& device) {
  const MutexHold hold(showMutex_);
  hideDeviceLocked(device);
}

// Uses up the table's reference, so a caller that needs the pointer afterwards must hold one of
// its own.
void TcpBus::removeDevice(USBDevice* device) {
  {
    SpinHold hold(deviceTableLock_);
    // The slot may already be empty, or hold the successor that _getOneDevice put there; only this
    // device's own entry is cleared.
    if (devices_[device->devNO] == device) devices_[device->devNO] = nullptr;
  }
  // A waiting command learns that its device is gone, not that it was answered.
  device->removed = true;
  KeSetEvent(&device->commandEvent, 0, FALSE_B);
  // removed is set before the mutex is taken here. A concurrent show either came first, and its
  // port is given back now, or comes later and sees removed.
  hideDevice(*device);
  device->decRef("TcpBus::removeDevice", __LINE__);
}

void TcpBus::_cleanupDevices() {
  for (ULONG i = 0; i < wire::kDeviceSlotCount; ++i) {
    USBDevice* device = nullptr;
    {
      // The lock is taken anew for each slot because hideDevice must run without it. Emptying the
      // slot in the same hold passes the table's reference to this loop, so no other remover can
      // drop it again.
      SpinHold hold(deviceTableLock_);
      device = devices_[i];
      devices_[i] = nullptr;
    }
    if (device == nullptr) continue;
    device->removed = true;
    KeSetEvent(&device->commandEvent, 0, FALSE_B);
    hideDevice(*device);
    device->decRef("TcpBus::_cleanupDevices", __LINE__);
  }
}

// Writes a header and one entry per device. If the buffer is too small, entries are still
// measured, so the caller learns the length it needs from the reply.
NTSTATUS TcpBus::_handleGetDeviceListRequest(void* output, ULONG outputLength, ULONG* bytes) {
  using namespace device_list;
  auto* out = static_cast<UCHAR*>(output);
  const ULONG profile = gBrandProfile.Vendor_ID;
  ULONG total = kHeaderSize;
  ULONG count = 0;
  // Held for the whole reply, so that the count, the measured sizes and the copied texts describe
  // the same state.
  SpinHold hold(deviceTableLock_);
  for (const USBDevice* device : devices_) count += device != nullptr ? 1 : 0;
  if (outputLength >= kHeaderSize) wire::storeLe32(out + kCountOffset, count);

  for (const USBDevice* device : devices_) {
    if (device == nullptr) continue;
    const char* className = guessDeviceType(*device);
    const ULONG classLength = std::min<ULONG>(static_cast<ULONG>(std::strlen(className)), kClassNameMax);
    UCHAR interfaces[kInterfaceListMax];
    const ULONG interfacesLength = buildInterfaceList(*device, interfaces);
    const bool withPortnum = profile == kProfilePortnum;
    const bool withMasterID = profile == kProfileMasterID;
    const bool withZeroWord = profile == kProfileZeroWord;
    // This sum must name exactly the fields written below under the same conditions; a field added
    // in one place only would shift the entries that follow or overrun the buffer.
    const ULONG size = kEntryFixedSize + classLength + device->ownerLength + device->manufacturerLength +
                       device->productLength + device->serialStrLength + interfacesLength +
                       (withPortnum ? 4 : 0) + (withMasterID ? 4 + device->masterIDLength : 0) +
                       (withZeroWord ? 4 : 0);
    const ULONG at = total;
    total += size;
    // The total never shrinks, so once one entry does not fit, none after it is written, and the
    // written entries are an unbroken run from the start.
    if (total > outputLength) continue;  // counted, not written

    UCHAR* e = out + at;
    e[kEntryDevNO] = device->devNO;
    wire::storeLe16(e + kEntryVid, device->idVendor());
    wire::storeLe16(e + kEntryPid, device->idProduct());
    e[kEntryLockType] = device->deviceLockType;
    e[kEntryLockCounter] = device->deviceLockCounter;
    UCHAR* p = e + kEntryWords;
    // Both helpers move p along, so the order of the calls is the layout: optional words, then the
    // lengths, then the texts in the order of their lengths. The interface list has no length word
    // of its own and starts with its entry count.
    const auto word = [&p](ULONG value) {
      wire::storeLe32(p, value);
      p += 4;
    };
    const auto bytesOf = [&p](const void* from, ULONG length) {
      if (length != 0) std::memcpy(p, from, length);
      p += length;
    };
    if (withPortnum) word(device->portnum);
    if (withZeroWord) word(0);
    word(classLength);
    word(device->ownerLength);
    if (withMasterID) word(device->masterIDLength);
    word(device->manufacturerLength);
    word(device->productLength);
    word(device->serialStrLength);
    bytesOf(className, classLength);
    bytesOf(device->owner, device->ownerLength);
    if (withMasterID) bytesOf(device->masterID, device->masterIDLength);
    bytesOf(device->manufacturer, device->manufacturerLength);
    bytesOf(device->product, device->productLength);
    bytesOf(device->serial, device->serialStrLength);
    bytesOf(interfaces, interfacesLength);
  }
  // Four bytes are enough to learn the needed length. With a total of 700 and a buffer of 512, the
  // reply stores 700 and reports 4 bytes.
  if (outputLength >= 4) wire::storeLe32(out + kTotalLengthOffset, total);
  // One test decides both what was written and what is reported: an entry is written exactly when the
  // running total still fits, so the whole reply is there exactly when the total fits.
  *bytes = total <= outputLength ? total : (outputLength >= 4 ? 4 : 0);
  // A short buffer is no error either; the caller notices it by a total larger than its buffer.
  return STATUS_SUCCESS;
}

// -----------------------------------------------------------------------------------------------------
// Server messages of the table

bool TcpBus::handleDeviceMessage(UCHAR op) {
  // The decoder pulls its bytes from the connection through fillBuf. The size is checked before
  // the cast, so a length beyond MAXLONG fails instead of being cut to a smaller one.
  wire::CallbackSource source(
      [this](uint8_t* dst, size_t n) { return n <= MAXLONG && fillBuf(dst, static_cast<ULONG>(n)); });
  wire::ServerMessage message;
  if (auto status = wire::decodeServerMessage(op, source, recordsCarryPortnum(), message); !status) {
    if (op == wire::USB_IN_NEW_DEVICE_ATTACHED) printd("handleNewDeviceAttached() returns false!");
    // The stream cannot be resynchronised after a message that could not be read whole.
    printd("TcpBus: op 0x%02X not read: %s %s", op, wire::wireErrorName(status.error), status.detail.c_str());
    return false;
  }
  // Most messages are read whole by now, so their handlers may ignore an unknown device and still
  // return true. The device list and the configuration have more bytes waiting on the connection,
  // so their handlers can fail and pass that on.
  const auto& body = message.body;
  switch (op) {
    case wire::USB_IN_DEVICE_LIST:
      return _handleGotDeviceList(source, std::get<wire::DeviceListHeader>(body));
    case wire::USB_IN_NEW_DEVICE_ATTACHED:
      // Goes through message.body, as body is const and the handler takes a record it may change.
      return handleNewDeviceAttached(std::get<wire::DeviceRecord>(message.body));
    case wire::USB_IN_DEVICE_REMOVED:
      _handleDeviceRemoved(std::get<wire::DeviceNumberMessage>(body).devNO);
      return true;
    case wire::USB_IN_CONFIG_DESC:
      return _handleGotConfigDesc(std::get<wire::ConfigDescHeader>(body));
    case wire::USB_IN_HOST_CMD_SETUP_REQUEST_IN:
      return _handleHostCmdSetupRequestIn(std::get<wire::HostCommandDataHeader>(body));
    case wire::USB_IN_CLAIM_DEVICE_RESPONSE:
    case wire::USB_IN_CLAIM_DEVICE_RESPONSE2:
      _handleGotSbusClaimDeviceResponse(std::get<wire::DeviceResultMessage>(body));
      return true;
    case wire::USB_IN_RELEASE_DEVICE_RESPONSE:
      _handleGotSbusReleaseDeviceResponse(std::get<wire::DeviceNumberMessage>(body).devNO);
      return true;
    case wire::USB_IN_DEVICE_CLAIMED:
      _handleGotDeviceClaimed(std::get<wire::DeviceClaimed>(body));
      return true;
    case wire::USB_IN_DEVICE_RELEASED:
      _handleGotDeviceReleased(std::get<wire::DeviceNumberMessage>(body).devNO);
      return true;
    case wire::USB_IN_DEVICE_FORCE_UNLINKED:
      _handleGotDeviceForceUnlinked(std::get<wire::DeviceNumberMessage>(body).devNO);
      return true;
    case wire::USB_IN_INTERFACE_CLAIMED:
      _handleGotInterfaceClaimed(std::get<wire::InterfaceClaimed>(body));
      return true;
    case wire::USB_IN_INTERFACE_RELEASED:
      _handleGotInterfaceReleased(std::get<wire::InterfaceReleased>(body));
      return true;
    case wire::USB_IN_LOCK_DEVICE_RESPONSE:
      _handleGotSbusLockDeviceResponse(std::get<wire::DeviceResultMessage>(body));
      return true;
    case wire::USB_IN_UNLOCK_DEVICE_RESPONSE:
      _handleGotSbusUnlockDeviceResponse(std::get<wire::DeviceResultMessage>(body));
      return true;
    case wire::USB_IN_LOCK_STATUS:
      _handleGotSbusLockStatus(std::get<wire::LockStatus>(body));
      return true;
    case wire::USB_IN_REQUEST_TO_USE_DEVICE:
      _handleRequestToUseDevice(std::get<wire::RequestToUseDevice>(body));
      return true;
    case wire::USB_IN_SET_DEVICE_MASTER_RESPONSE:
      _handleSetDeviceMasterResponse(std::get<wire::SetDeviceMasterResponse>(body));
      return true;
    case wire::USB_IN_DEVICE_MASTER_OWN_DEVICE_RESPONSE:
      _handleDeviceMasterOwnDeviceResponse(std::get<wire::DeviceMasterOwnDevice>(body).devNO);
      return true;
    case wire::USB_IN_CURRENT_DEVICE_MASTER_RESPONSE:
      _handleCurrentDeviceMasterResponse(std::get<wire::CurrentDeviceMaster>(body));
      return true;
    case wire::USB_IN_STREAM_OP:
      _handleStreamOp(std::get<wire::StreamOpResponse>(body));
      return true;
    default:
      return true;  // keep-alive and special event: nothing more to read
  }
}

// The header gives just the number of records, which are read here one by one. On a failure the
// rest of the list cannot be located, so the handler gives up; devices already taken stay in the
// table.
bool TcpBus::_handleGotDeviceList(wire::ByteSource& source, const wire::DeviceListHeader& header) {
  for (unsigned i = 0; i < header.recordCount; ++i) {
    wire::DeviceRecord record;
    if (auto status = wire::decodeDeviceRecord(source, recordsCarryPortnum(), record); !status) {
      printd("TcpBus: device record not read: %s %s", wire::wireErrorName(status.error),
             status.detail.c_str());
      return false;
    }
    if (!_getOneDevice(record)) return false;
  }
  // The bus was announced when the tunnel came up, before this list arrived: a program that read the
  // device list at that announcement saw only the records taken so far, so it is told to read it again.
  busSeams().postDeviceListChanged(serverIp());
  return true;
}

bool TcpBus::handleNewDeviceAttached(wire::DeviceRecord& record) {
  if (!_getOneDevice(record)) {
    printd("handleNewDeviceAttached() returns false!");
    return false;
  }
  busSeams().postDeviceListChanged(serverIp());
  return true;
}

// Builds the device completely before it enters the table, so no lock is needed until then. The
// reference it is created with becomes the table's; each early return has to drop it. A repeated
// record for an unchanged device also counts as success.
bool TcpBus::_getOneDevice(wire::DeviceRecord& record) {
  USBDevice* device =
      new (NonPagedPool, USBDevice::kDeviceTag) USBDevice(record.devNO, record.deviceDescriptor.data());
  if (device == nullptr) {
    printd("Cannot new USBDevice!");
    return false;
  }
  if (!device->allocateConfigDescs()) {
    printd("Cannot allocate USBDevice's configDescs!");
    device->decRef("TcpBus::_getOneDevice", __LINE__);
    return false;
  }
  // A record without a configuration still makes a device; _handleGotConfigDesc can supply one
  // later.
  if (!record.configuration.empty()) {
    const auto length = static_cast<ULONG>(record.configuration.size());
    auto* bytes = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, length, USBDevice::kConfigTag));
    if (bytes == nullptr) {
      printd("Cannot allocate USBDevice's configDescs[%d]!", 0);
      device->decRef("TcpBus::_getOneDevice", __LINE__);
      return false;
    }
    std::memcpy(bytes, record.configuration.data(), length);
    // Done before parsing, so that the interface list shows the same class codes as the stored
    // descriptor.
    if (!agreed(wire::TUNNEL_OPTION_STREAMS)) modifyUSAPInterface(bytes, length);
    // From here the buffer belongs to the device and is not freed here any more.
    device->setConfigDesc(0, bytes, length);
    parsingConfigDesc(*device, bytes, length, nullptr);
  }

  copyText(device->owner, device->ownerLength, record.owner.bytes.data(), record.owner.length);
  copyText(device->manufacturer, device->manufacturerLength, record.manufacturer.bytes.data(),
           textLengthAsRead(record.manufacturer));
  copyText(device->product, device->productLength, record.product.bytes.data(),
           textLengthAsRead(record.product));
  // Only a warning: wireLength is the length as sent, while length covers the bytes that were
  // kept.
  if (record.serial.wireLength > wire::kMaxStringLength) {
    printd("Warning!! device->serialStrLength:%d > %d", asInt(record.serial.wireLength),
           asInt(wire::kMaxStringLength));
  }
  copyText(device->serial, device->serialStrLength, record.serial.bytes.data(), record.serial.length);

  const bool noSerial =
      device->serialStrLength == 0 || (device->serialStrLength == 1 && device->serial[0] == 0);
  if (noSerial || isSerialNumberDuplicated(*device, this)) {
    // Made up from the server's MAC and the device's ids, so that it stays the same across reconnects.
    ULONG value =
        wire::loadLe32(mac() + 2) + (static_cast<ULONG>(device->idVendor()) << 16) + device->idProduct();
    // With 0x44332211 loaded from the MAC and the ids 0x1234 and 0x5678, value is 0x44332211 +
    // 0x12340000 + 0x5678 = 0x56677889, giving "1&56677889&2&3". If that serial is taken, the next
    // number is tried, so two equal devices on one server get different ones.
    do {
      char text[16];
      // The text is always 14 characters long, so the 15 bytes copied below include its
      // terminating zero.
      std::snprintf(text, sizeof text, "1&%08X&2&3", value);
      copyText(device->serial, device->serialStrLength, reinterpret_cast<const UCHAR*>(text),
               sizeof text - 1);
      ++value;
    } while (isSerialNumberDuplicated(*device, this));
  }
  if (record.hasPortnum) device->portnum = record.portnum;

  printd("Device %d Strings ", device->devNO);
  printd("  Manufacturer(%d) : %.*s", asInt(device->manufacturerLength), asInt(device->manufacturerLength),
         reinterpret_cast<const char*>(device->manufacturer));
  printd("  Product(%d) : %.*s", asInt(device->productLength), asInt(device->productLength),
         reinterpret_cast<const char*>(device->product));
  printd("  SerialNumber(%d) : %.*s", asInt(device->serialStrLength), asInt(device->serialStrLength),
         reinterpret_cast<const char*>(device->serial));

  // The per-server product id of audio devices changes only our copy; a repeated record is compared
  // with the descriptor as the server sent it.
  if (gBrandProfile.Product_ID == 2 && std::strcmp(guessDeviceType(*device), "Audio") == 0) {
    UCHAR ip[4];
    const ULONG serverAddress = serverIp();
    std::memcpy(ip, &serverAddress, sizeof ip);
    // Spreads the product id by server address. Address bytes 1, 2, 3, 4 add 1 + 4 + 256 * (2 + 3)
    // = 1285, or 0x0505, so 0x1000 becomes 0x1505; the cast keeps the low 16 bits.
    device->setIdProduct(static_cast<USHORT>(device->idProduct() + ip[0] + ip[3] + 256 * (ip[1] + ip[2])));
    device->setIProduct(9);
    printd("audio device change Vid=%04X Pid=%04X remoteIp=%08X", device->idVendor(), device->idProduct(),
           serverAddress);
  }

  USBDevice* previous = nullptr;
  bool keepPrevious = false;
  {
    // Comparing and replacing happen in one hold, so the slot cannot change between the decision
    // and the store.
    SpinHold hold(deviceTableLock_);
    previous = devices_[device->devNO];
    keepPrevious = previous != nullptr && std::memcmp(previous->recordDescriptor, device->recordDescriptor,
                                                      USBDevice::kDescriptorSize) == 0;
    if (!keepPrevious) devices_[device->devNO] = device;
  }
  // The same descriptor in the same slot means the same device, which keeps its port and its
  // state. The new object goes, and with it the owner, texts and configuration of the repeated
  // record.
  if (keepPrevious) {
    device->decRef("TcpBus::_getOneDevice", __LINE__);
    return true;
  }
  if (previous != nullptr) {
    // Another device in the same slot: the old one was unplugged and this one plugged in.
    printd("_getOneDevice: devNO %d changed, old device %p removed", device->devNO,
           static_cast<void*>(previous));
    // The new device is in the slot already, so removeDevice leaves the slot alone and just takes
    // down the old one.
    removeDevice(previous);
    busSeams().postDeviceListChanged(serverIp());
  }
  return true;
}

void TcpBus::_handleDeviceRemoved(UCHAR devNO) {
  USBDevice* device = nullptr;
  if (devNO < wire::kDeviceSlotCount) {
    SpinHold hold(deviceTableLock_);
    device = devices_[devNO];
    // Emptying the slot under the lock hands the table's reference to this function, and
    // removeDevice drops it. A second notice for the same number finds null.
    devices_[devNO] = nullptr;
  }
  if (device == nullptr) {
    printd("Request to remove un-existed USBDevice!");
    return;
  }
  printd("_handleDeviceRemoved device:%p set reportMe:%d", static_cast<void*>(device),
         device->reportMe.load());
  removeDevice(device);
  busSeams().postDeviceListChanged(serverIp());
}

// Each path that returns true must have taken exactly header.length bytes off the connection, or
// the next message would be read from the wrong place. False means that this could not be done.
bool TcpBus::_handleGotConfigDesc(const wire::ConfigDescHeader& header) {
  USBDevice* device = getAndIncRefUsbDeviceByNo(header.devNO, "TcpBus::_handleGotConfigDesc", __LINE__);
  if (device == nullptr) {
    printd("Request to get Config from un-existed USBDevice!");
    return skipBytes(header.length);
  }
  bool ok = true;
  if (header.length < wire::kConfigDescriptorHeaderSize) {
    // None, or too short to be one: nothing is stored, and the stream goes on after its bytes.
    if (header.length != 0) printd("_handleGotConfigDesc: %d bytes are no configuration", header.length);
    ok = skipBytes(header.length);
    // Whoever waits for a configuration is woken although nothing was stored, rather than left
    // waiting for an answer that has already come.
    KeSetEvent(&device->configEvent, 0, FALSE_B);
  } else if (header.configIndex >= device->configCount) {
    // The index selects an entry of configDescs, so one at or beyond configCount must not reach
    // setConfigDesc.
    printd("_handleGotConfigDesc: configuration index %d beyond %d", header.configIndex,
           asInt(device->configCount));
    ok = skipBytes(header.length);
  } else {
    auto* bytes =
        static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, header.length, USBDevice::kConfigTag));
    if (bytes == nullptr) {
      printd("Cannot allocate USBDevice's configDescs[%d]!", header.configIndex);
      // The payload is still unread here, so the connection cannot be used for the next message.
      ok = false;
    } else if (!fillBuf(bytes, header.length)) {
      printd("Failed to get configDescs");
      ExFreePoolWithTag(bytes, USBDevice::kConfigTag);
      ok = false;
    } else {
      {
        // The list reply reads configuration 0 under this lock, so it sees either the old buffer
        // or the new one.
        SpinHold hold(deviceTableLock_);
        device->setConfigDesc(header.configIndex, bytes, header.length);
      }
      // Only this thread replaces configuration buffers, so bytes stays valid here.
      parsingConfigDesc(*device, bytes, header.length, &deviceTableLock_);
      // Set after storing and parsing, so that a woken waiter finds both results.
      KeSetEvent(&device->configEvent, 0, FALSE_B);
    }
  }
  device->decRef("TcpBus::_handleGotConfigDesc", __LINE__);
  return ok;
}

void TcpBus::_handleGotDeviceClaimed(const wire::DeviceClaimed& message) {
  USBDevice* device = getAndIncRefUsbDeviceByNo(message.devNO, "TcpBus::_handleGotDeviceClaimed", __LINE__);
  if (device == nullptr) {
    printd("An Un-Existed Device Being Claimed ?!\ndevNO=%d len=%d owner=%.*s\n", message.devNO,
           asInt(message.owner.wireLength), asInt(message.owner.length),
           reinterpret_cast<const char*>(message.owner.bytes.data()));
    return;
  }
  {
    // Owner and lock state change in one hold, so a list reply cannot pair the new owner with the
    // old lock values.
    SpinHold hold(deviceTableLock_);
    device->occupied = 1;
    copyText(device->owner, device->ownerLength, message.owner.bytes.data(), message.owner.length);
    device->deviceLockType = message.deviceLockType;
    device->deviceLockCounter = message.deviceLockCounter;
  }
  // With the identifier "pc1", a claim by "user@pc1" leaves the device shown, while one by
  // "user@pc2" takes it off the virtual hub. It stays in the table, so the list can show who holds
  // it.
  if (!ownerIsThisHost(handshakeID(), message.owner.bytes.data(), message.owner.length)) hideDevice(*device);
  busSeams().postDeviceListChanged(serverIp());
  device->decRef("TcpBus::_handleGotDeviceClaimed", __LINE__);
}

void TcpBus::_handleGotDeviceReleased(UCHAR devNO) {
  USBDevice* device = getAndIncRefUsbDeviceByNo(devNO, "TcpBus::_handleGotDeviceReleased", __LINE__);
  if (device == nullptr) {
    printd("_handleGotDeviceReleased: device %d not exist!", devNO);
  } else {
    {
      // Undoes what a claim notice stored. The hub port is not touched here.
      SpinHold hold(deviceTableLock_);
      device->occupied = 0;
      device->ownerLength = 0;
      std::memset(device->owner, 0, sizeof device->owner);
      device->deviceLockType = 0;
      device->deviceLockCounter = 0;
    }
    device->decRef("TcpBus::_handleGotDeviceReleased", __LINE__);
  }
  // Sent for an unknown device too, so the program rereads the list in either case.
  busSeams().postDeviceListChanged(serverIp());
}

void TcpBus::_handleGotDeviceForceUnlinked(UCHAR devNO) {
  USBDevice* device = getAndIncRefUsbDeviceByNo(devNO, "TcpBus::_handleGotDeviceForceUnlinked", __LINE__);
  if (device == nullptr) {
    printd("_handleGotDeviceForceUnlinked: device %d not exist!", devNO);
    return;
  }
  // Unlike a removal, this leaves the device in its slot, so it can be shown again later.
  hideDevice(*device);
  // A thread waiting for a configuration of this device is let go as well.
  KeSetEvent(&device->configEvent, 0, FALSE_B);
  device->decRef("TcpBus::_handleGotDeviceForceUnlinked", __LINE__);
}

void TcpBus::_handleGotInterfaceClaimed(const wire::InterfaceClaimed& message) {
  USBDevice* device =
      getAndIncRefUsbDeviceByNo(message.devNO, "TcpBus::_handleGotInterfaceClaimed", __LINE__);
  if (device == nullptr) {
    printd("_handleGotInterfaceClaimed: un-existed USBDevice!");
    return;
  }
  bool found = false;
  {
    SpinHold hold(deviceTableLock_);
    // interfaceIndex is a position in ifInfos and not a USB interface number. It is checked and
    // used in one hold because the list is published under this lock, and an entry within ifCount
    // can still be null.
    if (message.interfaceIndex < device->ifCount && device->ifInfos[message.interfaceIndex] != nullptr) {
      IfInfo& info = *device->ifInfos[message.interfaceIndex];
      info.claimed = 1;
      copyText(info.data, info.dataLength, message.data.bytes.data(), message.data.length);
      found = true;
    }
  }
  // Announced after the lock is released, and only when an entry really changed.
  if (found) {
    busSeams().postDeviceListChanged(serverIp());
  } else {
    printd("_handleGotInterfaceClaimed: interface %d beyond %d", message.interfaceIndex,
           asInt(device->ifCount));
  }
  device->decRef("TcpBus::_handleGotInterfaceClaimed", __LINE__);
}

void TcpBus::_handleGotInterfaceReleased(const wire::InterfaceReleased& message) {
  USBDevice* device =
      getAndIncRefUsbDeviceByNo(message.devNO, "TcpBus::_handleGotInterfaceReleased", __LINE__);
  if (device == nullptr) {
    printd("_handleGotInterfaceReleased: un-existed USBDevice!");
    return;
  }
  bool found = false;
  {
    SpinHold hold(deviceTableLock_);
    if (message.interfaceIndex < device->ifCount && device->ifInfos[message.interfaceIndex] != nullptr) {
      IfInfo& info = *device->ifInfos[message.interfaceIndex];
      // Reverses a claim; with dataLength at 0, buildInterfaceList sends the interface without
      // data.
      info.claimed = 0;
      info.dataLength = 0;
      std::memset(info.data, 0, sizeof info.data);
      found = true;
    }
  }
  if (found) {
    busSeams().postDeviceListChanged(serverIp());
  } else {
    printd("_handleGotInterfaceReleased: interface %d beyond %d", message.interfaceIndex,
           asInt(device->ifCount));
  }
  device->decRef("TcpBus::_handleGotInterfaceReleased", __LINE__);
}

void TcpBus::_handleGotSbusLockStatus(const wire::LockStatus& message) {
  USBDevice* device = getAndIncRefUsbDeviceByNo(message.devNO, "TcpBus::_handleGotSbusLockStatus", __LINE__);
  if (device == nullptr) {
    printd("_handleGotSbusLockStatus: device %d not exist!", message.devNO);
    return;
  }
  {
    // Changes the two lock values only; owner and occupied are left as they are.
    SpinHold hold(deviceTableLock_);
    device->deviceLockType = message.deviceLockType;
    device->deviceLockCounter = message.deviceLockCounter;
  }
  busSeams().postDeviceListChanged(serverIp());
  device->decRef("TcpBus::_handleGotSbusLockStatus", __LINE__);
}

void TcpBus::_handleDeviceMasterOwnDeviceResponse(UCHAR devNO) {
  USBDevice* device =
      getAndIncRefUsbDeviceByNo(devNO, "TcpBus::_handleDeviceMasterOwnDeviceResponse", __LINE__);
  if (device == nullptr) {
    printd("_handleDeviceMasterOwnDeviceResponse: deivce not exist!");
    return;
  }
  // The server knows this host by the identifier of the handshake.
  const LocalID& local = handshakeID();
  {
    // This host is entered as the owner before the device is shown, so a list read from now on
    // names it.
    SpinHold hold(deviceTableLock_);
    copyText(device->owner, device->ownerLength, local.bytes, local.length);
  }
  // Called before the mutex is taken, so this hook does not run under showMutex_.
  busSeams().beforeShow(*this, devNO);
  {
    const MutexHold hold(showMutex_);
    // A device that is shown already keeps its port.
    if (showDeviceLocked(*device)) {
      // For a device that already had a port, showDeviceLocked returns early without setting this
      // flag, so it is set here.
      device->reportMe = 1;
    } else {
      printd("_handleDeviceMasterOwnDeviceResponse: devNO %d not shown (%s)", devNO,
             device->removed.load() ? "removed" : "no free hub port");
    }
  }
  device->decRef("TcpBus::_handleDeviceMasterOwnDeviceResponse", __LINE__);
}

void TcpBus::_handleCurrentDeviceMasterResponse(const wire::CurrentDeviceMaster& message) {
  // The text need not end in a zero, so printing is limited to the bytes that were kept;
  // wireLength may be larger.
  const int keptLength = asInt(message.masterID.length);
  const char* text = reinterpret_cast<const char*>(message.masterID.bytes.data());
  USBDevice* device =
      getAndIncRefUsbDeviceByNo(message.devNO, "TcpBus::_handleCurrentDeviceMasterResponse", __LINE__);
  if (device == nullptr) {
    printd("An Un-Existed Device?!\ndevNO=%d len=%d master=%.*s\n", message.devNO,
           asInt(message.masterID.wireLength), keptLength, text);
    return;
  }
  {
    // The list reply copies masterID under the same lock, and does so for one brand profile only;
    // the change is announced under every profile.
    SpinHold hold(deviceTableLock_);
    copyText(device->masterID, device->masterIDLength, message.masterID.bytes.data(),
             message.masterID.length);
  }
  printd("devNO:%d master:%.*s", message.devNO, keptLength, text);
  busSeams().postDeviceListChanged(serverIp());
  device->decRef("TcpBus::_handleCurrentDeviceMasterResponse", __LINE__);
}
