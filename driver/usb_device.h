#pragma once
// USBDevice: one device of a server, in its bus's slot for its `devNO` (see TcpBus). Built from the
// server's DeviceRecord by the receive loop, which is the only writer of its table fields; every
// other thread reads it through a lookup that takes a reference under the bus's device-table lock.
//
// The fields a user-mode request reads (texts, lock state, interface data, configurations) are
// changed only under the bus's device-table lock. `reportMe` and `hubPort` change only under the bus's
// show mutex (shown on, or taken off, a virtual hub port) and may be read without it.
//
// References: 1 at construction (the table's). The last decRef destroys the device and frees its
// configuration buffers and interface records.
#include <atomic>

#include "driver/ep_queue.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/pool.h"

// One interface of configuration 0, and what the server said about who uses it.
struct IfInfo {
  static constexpr ULONG kDataCapacity = 64;

  UCHAR interfaceNumber = 0;
  UCHAR interfaceClass = 0;
  UCHAR interfaceSubClass = 0;
  UCHAR interfaceProtocol = 0;
  ULONG dataLength = 0;  // at most kDataCapacity
  UCHAR data[kDataCapacity] = {};
  UCHAR claimed = 0;
};

// One configuration descriptor set as the server sent it.
struct ConfigDesc {
  UCHAR* bytes = nullptr;  // pool block of `length` bytes
  ULONG length = 0;
};

class USBDevice : public kernel::PoolObject {
 public:
  static constexpr size_t kDescriptorSize = 18;
  static constexpr ULONG kOwnerCapacity = 64;
  static constexpr ULONG kMasterIDCapacity = 64;
  static constexpr ULONG kTextCapacity = 128;
  static constexpr ULONG kEndpointNumbers = 16;

  // Speeds as the virtual hubs take them.
  static constexpr ULONG kLowSpeed = 0;
  static constexpr ULONG kFullSpeed = 1;
  static constexpr ULONG kHighSpeed = 2;
  static constexpr ULONG kSuperSpeed = 3;

  USBDevice(UCHAR devNO, const UCHAR descriptor[kDescriptorSize]);
  USBDevice(const USBDevice&) = delete;
  USBDevice& operator=(const USBDevice&) = delete;

  LONG incRef(const char* caller, int line);
  LONG decRef(const char* caller, int line);

  // Allocates the configuration array: bNumConfigurations entries (at least one, so that the record's
  // configuration always has its place). False when the memory cannot be had.
  bool allocateConfigDescs();
  // Puts `bytes` (a pool block of the config tag, owned from now on) at `index`; the block it replaces
  // is freed. False, and the block freed, when the index is beyond the array.
  bool setConfigDesc(ULONG index, UCHAR* bytes, ULONG length);

  // Descriptor fields (little-endian by offset).
  USHORT bcdUSB() const;
  UCHAR bDeviceClass() const { return deviceDescriptor[4]; }
  UCHAR bMaxPacketSize0() const { return deviceDescriptor[7]; }
  USHORT idVendor() const;
  USHORT idProduct() const;
  UCHAR bNumConfigurations() const { return deviceDescriptor[17]; }
  void setIdProduct(USHORT value);
  void setIProduct(UCHAR value) { deviceDescriptor[15] = value; }

  EpQueue& queue(UCHAR endpointAddress) {
    return queues[endpointAddress & 0x0F][(endpointAddress & 0x80) != 0 ? 1 : 0];
  }

  static constexpr ULONG kConfigTag = kernel::poolTag("TCfg");
  static constexpr ULONG kIfInfoTag = kernel::poolTag("TIfI");
  static constexpr ULONG kIfInfoArrayTag = kernel::poolTag("TIfA");
  static constexpr ULONG kDeviceTag = kernel::poolTag("TDev");

  const UCHAR devNO;
  UCHAR deviceDescriptor[kDescriptorSize] = {};
  // The descriptor as the record carried it, before any change of ours: a repeated record is compared
  // with this.
  UCHAR recordDescriptor[kDescriptorSize] = {};
  UCHAR occupied = 0;
  std::atomic<UCHAR> reportMe{0};
  EpQueue queues[kEndpointNumbers][2];  // [endpoint number][0 OUT, 1 IN]
  ConfigDesc* configDescs = nullptr;
  ULONG configCount = 0;
  IfInfo** ifInfos = nullptr;
  ULONG ifCount = 0;
  std::atomic<LONG> commandResult{0};
  KEVENT configEvent;   // notification
  KEVENT commandEvent;  // notification; cleared by the waiting command before it sends
  // Set before the command event is signalled by the device's removal, so that a waiting command
  // tells a removal from an answer. A removed device is never shown again.
  std::atomic<bool> removed{false};
  // Set when a hide or release cleans the device's queues, before it does; cleared when the device is
  // shown again. A request for a withdrawn device is refused rather than written after the cleanup and
  // left waiting for an answer nobody completes. A device never hidden or released is not withdrawn.
  std::atomic<bool> withdrawn{false};
  // The command that waits for the server's answer on this device. Its answer handler takes it
  // (back to kNone) before acting; an answer of another kind, or one that comes after its command
  // gave up, finds nothing to take and is ignored.
  enum class PendingCommand : UCHAR { kNone, kClaim, kRelease, kLock, kUnlock };
  std::atomic<PendingCommand> pendingCommand{PendingCommand::kNone};
  ULONG ownerLength = 0;
  UCHAR owner[kOwnerCapacity] = {};
  ULONG masterIDLength = 0;
  UCHAR masterID[kMasterIDCapacity] = {};
  ULONG manufacturerLength = 0;
  UCHAR manufacturer[kTextCapacity] = {};
  ULONG productLength = 0;
  UCHAR product[kTextCapacity] = {};
  ULONG serialStrLength = 0;
  UCHAR serial[kTextCapacity] = {};
  UCHAR deviceLockCounter = 0;
  UCHAR deviceLockType = 0;
  ULONG isocOutSampleRate = 0;
  ULONG portnum = 0;
  // Root-hub port number where the device is shown; -1 while it is not.
  std::atomic<LONG> hubPort{-1};
  ULONG usbAddress = 0;
  ULONG speed = kFullSpeed;

 private:
  ~USBDevice();

  volatile LONG refCount_ = 1;
};
