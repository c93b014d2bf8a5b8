/*
 * Keeps the list of USB servers (buses) reached over TCP, the devices of each, and the commands
 * and transfers sent to them. buildConnection runs the handshake and starts two threads:
 * dispatchThread reads what the box sends, keepAliveThread writes a byte at intervals. Transfer
 * answers climb through completion and deliverCompletion to gFinishTransfer, while a command such
 * as claimDevice sleeps in a waiter slot until the reader answers it. Buses, devices and clients
 * are reference-counted under gBusListLock, devLock_ and clientLock_; network reads and writes run
 * on a reference with none of these held. A connection that ends deletes its bus, and after
 * shutdown no bus can be made until allowNewBuses.
 */
#include "kext/tcp_bus.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "driver/connection_key.h"
#include "driver/wire_protocol.h"
#include "kext/byte_order.h"
#include "kext/debug_log.h"
#include "kext/ehci_registers.h"
#include "kext/event_lists.h"
#include "kext/ip_table.h"
#include "kext/kext_globals.h"
#include "kext/schedule_walker.h"
#include "kext/tcp_client.h"
#include "kext/transfer_processing.h"
#include "kext/virtual_hub_jobs.h"
#include "platform/iokit/io_log.h"
#include "platform/iokit/io_memory.h"

TcpBus* gBusList = nullptr;

namespace {

// ---------------------------------------------------------------------------------------------------
// Bus threads: each registers itself, so the extension's free can join every one of them.

struct BusThread {
  thread_t thread = nullptr;
  // Set once the body has returned. reapBusThreads(false) picks entries by this flag, so its join
  // waits for little more than the thread's own exit.
  std::atomic<bool> finished{false};
  BusThread* next = nullptr;
  thread_continue_t body = nullptr;
  void* argument = nullptr;
};

// Allocated by the static initialisers, before a bus exists. It may be taken while gBusListLock is
// held (startMonitorLocked does so), so code holding this lock must not go on to take
// gBusListLock.
IOLock* gBusThreadLock = IOLockAlloc();
BusThread* gBusThreads = nullptr;  // under gBusThreadLock
// Set by shutdown and cleared by allowNewBuses. While it is set, newBus, startMonitorLocked and
// buildConnection refuse to start anything, so the set of threads that shutdown joins can run dry.
std::atomic<bool> gNoNewBuses{false};
bool gMonitorRunning = false;  // under gBusListLock
// Polled by the monitor between its 500 ms sleeps, which bounds how long shutdown waits for that
// thread.
std::atomic<bool> gMonitorStop{false};

// Runs the real body, then marks the entry. The write to the entry after the body is sound because
// reapBusThreads frees an entry only after joining its thread.
void busThreadMain(void* parameter, int) {
  auto* entry = static_cast<BusThread*>(parameter);
  entry->body(entry->argument, 0);
  entry->finished = true;
}

// Joins the threads that have ended (all of them with `all`).
void reapBusThreads(bool all) {
  // One thread a round: the entry is unlinked under the lock, joined and freed outside it, and the
  // search starts again from the head because the list may have changed meanwhile. With `all` this
  // waits for running threads, so it must not be called from a bus thread, nor with a lock held
  // that those threads still need, such as gBusListLock.
  for (;;) {
    BusThread* found = nullptr;
    IOLockLock(gBusThreadLock);
    for (BusThread** link = &gBusThreads; *link != nullptr; link = &(*link)->next) {
      if (all || (*link)->finished) {
        found = *link;
        *link = found->next;
        break;
      }
    }
    IOLockUnlock(gBusThreadLock);
    if (found == nullptr) return;
    iokit::threadJoin(found->thread);
    thread_deallocate(found->thread);
    delete found;
  }
}

// On false nothing runs and nothing is linked, so the caller must take back whatever reference it
// took for the thread. Ended threads are joined first, which keeps the entries of past connections
// from piling up until shutdown.
bool startBusThread(thread_continue_t body, void* argument) {
  reapBusThreads(false);
  auto* entry = new (std::nothrow) BusThread;
  if (entry == nullptr) return false;
  entry->body = body;
  entry->argument = argument;
  // Held across the start, so the thread handle is stored and the entry linked before a reaper can
  // look at the list. A body that ends at once just sets its flag and is joined later.
  IOLockLock(gBusThreadLock);
  if (kernel_thread_start(busThreadMain, entry, &entry->thread) != KERN_SUCCESS) {
    IOLockUnlock(gBusThreadLock);
    delete entry;
    return false;
  }
  entry->next = gBusThreads;
  gBusThreads = entry;
  IOLockUnlock(gBusThreadLock);
  return true;
}

// Fills the whole field with zeros first, so no stale bytes reach user space. A text of `size`
// bytes or more fills the field without a terminator, which is why callers pass one byte less than
// the field's size. A null source leaves the field empty.
void copyText(char* to, size_t size, const char* from) {
  std::memset(to, 0, size);
  if (from == nullptr) return;
  size_t n = 0;
  while (n < size && from[n] != '\0') ++n;
  std::memcpy(to, from, n);
}

// A text the device keeps: at most 63 bytes and a zero, the length counting the zero.
template <size_t N>
void keepText(UsbText& text, const wire::BoundedText<N>& wire) {
  text = {};
  uint32_t kept = std::min<uint32_t>(wire.length, kDeviceTextSize - 1);
  // A zero the box sent ends the text: the length counts one terminating zero.
  const void* zero = std::memchr(wire.bytes.data(), 0, kept);
  // Example: a wire length of 10 whose fourth byte is zero gives kept = 3, and the stored length
  // becomes 4.
  if (zero != nullptr) kept = static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - wire.bytes.data());
  std::memcpy(text.bytes, wire.bytes.data(), kept);
  // An empty text has length 0, not 1; owner.length != 0 is used elsewhere to mean that the device
  // has an owner.
  text.length = kept == 0 ? 0 : kept + 1;
}

// Unlike keepText, an empty value still gets length 1, for its terminating zero.
void setText(UsbText& text, const char* value) {
  text = {};
  const size_t n = std::min(std::strlen(value), kDeviceTextSize - 1);
  std::memcpy(text.bytes, value, n);
  text.length = static_cast<uint32_t>(n + 1);
}

// A start time later than now counts as 0 elapsed instead of wrapping round to a huge span, which
// would end the waits in claimDevice and releaseDevice early.
uint64_t elapsedNanoseconds(AbsoluteTime since) {
  AbsoluteTime now = 0;
  clock_get_uptime(&now);
  uint64_t ns = 0;
  absolutetime_to_nanoseconds(now > since ? now - since : 0, &ns);
  return ns;
}

AbsoluteTime uptimeNow() {
  AbsoluteTime now = 0;
  clock_get_uptime(&now);
  return now;
}

// Adapts the client's "0 is success" to the reader's "true is success". The context is a tcpClient
// on which the dispatch thread holds a reference while it reads.
bool clientRead(void* context, uint8_t* to, size_t n) {
  return static_cast<tcpClient*>(context)->readSize(to, static_cast<uint32_t>(n)) == 0;
}

void moniterServerStatusThread(void*, int);

// Under gBusListLock: starts the one monitor when a bus outside this host's subnets exists.
void startMonitorLocked() {
  // The flag is tested and set under the list lock, so two buses added at once cannot start two
  // monitors. It also makes this call harmless when a monitor is already running.
  if (gMonitorRunning || gNoNewBuses) return;
  gMonitorRunning = true;
  gMonitorStop = false;
  // startBusThread may join ended threads here, with gBusListLock held. That cannot deadlock: a
  // thread marked finished has left its body and needs the list lock no more. When the start fails
  // the flag falls back, so the next remote bus tries again.
  if (!startBusThread(moniterServerStatusThread, nullptr)) gMonitorRunning = false;
}

bool anyRemoteBusLocked() {
  for (TcpBus* bus = gBusList; bus != nullptr; bus = bus->next) {
    if (bus->terminating == 0 && bus->location == kLocationOtherSubnet) return true;
  }
  return false;
}

// One thread watches every bus of another subnet (the design gave each its own): every 10 s each one
// that did not announce itself counts a missed period; after more than 3 it is deleted.
void moniterServerStatusThread(void*, int) {
  printd("moniterServerStatusThread start\n");
  for (;;) {
    // 20 sleeps of 500 ms make the 10 s period, cut up so that a stop is noticed within half a
    // second. The stop path leaves gMonitorRunning set; shutdown clears it after the join.
    for (int i = 0; i < 20; ++i) {
      if (gMonitorStop) {
        printd("moniterServerStatusThread end (stop)\n");
        return;
      }
      IOSleep(500);
    }
    TcpBus* expired[kMaxUnconnectedBuses] = {};
    size_t count = 0;
    IOLockLock(gBusListLock);
    for (TcpBus* bus = gBusList; bus != nullptr; bus = bus->next) {
      if (bus->terminating != 0 || bus->location != kLocationOtherSubnet) continue;
      // The count passes 3 in the fourth missed period, after about 40 s of silence. Buses beyond
      // the array's room are not lost: their count stays above 3 and the next round takes them.
      if (++bus->missedPeriods_ > 3 && count < kMaxUnconnectedBuses) {
        printd("moniterServerStatusThread ip=%08X end (diff subnet)\n", bus->serverIp);
        // Holds the bus past the unlock. Its deletion has to wait until then, because deleteBus
        // and decRef take gBusListLock themselves.
        bus->incRef("moniterServerStatusThread", __LINE__);
        expired[count++] = bus;
      }
    }
    // The decision to stop and the cleared flag share one hold of the list lock. A remote bus
    // added afterwards therefore sees no monitor running and starts a new one.
    if (!anyRemoteBusLocked() && count == 0) {
      gMonitorRunning = false;
      IOLockUnlock(gBusListLock);
      printd("moniterServerStatusThread end 3\n");
      return;
    }
    IOLockUnlock(gBusListLock);
    for (size_t i = 0; i < count; ++i) {
      TcpBus::deleteBus(expired[i]);
      expired[i]->decRef("moniterServerStatusThread", __LINE__);
    }
  }
}

}  // namespace

// showDevice and deRegOsUsbDevice reach the virtual hub through this table, so replacing an entry
// redirects both of them.
VirtualHubCalls gVirtualHubCalls = {reportOneDeviceOnVirtualHub, DisconnectDeviceOnVirtualHub};

// ---------------------------------------------------------------------------------------------------
// Descriptors

namespace {

// Calls visit(descriptor, bLength) for each whole descriptor within length; stops at a bad bLength.
template <typename Visit>
void walkDescriptors(const uint8_t* config, uint32_t length, Visit visit) {
  uint32_t at = 0;
  while (at + 2 <= length) {
    const uint32_t bLength = config[at];
    // A length below 2 would keep the walk from moving on past a whole header, and 0 would loop
    // for ever. A visitor may thus read d[0] and d[1] freely but must check bLength before it
    // reads further.
    if (bLength < 2 || at + bLength > length) return;
    visit(config + at, bLength);
    at += bLength;
  }
}

// Maps a USB class code to the text shown to the user. "Audio" is more than a label: showDevice
// compares the device type with it to choose the speed it reports.
const char* classText(uint8_t deviceClass) {
  switch (deviceClass) {
    case 1:
      return "Audio";
    case 2:
      return "COMM";
    case 3:
      return "HID";
    case 7:
      return "Printer";
    case 8:
      return "Mass Storage";
    default:
      return "Unknown";
  }
}

}  // namespace

// Removes in place the SuperSpeed endpoint companion descriptors (type 0x30), which a USB 2 host
// does not expect, and returns the new length. Example: 9 + 9 + 7 + 6 + 7 + 6 = 44 bytes shrink to
// 32. Parsing stops at a malformed descriptor, and what follows it is cut off too.
uint32_t filterConfigDescriptor(uint8_t* config, uint32_t length) {
  uint32_t read = 0;
  uint32_t write = 0;
  while (read + 2 <= length) {
    const uint32_t bLength = config[read];
    if (bLength < 2 || read + bLength > length) break;
    if (config[read + 1] != 0x30) {
      // memmove, because source and target overlap once something has been dropped; write never
      // passes read.
      std::memmove(config + write, config + read, bLength);
      write += bLength;
    }
    read += bLength;
  }
  // wTotalLength must agree with the shortened data, low byte first: 32 bytes give 0x20 and 0x00.
  // A result shorter than 4 bytes has no such field to update.
  if (write >= 4) {
    config[2] = static_cast<uint8_t>(write);
    config[3] = static_cast<uint8_t>(write >> 8);
  }
  return write;
}

// Records the transfer type of each endpoint, on which completion and deliverCompletion later
// rely: it decides whether the length of an answer may carry the "more parts" bit and whether a
// finished transfer counts as interrupt. The sample rate found on the way goes to the log only.
void TcpBus::parsingConfigDesc(USBDevice* device) {
  bool inInterface = false;
  bool audioStreaming = false;
  uint32_t sampleRate = 0;  // of the current audio streaming interface; 0 none
  walkDescriptors(device->config, device->configLength, [&](const uint8_t* d, uint32_t bLength) {
    if (d[1] == 4) {
      inInterface = true;
      // Interface class 1 with subclass 2 is audio streaming. Each interface descriptor, alternate
      // settings included, resets this state, so a rate is not carried over to the endpoints of
      // the next one.
      audioStreaming = bLength >= 9 && d[5] == 1 && d[6] == 2;
      sampleRate = 0;
      return;
    }
    // A format-type descriptor of an audio streaming interface (class-specific interface, subtype 2).
    if (audioStreaming && d[1] == 0x24 && bLength >= 4 && d[2] == 2) {
      if (d[3] != 1) {
        printd("Unknown format type:%02X\n", d[3]);
        return;
      }
      if (bLength < 8) return;
      // The rates that the descriptor's length holds (bSamFreqType of them, or 2 for a range).
      const uint32_t listed = d[7] == 0 ? 2u : d[7];
      // Bounded by the bytes that are there, whatever the count byte claims: bLength 11 leaves
      // room for (11 - 8) / 3 = 1 rate even if d[7] says 5.
      const uint32_t rates = std::min<uint32_t>(listed, (bLength - 8) / 3);
      for (uint32_t i = 0; i < rates; ++i) {
        const uint8_t* rate = d + 8 + 3 * i;
        // A 24-bit little-endian number: the bytes 44 AC 00 give 0xAC44 = 44100. The loop stops at
        // 44100 when it is listed; otherwise the last rate read stands.
        sampleRate = static_cast<uint32_t>(rate[0] | rate[1] << 8 | rate[2] << 16);
        printd("found samplerate: %d\n", static_cast<int>(sampleRate));
        if (sampleRate == 44100) break;
      }
      if (d[7] != 1) printd("Warning bSamFreqType :%d\n", d[7]);
      if (d[4] != 2) printd("Warning bNrChannels :%d\n", d[4]);
      if (d[5] != 2) printd("Warning bSubframeSize :%d\n", d[5]);
      if (d[6] != 16) printd("Warning bBitResolution :%d\n", d[6]);
      return;
    }
    if (d[1] != 5 || bLength < 4 || !inInterface) return;
    const uint8_t address = d[2];
    const int direction = (address & 0x80) != 0 ? 1 : 0;
    // Address 0x81 sets transferType[1][1], address 0x02 sets transferType[0][2]. When alternate
    // settings use the same endpoint address, the last one in the descriptor wins.
    device->transferType[direction][address & 0x0F] = d[3] & 3;
    if (audioStreaming && direction == 0 && (d[3] & 3) == 1) {
      if (sampleRate != 0) {
        printd("set isoc ep out samplerate:%d\n", static_cast<int>(sampleRate));
      } else {
        printd("warning : no samplerate\n");
      }
    }
  });
}

// Names the device from its class codes. With one interface the device class counts, or the
// interface's class when the device class is 0. With several interfaces a fixed order of
// preference applies, so a device with printer and storage interfaces is "MFP" rather than "Mass
// Storage".
const char* guessDeviceType(const uint8_t devDesc[18], const uint8_t* config, uint32_t length) {
  if (config == nullptr || length < 9) return "Unknown";
  uint32_t interfaces = 0;
  bool has[256] = {};
  int firstClass = -1;
  uint8_t lastInterface = 0xFF;
  walkDescriptors(config, length, [&](const uint8_t* d, uint32_t bLength) {
    if (d[1] != 4 || bLength < 9) return;
    if (firstClass < 0) firstClass = d[5];
    has[d[5]] = true;
    // Only neighbouring descriptors are compared, which is enough when the alternate settings of
    // an interface follow one another: interface numbers 0, 0, 1, 1 count as 2.
    if (interfaces == 0 || d[2] != lastInterface) ++interfaces;  // alternate settings count once
    lastInterface = d[2];
  });
  if (interfaces < 2) {
    uint8_t deviceClass = devDesc[4];
    if (deviceClass == 0 && firstClass >= 0) deviceClass = static_cast<uint8_t>(firstClass);
    return classText(deviceClass);
  }
  if (has[7]) return "MFP";
  if (has[8]) return "Mass Storage";
  if (has[1]) return "Audio";
  if (has[3]) return "HID";
  // Reached when no interface is printer, storage, audio or HID. The bytes at 8 and 9 of the
  // device descriptor are idVendor, low byte first.
  if (has[2]) return (devDesc[8] | devDesc[9] << 8) == 2214 ? "MFP" : "COMM";
  return "Unknown";
}

// ---------------------------------------------------------------------------------------------------
// USBDevice

USBDevice* USBDevice::newUsbDevice() {
  // Null when memory is short. The creator's reference passes to the bus slot with putDevice, and
  // deleteUsbDevice drops it.
  return new (std::nothrow) USBDevice;
}

USBDevice::~USBDevice() {
  // Freed with the size it was allocated with. configLength may be smaller by now, because
  // filterConfigDescriptor shortens the content but not the buffer.
  if (config != nullptr) IOFree(config, receivedConfigLength);
  for (uint8_t* batch : isocOut) IOFree(batch, kIsocBatchSize);
}

void USBDevice::incRef() {
  const int32_t was = references_++;
  if (was <= 0) printd("USBDevice::incRef ref=%d->%d\n", was, was + 1);
}

// The last reference deletes the device, so the caller must not touch it afterwards. A drop with
// no reference left is logged and deletes nothing.
void USBDevice::decRef(const char* function, int line) {
  const int32_t was = references_--;
  if (was < 1) {
    printd("ASSERT! USBDevice:%p:decRef ref=%d->%d func:%s line:%d\n", static_cast<void*>(this), was, was - 1,
           function, line);
    return;
  }
  if (was == 1) delete this;
}

void USBDevice::deRegOsUsbDevice() {
  // The time is written before the flag, because claimDevice reads the time once it sees the flag
  // set.
  detachTime = uptimeNow();
  detached = true;
  // The exchange hands the port to exactly one caller. A release answer followed by a removal runs
  // this twice, and the second run finds -1 and leaves the hub alone, where the port may by then
  // serve another device.
  const int32_t port = hubPort.exchange(-1);
  if (port >= 0) gVirtualHubCalls.disconnectDeviceOnVirtualHub(port);
}

// Takes the device off the hub and drops the slot's reference; the object lives on while others
// still hold it. Callers first clear the slot or replace its content, and call this without
// devLock_, since it reaches into the hub.
void USBDevice::deleteUsbDevice(USBDevice* device) {
  device->terminating = 1;
  device->deRegOsUsbDevice();
  device->decRef("deleteUsbDevice", __LINE__);
}

// ---------------------------------------------------------------------------------------------------
// Bus list

TcpBus::TcpBus(uint32_t address, uint16_t p) : serverIp(address), port(p) {
  devLock_ = IOLockAlloc();
  clientLock_ = IOLockAlloc();
  waitLock_ = IOLockAlloc();
}

// Runs after the last reference has gone, or from newBus for a bus that never reached the list. No
// thread of the bus is left by then, because each of them holds a reference, so the slots are
// emptied without devLock_.
TcpBus::~TcpBus() {
  printd("TcpBus: IP:%08X dtor\n", serverIp);
  for (uint32_t i = 0; i < kBusDeviceSlots; ++i) {
    if (devices_[i] == nullptr) continue;
    printd("    IP:%08X delete usbDevice[%d]:%p\n", serverIp, static_cast<int>(i),
           static_cast<void*>(devices_[i]));
    USBDevice::deleteUsbDevice(devices_[i]);
    devices_[i] = nullptr;
  }
  if (client_ != nullptr) tcpClient::deleteTcpClient(client_);
  failAllWaiters();
  IOFree(completionData_, kQtdMaxBytes);
  for (PartialIn*& partial : partialIn_) {
    if (partial == nullptr) continue;
    IOFree(partial->data, kQtdMaxBytes);
    delete partial;
    partial = nullptr;
  }
  if (devLock_ != nullptr) IOLockFree(devLock_);
  if (clientLock_ != nullptr) IOLockFree(clientLock_);
  if (waitLock_ != nullptr) IOLockFree(waitLock_);
  addEventToUiEventList(OP_MBUS_UPDATE_BUS_LIST, nullptr, 0);
}

// Creates a bus and puts it on the list. The reference named "newBus" belongs to the list, not to
// the caller: the returned pointer is good only until the bus is deleted, so a caller that keeps
// it needs a reference of its own.
TcpBus* TcpBus::newBus(uint32_t address, uint16_t port, const char* name, const uint8_t id[kBusIdSize],
                       uint32_t value1, uint32_t value2, bool fromAnnouncement, const char* model,
                       const char* version) {
  if (gNoNewBuses) return nullptr;
  if (fromAnnouncement) {
    // Only the discovery thread makes buses from announcements, so the count cannot move under it.
    uint32_t unconnected = 0;
    // Caps the buses that announcements alone can create. Buses that have had a client, and those
    // that are terminating, do not count against the limit.
    IOLockLock(gBusListLock);
    for (TcpBus* other = gBusList; other != nullptr; other = other->next) {
      if (other->fromAnnouncement && other->terminating == 0 && !other->hasClient_) ++unconnected;
    }
    IOLockUnlock(gBusListLock);
    if (unconnected >= kMaxUnconnectedBuses) {
      printd("TcpBus::newBus %08X: %u unconnected buses, announcement ignored\n", address, unconnected);
      return nullptr;
    }
  }
  auto* bus = new (std::nothrow) TcpBus(address, port);
  if (bus == nullptr) return nullptr;
  // The bus is not linked yet and holds no reference, so it is deleted directly and not through
  // decRef.
  if (bus->devLock_ == nullptr || bus->clientLock_ == nullptr || bus->waitLock_ == nullptr) {
    delete bus;
    return nullptr;
  }
  copyText(bus->name, kBusNameSize - 1, name);  // always terminated
  std::memcpy(bus->id, id, kBusIdSize);
  // Note the crossing: value1 lands in announceValue2, which each bus entry carries at offset 8,
  // while value2 lands in announceValue, which only the longer entry form carries.
  bus->announceValue2 = value1;
  bus->announceValue = value2;
  bus->fromAnnouncement = fromAnnouncement;
  // Every field is set before the bus is on the list, where the bus-list selector reads them.
  copyText(bus->modelName, kBusModelSize - 1, model);
  copyText(bus->fwVersion, kBusVersionSize - 1, version);
  bus->location = isSameSubnet(address) != 0 ? kLocationSameSubnet : kLocationOtherSubnet;
  bus->incRef("newBus", __LINE__);
  // Linking the bus and starting the monitor share one hold of the lock, so a monitor about to
  // stop either sees this bus or has already cleared its flag.
  IOLockLock(gBusListLock);
  bus->next = gBusList;
  gBusList = bus;
  if (bus->location != kLocationSameSubnet) startMonitorLocked();
  IOLockUnlock(gBusListLock);
  addEventToUiEventList(OP_MBUS_UPDATE_BUS_LIST, nullptr, 0);
  return bus;
}

// Also true for a bus that is being deleted but is still on the list, unlike getAndIncRefBusByIP,
// which skips such buses.
bool TcpBus::isBusExist(uint32_t address) {
  IOLockLock(gBusListLock);
  bool found = false;
  for (TcpBus* bus = gBusList; bus != nullptr && !found; bus = bus->next) found = bus->serverIp == address;
  IOLockUnlock(gBusListLock);
  return found;
}

// The reference is taken under the list lock, where decRef drops the last one, so the bus found
// cannot vanish in between. The caller must pair it with decRef.
TcpBus* TcpBus::getAndIncRefBusByIP(uint32_t address, const char* who, int line) {
  IOLockLock(gBusListLock);
  TcpBus* found = nullptr;
  for (TcpBus* bus = gBusList; bus != nullptr; bus = bus->next) {
    if (bus->terminating == 0 && bus->serverIp == address) {
      found = bus;
      found->incRef(who, line);
      break;
    }
  }
  IOLockUnlock(gBusListLock);
  return found;
}

// Finds the bus with a live device at that USB address and returns it with a reference, or null.
// It steps from bus to bus: the reference on the current candidate keeps it linked, so its next
// pointer is still valid when the list lock is taken again.
TcpBus* TcpBus::getAndIncRefBusByAddress(int32_t usbAddress, const char* who, int line) {
  // The list lock and a device lock are never held at once: each candidate is held by a reference.
  TcpBus* candidate = nullptr;
  for (;;) {
    IOLockLock(gBusListLock);
    TcpBus* bus = candidate == nullptr ? gBusList : candidate->next;
    while (bus != nullptr && bus->terminating != 0) bus = bus->next;
    if (bus != nullptr) bus->incRef(who, line);
    IOLockUnlock(gBusListLock);
    // Dropped only after the next bus has been picked, and outside the list lock, which decRef
    // takes itself.
    if (candidate != nullptr) candidate->decRef(who, line);
    if (bus == nullptr) return nullptr;
    uint32_t devNO = 0;
    if (USBDevice* device = bus->getAndIncRefUsbDeviceByAddress(usbAddress, &devNO)) {
      device->decRef(who, line);
      return bus;
    }
    candidate = bus;
  }
}

// Counts terminating buses too, as long as something still holds them on the list.
uint32_t TcpBus::busCount() {
  IOLockLock(gBusListLock);
  uint32_t n = 0;
  for (TcpBus* bus = gBusList; bus != nullptr; bus = bus->next) ++n;
  IOLockUnlock(gBusListLock);
  return n;
}

// Raising the count from 0 is legitimate only for the first reference in newBus; from anywhere
// else it means the bus is already on its way out, hence the log line.
void TcpBus::incRef(const char* who, int line) {
  const int32_t was = references_++;
  if (was == 0 && std::strcmp(who, "newBus") != 0) {
    printd("\n\nASSERT! TcpBus:%p:incRef %s %d ref=%d->%d\n", static_cast<void*>(this), who, line, was,
           was + 1);
  }
}

// Must not be called with gBusListLock held, since it takes that lock. After the call the caller
// must treat the bus as gone.
void TcpBus::decRef(const char* who, int line) {
  // The list lock is taken for the last reference, so a lookup never raises a count that reached 0.
  IOLockLock(gBusListLock);
  const int32_t was = references_--;
  if (was < 1) {
    IOLockUnlock(gBusListLock);
    printd("ASSERT! TcpBus:%p:decRef %s %d ref=%d->%d\n", static_cast<void*>(this), who, line, was, was - 1);
    return;
  }
  if (was != 1) {
    IOLockUnlock(gBusListLock);
    return;
  }
  // The bus leaves the list here and not in deleteBus, so walkers that hold a reference can go on
  // from it while it is terminating.
  for (TcpBus** link = &gBusList; *link != nullptr; link = &(*link)->next) {
    if (*link == this) {
      *link = next;
      break;
    }
  }
  IOLockUnlock(gBusListLock);
  // Outside the lock: the destructor takes devices off the hub and tears down the client, which
  // must not hold up the whole list.
  delete this;
}

// Ends the connection and drops the list's reference. The caller needs a reference of its own if
// it touches the bus afterwards, as dispatchThread and shutdown do.
void TcpBus::deleteBus(TcpBus* bus) {
  printd("deleteBus\n");
  // Once only: the list reference goes with the first deletion.
  if (bus->terminating.exchange(1) != 0) {
    bus->disconnectClient();
    return;
  }
  bus->disconnectClient();
  bus->failAllWaiters();
  bus->decRef("deleteBus", __LINE__);
}

void TcpBus::setLocation(uint32_t value) {
  location = value;
}

// Only ends connections; the dispatch thread of each connected bus then deletes it. A bus without
// a connection stays on the list. At most 256 buses are handled in one call.
void TcpBus::terminateAllBus() {
  printd("%s %d\n", "terminateAllBus", __LINE__);
  TcpBus* held[256];
  size_t count = 0;
  IOLockLock(gBusListLock);
  for (TcpBus* bus = gBusList; bus != nullptr && count < std::size(held); bus = bus->next) {
    if (bus->terminating != 0) continue;
    bus->incRef("terminateAllBus", __LINE__);
    held[count++] = bus;
  }
  IOLockUnlock(gBusListLock);
  for (size_t i = 0; i < count; ++i) {
    held[i]->disconnectClient();
    held[i]->decRef("terminateAllBus", __LINE__);
  }
}

// Re-sorts the buses after the host's own addresses changed. The buses are collected with
// references first, since disconnecting a client must not happen under the list lock.
void TcpBus::updateBusLocation() {
  TcpBus* held[256];
  size_t count = 0;
  IOLockLock(gBusListLock);
  for (TcpBus* bus = gBusList; bus != nullptr && count < std::size(held); bus = bus->next) {
    // A wide-area server keeps its place whatever the host's own addresses are.
    if (bus->terminating != 0 || bus->location == kLocationWideArea) continue;
    bus->incRef("updateBusLocation", __LINE__);
    held[count++] = bus;
  }
  IOLockUnlock(gBusListLock);
  for (size_t i = 0; i < count; ++i) {
    TcpBus* bus = held[i];
    bus->location = isSameSubnet(bus->serverIp) != 0 ? kLocationSameSubnet : kLocationOtherSubnet;
    // buildConnection refuses buses of another subnet, so a connection left over from before the
    // change is ended here in the same spirit.
    if (bus->location == kLocationOtherSubnet && bus->connected()) {
      printd("TcpBus::updateBusLocation ip=%08X disconnect\n", bus->serverIp);
      bus->disconnectClient();
    }
    bus->decRef("updateBusLocation", __LINE__);
  }
  // A bus that moved to another subnet now needs the monitor, which may have ended when no such
  // bus was left.
  IOLockLock(gBusListLock);
  if (anyRemoteBusLocked()) startMonitorLocked();
  IOLockUnlock(gBusListLock);
  addEventToUiEventList(OP_MBUS_UPDATE_BUS_LIST, nullptr, 0);
}

// Blocks until the bus threads have ended. The order matters: forbid new buses, delete the
// existing ones so that their readers wake, then join. Joining first would wait on threads still
// blocked in a read.
void TcpBus::shutdown() {
  if (gBusListLock == nullptr) return;  // a controller freed without init made no bus
  gNoNewBuses = true;
  gMonitorStop = true;
  // Restarts at the head after each deletion, because the lock is released in between. It ends
  // because deleteBus sets terminating, so a bus is picked once.
  for (;;) {
    TcpBus* bus = nullptr;
    IOLockLock(gBusListLock);
    for (TcpBus* b = gBusList; b != nullptr; b = b->next) {
      if (b->terminating == 0) {
        bus = b;
        bus->incRef("shutdown", __LINE__);
        break;
      }
    }
    IOLockUnlock(gBusListLock);
    if (bus == nullptr) break;
    deleteBus(bus);
    bus->decRef("shutdown", __LINE__);
  }
  // Without gBusListLock, which the ending threads still need for their last decRef.
  reapBusThreads(true);
  IOLockLock(gBusListLock);
  gMonitorRunning = false;
  IOLockUnlock(gBusListLock);
}

// Undoes shutdown's two flags, so the relay of buses can start again in the same load of the
// extension.
void TcpBus::allowNewBuses() {
  gNoNewBuses = false;
  gMonitorStop = false;
}

// Writes fixed-size entries until the space or the budget runs out and returns how many fitted. It
// takes no lock itself, so the caller must hold gBusListLock around it.
uint32_t TcpBus::fillBusList(uint8_t* out, uint32_t space, uint32_t* used) {
  // The 4 extra bytes are announceValue, which writeBusEntry adds under the same test; the two
  // must change together.
  const uint32_t entrySize = gVendor_ID == 3 ? 114 : 110;
  const uint32_t budget = std::min<uint32_t>(space, kUserClientBusListBudget);
  uint32_t count = 0;
  uint32_t at = 0;
  for (TcpBus* bus = gBusList; bus != nullptr; bus = bus->next) {
    // `at` never exceeds budget, so the unsigned difference cannot wrap.
    if (budget - at < entrySize) {
      printd("\n\n\n!!Warning: GetBusList buffer too small!!\n\n\n");
      break;
    }
    bus->writeBusEntry(out + at);
    at += entrySize;
    ++count;
  }
  *used = at;
  return count;
}

// Layout of the shorter form: 12 bytes of numbers, name at 12, model at 76, id at 96, version at
// 102, which leaves 8 bytes for the version in an entry of 110. With gVendor_ID 3 everything from
// the name on moves up by 4.
void TcpBus::writeBusEntry(uint8_t* out) const {
  std::memcpy(out, &serverIp, 4);
  putLE32(out + 4, location);
  putLE32(out + 8, announceValue2);
  uint8_t* p = out + 12;
  if (gVendor_ID == 3) {
    putLE32(p, announceValue);
    p += 4;
  }
  std::memcpy(p, name, kBusNameSize);
  std::memcpy(p + 64, modelName, kBusModelSize);
  std::memcpy(p + 84, id, kBusIdSize);
  std::memcpy(p + 90, fwVersion, kBusVersionSize);
}

// ---------------------------------------------------------------------------------------------------
// Devices

USBDevice* TcpBus::getAndIncRefUsbDeviceByNo(uint32_t devNO) {
  // This is the range check the commands lean on: an out-of-range devNO reads as "no such device".
  // A terminating device is returned all the same, because a released device keeps its slot and
  // can be claimed again.
  if (devNO >= kBusDeviceSlots) return nullptr;
  IOLockLock(devLock_);
  USBDevice* device = devices_[devNO];
  if (device != nullptr) device->incRef();
  IOLockUnlock(devLock_);
  return device;
}

// Skips terminating devices, and writes *devNO only on success. Address 0 is a valid search: it
// finds a device that is on the hub but has not had its SET_ADDRESS.
USBDevice* TcpBus::getAndIncRefUsbDeviceByAddress(int32_t usbAddress, uint32_t* devNO) {
  if (terminating != 0) return nullptr;
  IOLockLock(devLock_);
  USBDevice* found = nullptr;
  for (uint32_t i = 0; i < kBusDeviceSlots; ++i) {
    USBDevice* device = devices_[i];
    if (device != nullptr && device->terminating == 0 && device->usbAddress == usbAddress) {
      found = device;
      found->incRef();
      *devNO = i;
      break;
    }
  }
  IOLockUnlock(devLock_);
  return found;
}

bool TcpBus::hasDevice(uint32_t devNO) {
  USBDevice* device = getAndIncRefUsbDeviceByNo(devNO);
  if (device == nullptr) return false;
  device->decRef("hasDevice", __LINE__);
  return true;
}

// The four values are copied under one hold of devLock_, so they belong to the same moment. On
// false *out is left as it was.
bool TcpBus::deviceState(uint32_t devNO, DeviceState* out) {
  bool found = false;
  IOLockLock(devLock_);
  if (devNO < kBusDeviceSlots && devices_[devNO] != nullptr) {
    const USBDevice* device = devices_[devNO];
    *out = {device->owner, device->masterID, device->deviceLockType, device->deviceLockCounter};
    found = true;
  }
  IOLockUnlock(devLock_);
  return found;
}

// The host name is copied out first, so gHostnameLock and devLock_ are not held together. A device
// without an owner does not count as this host's.
bool TcpBus::deviceOwnedByThisHost(uint32_t devNO) {
  char host[kHostnameSize];
  IOLockLock(gHostnameLock);
  std::memcpy(host, gHostname, kHostnameSize);
  IOLockUnlock(gHostnameLock);
  bool mine = false;
  IOLockLock(devLock_);
  if (devNO < kBusDeviceSlots && devices_[devNO] != nullptr) {
    const UsbText& owner = devices_[devNO]->owner;
    mine = owner.length != 0 && std::strncmp(owner.bytes, host, kDeviceTextSize) == 0;
  }
  IOLockUnlock(devLock_);
  return mine;
}

uint32_t TcpBus::fillDeviceList(uint8_t* out, uint32_t space, uint32_t* used) {
  const uint32_t budget = std::min<uint32_t>(space, kUserClientBusListBudget);
  uint32_t at = 0;
  uint32_t count = 0;
  IOLockLock(devLock_);
  for (uint32_t i = 0; i < kBusDeviceSlots; ++i) {
    const USBDevice* d = devices_[i];
    if (d == nullptr) continue;
    const UsbText* texts[] = {&d->deviceType, &d->owner,  &d->manufacturer,
                              &d->product,    &d->serial, &d->masterID};
    // The fixed part: slot, 4 bytes of ids, lock type, lock counter and port number make 11 bytes,
    // then six 32-bit text lengths make 35. The texts follow back to back. A device whose texts
    // total 40 bytes takes 75.
    uint32_t size = 35;
    for (const UsbText* text : texts) size += text->length;
    // An entry goes in whole or not at all; the first one that does not fit ends the list.
    if (budget - at < size) break;
    uint8_t* p = out + at;
    p[0] = static_cast<uint8_t>(i);
    std::memcpy(p + 1, d->devDesc + 8, 4);  // idVendor, idProduct as the descriptor holds them
    p[5] = static_cast<uint8_t>(d->deviceLockType);
    p[6] = static_cast<uint8_t>(d->deviceLockCounter);
    putLE32(p + 7, d->portnum);
    uint32_t offset = 35;
    for (size_t t = 0; t < std::size(texts); ++t) {
      putLE32(p + 11 + 4 * t, texts[t]->length);
      std::memcpy(p + offset, texts[t]->bytes, texts[t]->length);
      offset += texts[t]->length;
    }
    printd("tethraGetDeviceList device:%d masterIDLen:%d masterID:%s.\n", static_cast<int>(i),
           static_cast<int>(d->masterID.length), d->masterID.bytes);
    at += size;
    ++count;
  }
  IOLockUnlock(devLock_);
  *used = at;
  return count;
}

// Takes over the caller's reference to the device. The caller must have checked devNO. A device
// already in the slot is deleted after the unlock, since its deletion calls into the hub.
void TcpBus::putDevice(uint32_t devNO, USBDevice* device) {
  IOLockLock(devLock_);
  USBDevice* old = devices_[devNO];
  devices_[devNO] = device;
  IOLockUnlock(devLock_);
  if (old != nullptr) {
    printd("TcpBus: warning: device exist on devNO:%d??\n", static_cast<int>(devNO));
    USBDevice::deleteUsbDevice(old);
  }
}

// devNO must be below kBusDeviceSlots; handleServerOp has checked it. The slot is emptied first,
// so no new lookup finds the device while it is taken off the hub.
void TcpBus::removeDevice(uint32_t devNO) {
  IOLockLock(devLock_);
  USBDevice* device = devices_[devNO];
  devices_[devNO] = nullptr;
  IOLockUnlock(devLock_);
  if (device == nullptr) {
    printd("TcpBus: Request to remove un-existed USBDevice!\n");
    return;
  }
  USBDevice::deleteUsbDevice(device);
  // Whoever waited on this device: a release is done, every other command has lost its device.
  for (int kind = 0; kind < kAnswerKinds; ++kind) {
    answer(static_cast<AnswerKind>(kind), devNO, kind == kReleaseAnswer ? 0 : kBusFailed);
  }
  uiDeviceListChanged();
  printd("TcpBus:_handleDeviceRemoved ok\n");
}

// Tells the user side which server changed, by address alone; the listener has to fetch the device
// list again.
void TcpBus::uiDeviceListChanged() {
  uint8_t payload[4];
  std::memcpy(payload, &serverIp, 4);
  addEventToUiEventList(OP_UBUS_UPDATE_DEVICE_LIST, payload, 4);
}

// ---------------------------------------------------------------------------------------------------
// Connection

bool TcpBus::connected() {
  IOLockLock(clientLock_);
  const bool up = client_ != nullptr && client_->state() == tcpClient::TCP_CONNECT;
  IOLockUnlock(clientLock_);
  return up;
}

// Returns the client with a reference, or null. Callers do their blocking reads and writes on it
// after the lock is gone, so a disconnect from another thread can still get in and wake them.
tcpClient* TcpBus::takeClient() {
  IOLockLock(clientLock_);
  tcpClient* client = client_;
  if (client != nullptr) client->incRef();
  IOLockUnlock(clientLock_);
  return client;
}

bool TcpBus::building() {
  IOLockLock(clientLock_);
  const bool running = building_;
  IOLockUnlock(clientLock_);
  return running;
}

bool TcpBus::buildCancelled() {
  IOLockLock(clientLock_);
  const bool cancelled = buildCancelled_;
  IOLockUnlock(clientLock_);
  return cancelled;
}

// A build waits on the box for up to its handshake's deadline: its cancel shuts the handshake's
// connection, so the read it waits in ends now, and no further attempt starts.
bool TcpBus::cancelBuild() {
  IOLockLock(clientLock_);
  const bool running = building_;
  if (running) buildCancelled_ = true;
  tcpClient* client = handshakeClient_;
  if (client != nullptr) client->incRef();
  IOLockUnlock(clientLock_);
  if (client != nullptr) {
    client->disconnect();
    client->decRef();
  }
  return running;
}

// True when there was a build or a client to end. The build is cancelled before the client is
// looked up: a handshake that finishes earlier has already stored client_, and one that finishes
// later sees the cancel under the same lock and stores nothing.
bool TcpBus::disconnectClient() {
  const bool wasBuilding = cancelBuild();
  tcpClient* client = takeClient();
  if (client == nullptr) return wasBuilding;
  client->disconnect();
  client->decRef();
  return true;
}

// Writes past the send queues. Maps every client failure to kBusFailed.
int TcpBus::writeDirect(const void* bytes, size_t n) {
  tcpClient* client = takeClient();
  if (client == nullptr) return kBusFailed;
  const int result = client->writeSize(bytes, static_cast<uint32_t>(n));
  client->decRef();
  return result == 0 ? 0 : kBusFailed;
}

// One connection with one protocol version: hello, challenge both ways unless the version has
// none, host name, then the option mask. On success the client becomes client_; on failure it is
// deleted and *outcome says whether another version is worth trying.
int TcpBus::attempt(uint8_t version, AbsoluteTime deadline, AttemptOutcome* outcome) {
  *outcome = AttemptOutcome{};
  if (buildCancelled()) return kBuildFailed;
  tcpClient* client = tcpClient::newTcpClient(serverIp, kServerPort);
  if (client == nullptr) return kBuildFailed;
  if (client->state() != tcpClient::TCP_CONNECT) {
    tcpClient::deleteTcpClient(client);
    return kBuildFailed;
  }
  client->setReadDeadline(deadline);
  // The check and the publishing of the handshake client are one step, so a cancel either is seen
  // here or finds a client to disconnect.
  IOLockLock(clientLock_);
  const bool cancelledWhileConnecting = buildCancelled_;
  if (!cancelledWhileConnecting) handshakeClient_ = client;
  IOLockUnlock(clientLock_);
  if (cancelledWhileConnecting) {
    tcpClient::deleteTcpClient(client);
    return kBuildFailed;
  }
  int line = 0;
  auto failIo = [&](int at) {
    line = at;
    // Only an I/O failure of the version with options asks for a retry. A wrong challenge answer
    // or an unusable key ends the build, since it would not change with the version.
    outcome->retry = version == wire::kTunnelVersionWithOptions;
    return kBuildFailed;
  };
  int result = kBuildOk;
  uint32_t agreed = 0;
  // A loop that runs once, so that each failure can break to the common end, where the handshake
  // client is withdrawn.
  do {
    const uint8_t hello[2] = {wire::kTunnelStartSigByte, version};
    if (client->writeSize(hello, 2) != 0) {
      result = failIo(__LINE__);
      break;
    }
    if (version != wire::kTunnelVersionNoChallenge) {
      const ConnectionKey key;
      std::array<uint8_t, 16> randomData{};
      read_random(randomData.data(), 16);
      if (!key.valid()) {
        result = kBuildFailed;
        break;
      }
      if (client->writeSize(randomData.data(), 16) != 0) {
        result = failIo(__LINE__);
        break;
      }
      std::array<uint8_t, 16> cData{};
      if (client->readSize(cData.data(), 16) != 0) {
        // Separates a box that says nothing to the challenge from other failures; buildConnection
        // reports it as kBuildNoChallengeAnswer.
        outcome->noAnswer = true;
        result = failIo(__LINE__);
        break;
      }
      if (!key.verifyChallengeAnswer(randomData, cData)) {
        printd("randomData not match!\n");
        result = kBuildFailed;
        break;
      }
      // Now the other direction: the box sends its own 16 random bytes and expects them back
      // encrypted.
      std::array<uint8_t, 16> serverRandom{};
      std::array<uint8_t, 16> cryptData{};
      if (client->readSize(serverRandom.data(), 16) != 0) {
        result = failIo(__LINE__);
        break;
      }
      if (!key.encryptChallenge(serverRandom, cryptData)) {
        result = kBuildFailed;
        break;
      }
      if (client->writeSize(cryptData.data(), 16) != 0) {
        result = failIo(__LINE__);
        break;
      }
    }
    // A 32-bit length and the name, sent in one write: a 5-byte name goes out as 05 00 00 00 and
    // its 5 bytes. The copy is made under the lock and sent after it, so a slow box cannot block
    // users of the host name.
    uint8_t id[4 + kHostnameSize] = {};
    IOLockLock(gHostnameLock);
    const uint32_t idLength = std::min<uint32_t>(gHostnameLen, kHostnameSize);
    std::memcpy(id + 4, gHostname, idLength);
    IOLockUnlock(gHostnameLock);
    putLE32(id, idLength);
    if (client->writeSize(id, 4 + idLength) != 0) {
      result = failIo(__LINE__);
      break;
    }
    if (version == wire::kTunnelVersionWithOptions) {
      uint8_t mask[4];
      putLE32(mask, kKextCommandOption);
      if (client->writeSize(mask, 4) != 0 || client->readSize(mask, 4) != 0) {
        result = failIo(__LINE__);
        break;
      }
      // Only options both sides know count. An offer of binary 011 and an answer of 110 agree on
      // 010.
      agreed = getLE32(mask) & kKextCommandOption;
    }
  } while (false);
  IOLockLock(clientLock_);
  // Withdrawn before the client may be deleted below, so cancelBuild cannot pick up a pointer to a
  // client that has gone.
  handshakeClient_ = nullptr;
  const bool cancelled = buildCancelled_;
  if (result == kBuildOk && !cancelled) {
    client_ = client;
    hasClient_ = true;
  }
  IOLockUnlock(clientLock_);
  if (result != kBuildOk || cancelled) {
    if (line != 0) printd("buildConnection %08X err LINE:%d tryVersion:%d\n", serverIp, line, version);
    outcome->timedOut = client->readTimedOut();
    if (outcome->timedOut) printd("buildConnection %08X no answer within %d s\n", serverIp, static_cast<int>(kHandshakeTimeoutSeconds));
    tcpClient::deleteTcpClient(client);
    return kBuildFailed;
  }
  // The deadline covers the handshake only; from here on the reader may wait for the next message
  // without limit.
  client->setReadDeadline(iokit::kNoDeadline);
  deviceMaster = (agreed & wire::TUNNEL_OPTION_DEVICE_MASTER) != 0;
  if ((agreed & wire::TUNNEL_OPTION_RECV_TIMEOUT) != 0) client->setReceiveTimeout(20);
  portnumPresent = wire::deviceRecordsCarryPortnum(version);
  // Deleted while the handshake ran: its deletion may have looked for a client before this one was set.
  if (terminating != 0) {
    client->disconnect();
    return kBuildFailed;
  }
  return kBuildOk;
}

// Connects the bus and starts its threads; returns at once when it is already connected. It blocks
// for up to the handshake's deadline, so the caller needs a reference to the bus and must hold
// none of the bus locks.
int TcpBus::buildConnection() {
  if (connected()) return kBuildOk;
  if (location == kLocationOtherSubnet) {
    printd("TcpBus:buildConnection: different subnet\n");
    return kBuildOtherSubnet;
  }
  if (terminating != 0 || gNoNewBuses) return kBuildFailed;
  IOLockLock(clientLock_);
  const bool alreadyBuilding = building_;
  // Whoever sets building_ owns the build; a second caller is turned away rather than queued. The
  // old cancel is cleared in the same step, so it cannot end the new build.
  if (!alreadyBuilding) {
    building_ = true;
    buildCancelled_ = false;
  }
  IOLockUnlock(clientLock_);
  if (alreadyBuilding) {
    printd("TcpBus::buildConnection(%08X ) already building\n", serverIp);
    return kBuildFailed;
  }
  // The last match wins: switching off verification overrides the choice made for vendor profile
  // 20. Neither of those two versions is retried, because attempt asks for a retry only with the
  // options version.
  uint8_t version = wire::kTunnelVersionWithOptions;
  if (gVendor_ID == 20) version = wire::kTunnelVersionProfile20;
  if (gDisable_aes_verify != 0) version = wire::kTunnelVersionNoChallenge;
  // One deadline for both attempts: a box that accepts and then goes quiet cannot hold the build (and
  // with it every other build) for ever. A time-out is not retried with another version.
  AbsoluteTime deadline = 0;
  clock_interval_to_deadline(kHandshakeTimeoutSeconds, kSecondScale, &deadline);
  AttemptOutcome outcome;
  int result = attempt(version, deadline, &outcome);
  if (result != kBuildOk && outcome.retry && !outcome.timedOut) {
    result = attempt(wire::kTunnelVersionFallback, deadline, &outcome);
  }
  IOLockLock(clientLock_);
  building_ = false;
  const bool cancelled = buildCancelled_;
  IOLockUnlock(clientLock_);
  if (result != kBuildOk) {
    printd("TcpBus::buildConnection(%08X ) failed\n", serverIp);
    // A cancel also makes the pending read fail, which would look like a box that did not answer,
    // so it is sorted out first.
    if (cancelled) return kBuildFailed;
    return outcome.noAnswer || outcome.timedOut ? kBuildNoChallengeAnswer : kBuildFailed;
  }
  // Each thread holds a reference of its own from here.
  incRef("buildConnection", __LINE__);
  if (!startBusThread(dispatchThread, this)) {
    // The new client is already stored, so failing here means both giving back the thread's
    // reference and closing the connection.
    decRef("buildConnection", __LINE__);
    disconnectClient();
    return kBuildFailed;
  }
  incRef("buildConnection", __LINE__);
  // The connection is kept even when the keep-alive thread cannot start; only its reference is
  // returned.
  if (!startBusThread(keepAliveThread, this)) decRef("buildConnection", __LINE__);
  addEventToUiEventList(OP_MBUS_UPDATE_BUS_LIST, nullptr, 0);
  return kBuildOk;
}

// The bus's only reader: it takes one byte, lets handleServerOp consume the rest of the message,
// and stops at the first failure. Since the stream has no way to find the next message after an
// error, the connection ends then and the bus is deleted with it.
void TcpBus::dispatchThread(void* parameter, int) {
  auto* bus = static_cast<TcpBus*>(parameter);  // its reference was taken for it
  IOSleep(500);
  tcpClient* client = bus->takeClient();
  if (client != nullptr) {
    bus->setReader(clientRead, client);
    for (;;) {
      uint8_t op = 0;
      if (!bus->read(&op, 1)) {
        printd("read err LINE %d\n", __LINE__);
        break;
      }
      if (!bus->handleServerOp(op)) break;
    }
    client->disconnect();
    client->decRef();
  }
  printd("TcpBus: dispatchThread end\n");
  // deleteBus drops the list's reference; this thread's own reference keeps the bus valid until
  // the line after.
  TcpBus::deleteBus(bus);
  bus->decRef("dispatchThread", __LINE__);
}

void TcpBus::keepAliveThread(void* parameter, int) {
  auto* bus = static_cast<TcpBus*>(parameter);
  bool running = true;
  while (running) {
    // 30 steps of 100 ms give a keep-alive every 3 s, while a deletion is noticed within about one
    // step. A failed write just ends this thread; deleting the bus is left to the reader.
    for (int i = 0; i < 30 && running; ++i) {
      if (bus->terminating != 0) running = false;
      if (running) IOSleep(100);
    }
    if (!running || bus->terminating != 0) break;
    const uint8_t keepAlive = wire::USB_OUT_KEEP_ALIVE;
    if (bus->writeDirect(&keepAlive, 1) != 0) break;
  }
  printd("TcpBus: ack thread finish\n");
  bus->decRef("keepAliveThread", __LINE__);
}

// ---------------------------------------------------------------------------------------------------
// Reading the server's messages

bool TcpBus::read(uint8_t* to, size_t n) {
  return read_ != nullptr && read_(readContext_, to, n);
}

// Reads and drops n bytes, so that the next read starts at a message boundary.
bool TcpBus::skip(size_t n) {
  uint8_t scratch[256];
  while (n > 0) {
    const size_t piece = std::min(n, sizeof scratch);
    if (!read(scratch, piece)) return false;
    n -= piece;
  }
  return true;
}

// Reads a device record and puts the device in its slot. False means that the stream is lost or
// memory ran out, and the caller then ends the connection; a refused devNO returns true because
// its record was read in full.
bool TcpBus::getOneDevice() {
  wire::CallbackSource source([this](uint8_t* to, size_t n) { return read(to, n); });
  wire::DeviceRecord record;
  if (const wire::WireStatus status = wire::decodeDeviceRecord(source, portnumPresent, record); !status) {
    printd("tcpBus: Cannot read USBDevice's configDescs! (%s)\n", status.detail.c_str());
    return false;
  }
  if (record.devNO >= kBusDeviceSlots) {
    // Read whole, so the stream stays in step; the slots end at 63.
    printd("TcpBus: device record for devNO %d refused\n", record.devNO);
    return true;
  }
  USBDevice* device = USBDevice::newUsbDevice();
  if (device == nullptr) return false;
  device->devNO = record.devNO;
  std::memcpy(device->devDesc, record.deviceDescriptor.data(), 18);
  // The device is shown to a USB 2 host, so a bcdUSB of 0x0310, say, is rewritten to 0x0200,
  // stored low byte first. The matching companion descriptors are stripped just below.
  if (device->bcdUSB() >= 0x0300) {
    device->devDesc[2] = 0x00;
    device->devDesc[3] = 0x02;
  }
  if (!record.configuration.empty()) {
    const auto length = static_cast<uint32_t>(record.configuration.size());
    device->config = static_cast<uint8_t*>(IOMalloc(length));
    if (device->config == nullptr) {
      device->decRef("getOneDevice", __LINE__);
      return false;
    }
    // Kept apart from configLength, because the destructor must free the size allocated here.
    device->receivedConfigLength = length;
    std::memcpy(device->config, record.configuration.data(), length);
    device->configLength = filterConfigDescriptor(device->config, length);
  }
  TcpBus::parsingConfigDesc(device);
  keepText(device->owner, record.owner);
  keepText(device->manufacturer, record.manufacturer);
  keepText(device->product, record.product);
  keepText(device->serial, record.serial);
  device->portnum = record.portnum;
  if (device->owner.length != 0) device->claimed = 1;
  const char* type = guessDeviceType(device->devDesc, device->config, device->configLength);
  printd("TcpBus::guessDeviceType:%s.\n", type);
  setText(device->deviceType, type);
  printd("TcpBus:DevNO=%d Device Strings \n", record.devNO);
  printd("TcpBus:  Manufacturer(%d) : %s\n", static_cast<int>(device->manufacturer.length),
         device->manufacturer.bytes);
  printd("TcpBus:  Product(%d) : %s\n", static_cast<int>(device->product.length), device->product.bytes);
  printd("TcpBus:  SerialNumber(%d) : %s\n", static_cast<int>(device->serial.length), device->serial.bytes);
  printd("TcpBus:  portnum:%d\n", static_cast<int>(device->portnum));
  if (record.createNow != 0) printd("TcpBus: warning createNow not implement\n");
  // Published last: until this point no other thread can see the device, so its fields are filled
  // without devLock_.
  putDevice(record.devNO, device);
  return true;
}

// Plugs the device into the virtual hub and leaves it at address 0, where the host's SET_ADDRESS
// will find it. False means that it is not on the hub.
bool TcpBus::showDevice(USBDevice* device, bool waitForAddressZero, bool stampClaim) {
  if (waitForAddressZero) {
    // Another device still waiting for its address would take this one's SET_ADDRESS.
    for (int step = 0;; ++step) {
      TcpBus* waiting = getAndIncRefBusByAddress(0, "showDevice", __LINE__);
      if (waiting == nullptr) break;
      waiting->decRef("showDevice", __LINE__);
      // Gives the other device 30 pauses of 100 ms, about 3 s, before the claim fails.
      if (step >= 30) {
        printd("TcpBus: CLAIM_DEVICE_RESPONSE error: some device still waiting set address...\n");
        return false;
      }
      IOSleep(100);
    }
  }
  const bool audio = std::strcmp(device->deviceType.bytes, "Audio") == 0;
  // An audio device with bcdUSB 0x0110 is reported with speed 1, one with 0x0200 with speed 2;
  // devices of other types get 2 whatever their version.
  const int speed = audio && device->bcdUSB() < 0x0200 ? 1 : 2;
  printd("report device speed:%d device->devDesc.bcdUSB:%04X\n", speed, device->bcdUSB());
  // Set before the hub learns of the device, because SET_ADDRESS may follow as soon as the port
  // shows a connection.
  device->usbAddress = 0;
  if (stampClaim) {
    device->claimTime = uptimeNow();
    device->claimTimed = true;
  }
  device->hubPort = gVirtualHubCalls.reportOneDeviceOnVirtualHub(speed);
  // A release leaves the device in its slot with this flag set; clearing it lets the lookups by
  // address find the device again.
  device->terminating = 0;
  if (device->hubPort < 0) {
    // No port for it (all 7 in use): it must not wait at address 0, where it would take the next
    // device's SET_ADDRESS and hold up every later claim.
    printd("report device: no virtual hub port\n");
    device->usbAddress = -1;
    return false;
  }
  return true;
}

// Reads one transfer answer whose first byte is already in hand. Returning true promises that the
// answer was consumed to its last byte, even when its device is gone; false ends the connection.
bool TcpBus::completion(uint8_t first) {
  wire::CallbackSource source([this](uint8_t* to, size_t n) { return read(to, n); });
  wire::CompletionHeader header;
  if (!wire::decodeCompletionHeader(first, source, false, header)) return false;
  const uint8_t function = header.function();
  // Every request the extension sends is answered with data (0x10) or without (0x20): control,
  // interrupt, bulk, set configuration, set interface, pipe reset. Nothing else is asked for.
  if (function != wire::USB_IN_BULK_IN_FUNC && function != wire::USB_IN_BULK_OUT_FUNC) {
    // Its length is unknown: the stream cannot be followed past it.
    printd("ERROR!!!   funcEP %02X not mapped!\n", header.funcEP);
    return false;
  }
  const uint32_t endpoint = header.endpointNumber();
  USBDevice* device = header.devNO < kBusDeviceSlots ? getAndIncRefUsbDeviceByNo(header.devNO) : nullptr;
  // Bit 31 of a bulk IN answer's length says more parts follow: only on a bulk endpoint.
  const bool bulkIn = device != nullptr && header.isIn() && endpoint != 0 &&
                      device->transferType[1][endpoint] == kTransferTypeBulk;
  wire::CompletionBody body;
  if (const wire::WireStatus status = wire::decodeCompletionBody(header, source, bulkIn, body); !status) {
    printd("dispatchThread: completion refused (%s)\n", status.detail.c_str());
    if (device != nullptr) device->decRef("completion", __LINE__);
    return false;
  }
  const bool withData = body.kind == wire::CompletionKind::kData;
  const uint32_t dataLength = withData ? body.dataLength : 0;
  if (device == nullptr) {
    printd("DispatchThread device gone devNO:%d length:%d\n", header.devNO, static_cast<int>(dataLength));
    return skip(dataLength);
  }

  // The data: at most what one transfer descriptor holds is kept, the rest read off the stream; the
  // length handed on stays the box's, so that the walker sees an answer longer than its room.
  const size_t slot = header.devNO * 16u + endpoint;
  // Parts of a long bulk IN answer are gathered per device and endpoint, since answers of other
  // endpoints may come between them. Device 2, endpoint 3 uses slot 2 * 16 + 3 = 35.
  PartialIn* partial = bulkIn ? partialIn_[slot] : nullptr;
  if (bulkIn && body.morePartsFollow && partial == nullptr) {
    partial = new (std::nothrow) PartialIn;
    if (partial != nullptr) partial->data = static_cast<uint8_t*>(IOMalloc(kQtdMaxBytes));
    if (partial == nullptr || partial->data == nullptr) {
      delete partial;
      device->decRef("completion", __LINE__);
      return false;
    }
    partialIn_[slot] = partial;
  }
  if (partial == nullptr && completionData_ == nullptr && dataLength > 0) {
    // Allocated on first need and used again for each answer that comes in one part. One buffer is
    // enough because only the reader thread gets here and the data is handed on before the next
    // read.
    completionData_ = static_cast<uint8_t*>(IOMalloc(kQtdMaxBytes));
    if (completionData_ == nullptr) {
      device->decRef("completion", __LINE__);
      return false;
    }
  }
  uint8_t* data = partial != nullptr ? partial->data : completionData_;
  const uint32_t offset = partial != nullptr ? partial->kept : 0;
  // Example with a room of 100 bytes and parts of 60 and 60: the first keeps 60, the second keeps
  // 40 and skips 20. kept ends at 100 and length at 120, so the overrun stays visible.
  const uint32_t keep = std::min(dataLength, kQtdMaxBytes - offset);
  if ((keep > 0 && !read(data + offset, keep)) || !skip(dataLength - keep)) {
    device->decRef("completion", __LINE__);
    return false;
  }
  uint64_t length = withData ? dataLength : body.transferred;
  if (partial != nullptr) {
    partial->kept += keep;
    partial->length += dataLength;
    if (body.morePartsFollow) {
      device->decRef("completion", __LINE__);
      return true;
    }
    length = partial->length;
  }
  const auto reported = static_cast<uint32_t>(std::min<uint64_t>(length, UINT32_MAX));
  deliverCompletion(device, header, body.status, withData ? data : nullptr, reported);
  if (partial != nullptr) {
    IOFree(partial->data, kQtdMaxBytes);
    delete partial;
    partialIn_[slot] = nullptr;
  }
  device->decRef("completion", __LINE__);
  return true;
}

// Matches an answer to the transfer waiting for it. Answers nobody waits for, or that belong to
// cancelled transfers, are dropped here; the others go to gFinishTransfer under the async list
// lock.
void TcpBus::deliverCompletion(USBDevice* device, const wire::CompletionHeader& header, int16_t status,
                               const uint8_t* data, uint32_t length) {
  const uint32_t endpoint = header.endpointNumber();
  const bool withData = header.function() == wire::USB_IN_BULK_IN_FUNC;
  const uint32_t endpointId = (withData ? 0x80u : 0u) | endpoint;
  if (withData) {
    printd("dispatchThread In: epID:%02X length=%d status=%d \n", endpointId, static_cast<int>(length),
           status);
  } else {
    printd("dispatchThread Out: epID %02X length=%d status=%d\n", endpointId, static_cast<int>(length),
           status);
  }
  const bool cancelled = status == -2 || status == -354;
  if (endpoint == 0) {
    // Every answer on endpoint 0, a cancelled one too, settles one request: otherwise a cancel would
    // leave the count up and every later control answer skipped.
    int32_t was = device->pendingEp0.load();
    // Lowers the count by one but not below 0, even if another thread changes it meanwhile: a
    // failed exchange reloads `was` and tests it again.
    while (was > 0 && !device->pendingEp0.compare_exchange_weak(was, was - 1)) {
    }
    if (was <= 0) {
      // Nothing waits for it (a request answered locally, such as the DisplayLink quirk's).
      printd("%s ep 0 answer nothing waits for, len:%d\n", "dispatchThread", static_cast<int>(length));
      return;
    }
    // More than one request was open, so this answer belongs to an older one that has been given
    // up. With two open, the first answer sees was = 2 and is dropped, the second sees 1 and is
    // delivered.
    if (!cancelled && was > 1) {
      printd("%s ep 0 skip finishTransfer (cancelled), len:%d\n", "dispatchThread", static_cast<int>(length));
      return;
    }
  }
  if (gAsyncListLock == nullptr) return;
  // One hold from the check of what cancelled transfers are owed to the write-back: a cancel made in
  // between would let this answer fill the transfer queued after the cancelled one.
  AsyncListGuard guard;
  if (endpoint != 0) {
    // The box still answers a transfer after its cancel. This many answers on the endpoint are
    // swallowed before one counts again.
    uint32_t& owed = device->cancelledAnswersOwed[withData ? 1 : 0][endpoint];
    if (owed > 0) {
      --owed;
      printd("dispatchThread: answer of a cancelled transfer epID:%02X status=%d dropped\n", endpointId,
             status);
      return;
    }
  }
  if (cancelled) {
    printd("dispatchThread: transfer canceled, try receive all data\n");
    return;
  }
  // Remembers the stall for this direction of the endpoint; the answer itself still goes on, so
  // the waiting transfer ends with the error.
  if (status == kServerStallStatus) device->halted[withData ? 1 : 0][endpoint] = true;
  // A control IN answer that failed carries no data.
  if (endpoint == 0 && withData && status != 0) length = 0;
  if (!withData && specialprocess_IngoreComplete(device, endpointId)) return;
  const int32_t usbAddress = device->usbAddress;
  // A negative address means that the device is not on the hub, so there is no transfer to finish.
  if (usbAddress < 0) return;
  const int interruptFlag =
      device->transferType[withData ? 1 : 0][endpoint] == kTransferTypeInterrupt ? 1 : 0;
  gFinishTransfer(static_cast<uint32_t>(usbAddress), endpointId, data, length, status, interruptFlag);
}

// Handles one message after its first byte. The return value is about the stream, not the outcome:
// true when the message was read in full, even if it was refused or its device is unknown, false
// when reading cannot go on.
bool TcpBus::handleServerOp(uint8_t op) {
  if (op >= wire::kTransferFlag) return completion(op);
  wire::CallbackSource source([this](uint8_t* to, size_t n) { return read(to, n); });
  switch (op) {
    case wire::USB_IN_KEEP_ALIVE:
      return true;
    case wire::USB_IN_NEW_DEVICE_ATTACHED:
      printd("TcpBus:_handleNewDeviceAttached\n");
      if (!getOneDevice()) {
        printd("TcpBus:handleNewDeviceAttached() returns false!\n");
        return false;
      }
      uiDeviceListChanged();
      return true;
    case wire::USB_IN_CURRENT_DEVICE_MASTER_RESPONSE: {
      // devNO, the masterID length as a 32-bit word, 16 unused bytes; then the masterID.
      printd("TcpBus:_handleCurrentDeviceMaster\n");
      // 1 + 4 + 16 = 21 bytes. The text after them is read before the devNO is judged, so a
      // refused device does not put the stream out of step.
      uint8_t m[21];
      if (!read(m, sizeof m)) return false;
      const uint32_t length = getLE32(m + 1);
      if (length > wire::kMaxTextWireLength) {
        printd("_handleCurrentDeviceMaster masterIDLen %u refused\n", length);
        return false;
      }
      char kept[kDeviceTextSize] = {};
      const uint32_t keep = std::min<uint32_t>(length, kDeviceTextSize - 1);
      if (!read(reinterpret_cast<uint8_t*>(kept), keep) || !skip(length - keep)) return false;
      printd("_handleCurrentDeviceMaster masterIDLen:%d masterID:%s.\n", static_cast<int>(length), kept);
      if (m[0] >= kBusDeviceSlots) return true;
      // Taken after the reads, so that a slow box cannot hold up the users of the device slots.
      IOLockLock(devLock_);
      if (USBDevice* device = devices_[m[0]]) {
        device->masterID = {};
        std::memcpy(device->masterID.bytes, kept, keep);
        // Counted without a terminating zero, unlike the texts stored by keepText.
        device->masterID.length = keep;
      }
      IOLockUnlock(devLock_);
      uiDeviceListChanged();
      return true;
    }
    case wire::USB_IN_DEVICE_REMOVED:
    case wire::USB_IN_CLAIM_DEVICE_RESPONSE:
    case wire::USB_IN_RELEASE_DEVICE_RESPONSE:
    case wire::USB_IN_CLAIM_DEVICE_RESPONSE2:
    case wire::USB_IN_DEVICE_CLAIMED:
    case wire::USB_IN_DEVICE_RELEASED:
    case wire::USB_IN_DEVICE_FORCE_UNLINKED:
    case wire::USB_IN_LOCK_DEVICE_RESPONSE:
    case wire::USB_IN_UNLOCK_DEVICE_RESPONSE:
    case wire::USB_IN_LOCK_STATUS:
    case wire::USB_IN_REQUEST_TO_USE_DEVICE:
    case wire::USB_IN_SET_DEVICE_MASTER_RESPONSE:
    case wire::USB_IN_DEVICE_MASTER_OWN_DEVICE_RESPONSE:
    case wire::USB_IN_SPECIAL_EVENT:
      break;
    default:
      // Ops 1, 4, 5, 11, 13 to 16 and 25 up: their payload is not followed here, so the stream would
      // be read out of step from this byte on.
      printd("ERROR!!!   tcpBus:Dispatch OP error, op = 0x%02X!\n", op);
      return false;
  }
  wire::ServerMessage message;
  if (const wire::WireStatus status = wire::decodeServerMessage(op, source, portnumPresent, message);
      !status) {
    printd("tcpBus: op %d cannot be read (%s)\n", op, status.detail.c_str());
    return false;
  }
  if (op == wire::USB_IN_SPECIAL_EVENT) {
    const auto& event = std::get<wire::SpecialEvent>(message.body);
    uint8_t payload[16];
    std::memcpy(payload, event.bytes.data(), 16);
    addEventToUiEventList(OP_UBUS_SPECIAL_EVENT, payload, 16);
    return true;
  }
  // Every other message names a device first.
  uint8_t devNO = 0;
  // Takes devNO from whichever message type was decoded, provided it has such a member.
  std::visit(
      [&](const auto& body) {
        if constexpr (requires { body.devNO; }) devNO = body.devNO;
      },
      message.body);
  if (devNO >= kBusDeviceSlots) {
    printd("TcpBus: op %d for devNO %d refused\n", op, devNO);
    return true;
  }
  USBDevice* device = getAndIncRefUsbDeviceByNo(devNO);
  switch (op) {
    case wire::USB_IN_DEVICE_REMOVED:
      // This lookup's reference is given back first, so that removeDevice drops the slot's
      // reference with no leftover from here.
      if (device != nullptr) device->decRef("handleServerOp", __LINE__);
      device = nullptr;
      removeDevice(devNO);
      break;
    case wire::USB_IN_CLAIM_DEVICE_RESPONSE:
    case wire::USB_IN_CLAIM_DEVICE_RESPONSE2: {
      printd("TcpBus: USB_IN_CLAIM_DEVICE_RESPONSE\n");
      const uint8_t result = std::get<wire::DeviceResultMessage>(message.body).result;
      // A granted claim whose device could not be shown is no success for the caller.
      int outcome = result == 1 ? 0 : result;
      if (device == nullptr) {
        printd("\n\n*** error devNO %d not exist!***\n\n", devNO);
        outcome = kBusFailed;
      } else if (result == 1) {
        if (!showDevice(device, true, true)) outcome = kBusFailed;
      } else {
        printd("\n\n*** error claim device failed %d!***\n\n", result);
      }
      // Answered after the device has been shown, so a caller that gets 0 can count on the device
      // being on the hub.
      answer(kClaimAnswer, devNO, outcome);
      if (outcome == 0) uiDeviceListChanged();
      break;
    }
    case wire::USB_IN_DEVICE_CLAIMED:
      if (device != nullptr) {
        const auto& claimed = std::get<wire::DeviceClaimed>(message.body);
        // The lock fields and the owner change in one step, since fillDeviceList and deviceState
        // copy them under the same lock.
        IOLockLock(devLock_);
        device->claimed = 1;
        device->deviceLockType = claimed.deviceLockType;
        device->deviceLockCounter = claimed.deviceLockCounter;
        keepText(device->owner, claimed.owner);
        IOLockUnlock(devLock_);
        uiDeviceListChanged();
      }
      break;
    case wire::USB_IN_RELEASE_DEVICE_RESPONSE:
    case wire::USB_IN_DEVICE_FORCE_UNLINKED:
      if (device != nullptr) {
        // The device leaves the hub but keeps its slot, so it stays in the list and can be claimed
        // again.
        device->terminating = 1;
        device->deRegOsUsbDevice();
      }
      // A forced unlink ends a pending release as well. With no caller waiting, answer does
      // nothing.
      answer(kReleaseAnswer, devNO, 0);
      break;
    case wire::USB_IN_DEVICE_RELEASED:
      if (device != nullptr) {
        IOLockLock(devLock_);
        device->claimed = 0;
        device->owner = {};
        device->deviceLockType = 0;
        device->deviceLockCounter = 0;
        IOLockUnlock(devLock_);
        uiDeviceListChanged();
      }
      break;
    case wire::USB_IN_LOCK_DEVICE_RESPONSE:
    case wire::USB_IN_UNLOCK_DEVICE_RESPONSE: {
      if (op == wire::USB_IN_LOCK_DEVICE_RESPONSE) printd("_handleGotSbusLockDeviceResponse\n");
      // The box's status goes back to the caller (1 is success, shown as 0 like a granted claim).
      const uint8_t status = std::get<wire::DeviceResultMessage>(message.body).result;
      answer(op == wire::USB_IN_LOCK_DEVICE_RESPONSE ? kLockAnswer : kUnlockAnswer, devNO,
             status == 1 ? 0 : status);
      break;
    }
    case wire::USB_IN_LOCK_STATUS:
      if (device == nullptr) {
        printd("TcpBus::_handleGotSbusLockStatus: deivce %d not exist!\n", devNO);
      } else {
        const auto& lock = std::get<wire::LockStatus>(message.body);
        IOLockLock(devLock_);
        device->deviceLockType = lock.deviceLockType;
        device->deviceLockCounter = lock.deviceLockCounter;
        IOLockUnlock(devLock_);
        printd("LockStatus deviceLockType=%d deviceLockCounter=%d\n", lock.deviceLockType,
               lock.deviceLockCounter);
        uiDeviceListChanged();
      }
      break;
    case wire::USB_IN_REQUEST_TO_USE_DEVICE:
      if (device == nullptr) {
        printd("TcpBus::_handleRequestToUseDevice: deivce %d not exist!\n", devNO);
      } else {
        const auto& request = std::get<wire::RequestToUseDevice>(message.body);
        // Layout: cmd at 0, devNO at 4, server address at 8, remote address at 12, name length at
        // 16, name from 20 up to 116, then the 64-byte device block, 180 bytes in all. The block
        // stays zero when the message has none.
        uint8_t record[180] = {};
        putLE32(record, request.cmd);
        putLE32(record + 4, request.devNO);
        std::memcpy(record + 8, &serverIp, 4);
        putLE32(record + 12, request.remoteIp);
        putLE32(record + 16, request.name.length);
        std::memcpy(record + 20, request.name.bytes.data(), request.name.length);
        if (request.hasDevices) std::memcpy(record + 116, request.devices.data(), 64);
        addEventToUiEventList(OP_UBUS_REQUEST_TO_USE_DEVICE, record, sizeof record);
      }
      break;
    case wire::USB_IN_SET_DEVICE_MASTER_RESPONSE: {
      const int8_t result = std::get<wire::SetDeviceMasterResponse>(message.body).result;
      answer(kMasterAnswer, devNO, result == 1 ? 0 : result);
      break;
    }
    case wire::USB_IN_DEVICE_MASTER_OWN_DEVICE_RESPONSE:
      printd("TcpBus: _handleDeviceMasterOwnDevice\n");
      if (device != nullptr) showDevice(device, false, false);
      // The box grants the request with this message alone: it answers the waiting caller too.
      answer(kMasterAnswer, devNO, device == nullptr ? kBusFailed : 0);
      break;
    default:
      break;
  }
  if (device != nullptr) device->decRef("handleServerOp", __LINE__);
  return true;
}

// ---------------------------------------------------------------------------------------------------
// Waiters

bool TcpBus::registerWaiter(AnswerKind kind, uint32_t devNO) {
  semaphore_t semaphore = nullptr;
  if (semaphore_create(current_task(), &semaphore, SYNC_POLICY_FIFO, 0) != KERN_SUCCESS) return false;
  IOLockLock(waitLock_);
  Waiter& waiter = waiters_[kind][devNO];
  const bool free = !waiter.active && terminating == 0;
  if (free) {
    waiter.active = true;
    waiter.done = false;
    // The result until an answer comes.
    waiter.result = kBusFailed;
    waiter.semaphore = semaphore;
  }
  IOLockUnlock(waitLock_);
  if (!free) semaphore_destroy(current_task(), semaphore);
  return free;
}

void TcpBus::answer(AnswerKind kind, uint32_t devNO, int result) {
  // The signal is sent under the lock, and awaitAnswer clears the slot under the same lock before
  // it destroys the semaphore, so a late answer cannot signal a destroyed one. Only the first
  // answer counts; later ones find done set or the slot free.
  IOLockLock(waitLock_);
  Waiter& waiter = waiters_[kind][devNO];
  if (waiter.active && !waiter.done) {
    waiter.done = true;
    waiter.result = result;
    semaphore_signal(waiter.semaphore);
  }
  IOLockUnlock(waitLock_);
}

void TcpBus::failAllWaiters() {
  if (waitLock_ == nullptr) return;
  for (int kind = 0; kind < kAnswerKinds; ++kind) {
    for (uint32_t devNO = 0; devNO < kBusDeviceSlots; ++devNO)
      answer(static_cast<AnswerKind>(kind), devNO, kBusFailed);
  }
}

// Must follow a successful registerWaiter, since it is what frees the slot and the semaphore. The
// caller's reference to the bus has to last until it returns.
int TcpBus::awaitAnswer(AnswerKind kind, uint32_t devNO) {
  IOLockLock(waitLock_);
  Waiter& waiter = waiters_[kind][devNO];
  semaphore_t semaphore = waiter.semaphore;
  IOLockUnlock(waitLock_);
  const kern_return_t waited = semaphore_timedwait(semaphore, {kAnswerTimeoutSeconds, 0});
  IOLockLock(waitLock_);
  // Decided by `done`, not by the result of the wait: an answer that slips in between the time-out
  // and the lock still counts.
  const int result = waiter.done ? waiter.result : kBusAnswerTimedOut;
  if (!waiter.done)
    printd("TcpBus %08X: no answer for devNO %d (wait %d)\n", serverIp, static_cast<int>(devNO), waited);
  waiter.active = false;
  waiter.done = false;
  waiter.semaphore = nullptr;
  IOLockUnlock(waitLock_);
  semaphore_destroy(current_task(), semaphore);
  return result;
}

// Sends a message and sleeps until the reader thread answers, the bus fails or the time runs out.
// It must not run on the dispatch thread, which would then wait for an answer only it can read.
int TcpBus::commandWithAnswer(AnswerKind kind, uint32_t devNO, const uint8_t* message, size_t n) {
  // Registered before the message goes out: the answer may come before this thread waits.
  if (!registerWaiter(kind, devNO)) return terminating != 0 ? kBusFailed : kBusWaiterBusy;
  // A failed send answers its own waiter instead of returning early, so awaitAnswer returns at
  // once and still frees the slot and the semaphore.
  if (writeDirect(message, n) != 0) {
    answer(kind, devNO, kBusFailed);
  } else if (!connected()) {
    // The connection ended between the registration and the send: nobody will answer.
    answer(kind, devNO, kBusFailed);
  }
  return awaitAnswer(kind, devNO);
}

// ---------------------------------------------------------------------------------------------------
// Commands

int TcpBus::claimDevice(uint32_t devNO) {
  USBDevice* device = getAndIncRefUsbDeviceByNo(devNO);
  if (device == nullptr) {
    printd("Connect un-existed device !?\n");
    return kBusFailed;
  }
  // A device just taken off the hub is given 4 s before it is asked for again.
  while (device->detached && elapsedNanoseconds(device->detachTime) < 4ull * kSecondScale &&
         terminating == 0) {
    IOSleep(200);
  }
  // Dropped before the wait for the answer: the command needs only the number, and the reader may
  // replace or remove the device meanwhile.
  device->decRef("claimDevice", __LINE__);
  std::vector<uint8_t> message;
  wire::encodeClaimDeviceRequest(message, static_cast<uint8_t>(devNO));
  return commandWithAnswer(kClaimAnswer, devNO, message.data(), message.size());
}

int TcpBus::releaseDevice(uint32_t devNO) {
  USBDevice* device = getAndIncRefUsbDeviceByNo(devNO);
  if (device == nullptr) {
    printd("Releasing un-existed device !?\n");
    return kBusFailed;
  }
  // Refused only when the box lists no owner and the device is not on this host's hub either; one
  // of the two is enough to try a release.
  if (device->claimed == 0 && device->hubPort < 0) {
    printd("device not claimed!\n");
    device->decRef("releaseDevice", __LINE__);
    return kBusFailed;
  }
  // A device claimed moments ago is given more than 3 s on the hub before it goes.
  while (device->claimTimed && elapsedNanoseconds(device->claimTime) <= 3ull * kSecondScale &&
         terminating == 0) {
    IOSleep(200);
  }
  // Set before the request goes out, so the lookups by address stop finding the device while its
  // release is under way. A later claim clears it in showDevice.
  device->terminating = 1;
  device->decRef("releaseDevice", __LINE__);
  std::vector<uint8_t> message;
  wire::encodeReleaseDeviceRequest(message, static_cast<uint8_t>(devNO));
  return commandWithAnswer(kReleaseAnswer, devNO, message.data(), message.size());
}

int TcpBus::lockDevice(uint32_t devNO, uint32_t time, uint32_t type) {
  USBDevice* device = getAndIncRefUsbDeviceByNo(devNO);
  if (device == nullptr) return kBusFailed;
  const bool ending = device->terminating != 0;
  device->decRef("lockDevice", __LINE__);
  // A device that is being released or has been released cannot be locked. The flag is read while
  // the reference is held.
  if (ending) {
    printd("sendLockDeviceRequest: device terminate\n");
    return kBusDeviceBusy;
  }
  std::vector<uint8_t> message;
  wire::encodeLockDeviceRequest(message, static_cast<uint8_t>(devNO), time, static_cast<uint8_t>(type));
  return commandWithAnswer(kLockAnswer, devNO, message.data(), message.size());
}

int TcpBus::unlockDevice(uint32_t devNO, uint32_t time, uint32_t type) {
  USBDevice* device = getAndIncRefUsbDeviceByNo(devNO);
  if (device == nullptr) return kBusFailed;
  const bool ending = device->terminating != 0;
  device->decRef("unlockDevice", __LINE__);
  if (ending) {
    printd("sendLockDeviceRequest: device terminate\n");
    return kBusDeviceBusy;
  }
  std::vector<uint8_t> message;
  wire::encodeUnlockDeviceRequest(message, static_cast<uint8_t>(devNO), time, static_cast<uint8_t>(type));
  return commandWithAnswer(kUnlockAnswer, devNO, message.data(), message.size());
}

// Works only if the handshake agreed on the option. Two messages can answer it: the box's result,
// or the notice that the device is now owned, which grants the request by itself.
int TcpBus::setDeviceMaster(uint32_t devNO, uint32_t time) {
  if (!hasDevice(devNO)) return kBusFailed;
  if (!deviceMaster) {
    printd("sendSetDeviceMasterRequest: server not support\n");
    return kBusNotSupported;
  }
  std::vector<uint8_t> message;
  wire::encodeSetDeviceMasterRequest(message, static_cast<uint8_t>(devNO), time);
  return commandWithAnswer(kMasterAnswer, devNO, message.data(), message.size());
}

// Does not wait for an answer: 0 only says that the message was written. The command for several
// devices is refused here because it needs a 64-byte block, which sendRequestToUseMutipleDevice
// adds.
int TcpBus::sendRequestToUse(uint32_t devNO, uint32_t cmd, uint32_t remoteIp) {
  if ((cmd == 4 || cmd == 5) && !deviceMaster) {
    printd("sendRequestToUse: cmd:%d server not support\n", static_cast<int>(cmd));
    return kBusNotSupported;
  }
  if (devNO >= kBusDeviceSlots || cmd > 0xFF || cmd == wire::kRequestToUseCmdSeveralDevices)
    return kBusFailed;
  std::vector<uint8_t> message;
  wire::encodeRequestToUse(message, static_cast<uint8_t>(cmd), static_cast<uint8_t>(devNO), remoteIp);
  return writeDirect(message.data(), message.size());
}

int TcpBus::sendRequestToUseMutipleDevice(uint32_t devNO, uint32_t cmd, uint32_t remoteIp,
                                          const uint8_t block[64]) {
  if (devNO >= kBusDeviceSlots || cmd != wire::kRequestToUseCmdSeveralDevices) return kBusFailed;
  // One write: no other message can come between the request and its device block.
  std::vector<uint8_t> message;
  wire::encodeRequestToUse(message, static_cast<uint8_t>(cmd), static_cast<uint8_t>(devNO), remoteIp,
                           std::span<const uint8_t>(block, 64));
  return writeDirect(message.data(), message.size());
}

int TcpBus::sendPipeReset(uint32_t devNO, uint8_t endpointAddress) {
  std::vector<uint8_t> message;
  if (devNO >= kBusDeviceSlots ||
      !wire::encodePipeReset(message, static_cast<uint8_t>(devNO), endpointAddress)) {
    return kBusFailed;
  }
  printd("TcpBus::sendPipeReset epID=%02X\n", endpointAddress);
  // Goes out directly, past requests still in the queues, but through queueMessage, so an
  // installed writer sees it too.
  const int result = queueMessage(kSendDirect, message.data(), message.size());
  if (result != 0) printd("TcpBus::sendPipeReset: tcp write bytes ret %d\n", result);
  return result;
}

// ---------------------------------------------------------------------------------------------------
// Transfer requests

int TcpBus::queueMessage(SendQueue queue, const uint8_t* bytes, size_t n) {
  if (write_ != nullptr) return write_(writeContext_, queue, bytes, n) == 0 ? 0 : kBusFailed;
  if (queue == kSendDirect) return writeDirect(bytes, n);
  tcpClient* client = takeClient();
  if (client == nullptr) return kBusFailed;
  const auto length = static_cast<int32_t>(n);
  const int queued = queue == kSendHigh ? client->addHighPriorityBuf(bytes, length)
                                        : client->addLowPriorityBuf(bytes, length);
  client->decRef();
  return queued == length ? 0 : kBusFailed;
}

// Bit 7 of the first setup byte gives the direction. Example: 80 06 00 01 00 00 12 00 with length
// 18 is a GET_DESCRIPTOR, so it is built as control IN, and byte 1 of the message becomes 0x40.
int TcpBus::sendControlRequest(uint32_t devNO, const uint8_t setup[8], const uint8_t* data, uint32_t length) {
  const bool in = (setup[0] & 0x80) != 0;
  if (!in && length > 0 && data == nullptr) {
    // The design paused 5 s here; nothing is sent.
    printd("sendControlRequest buf null error!\n");
    return kBusFailed;
  }
  std::vector<uint8_t> message;
  const std::span<const uint8_t> packet(setup, wire::kSetupPacketSize);
  wire::WireStatus built;
  // The length must fit the 16-bit field of a setup packet; a larger one is refused rather than
  // cut. Such a request fails through the same path as a failed encoding.
  if (devNO >= kBusDeviceSlots || length > UINT16_MAX) {
    built = wire::WireStatus{wire::WireError::kBadArgument, "control request"};
  } else if (in) {
    built =
        wire::encodeControlIn(message, static_cast<uint8_t>(devNO), packet, static_cast<uint16_t>(length));
    // The extension's control IN request carries no direction bit in funcEP: 0x40, where the Windows
    // driver sends 0xC0.
    if (built) message[1] = wire::USB_OUT_CONTROL_IN_FUNC;
  } else {
    built = wire::encodeControlOut(message, static_cast<uint8_t>(devNO), packet, {data, length});
  }
  const int result = built ? queueMessage(kSendLow, message.data(), message.size()) : kBusFailed;
  if (result != 0) printd("sendControlRequest tcp write bytes ret %d\n", result);
  return result;
}

int TcpBus::sendSetConfig(uint32_t devNO, uint8_t configuration) {
  std::vector<uint8_t> message;
  // The devNO check comes first, so the cast to one byte cannot turn a large number into another
  // device's.
  if (devNO >= kBusDeviceSlots || !wire::encodeSetConfig(message, static_cast<uint8_t>(devNO), configuration))
    return kBusFailed;
  return queueMessage(kSendLow, message.data(), message.size());
}

int TcpBus::sendSetInterface(uint32_t devNO, uint8_t interfaceNumber, uint8_t alternateSetting) {
  std::vector<uint8_t> message;
  if (devNO >= kBusDeviceSlots ||
      !wire::encodeSetInterface(message, static_cast<uint8_t>(devNO), interfaceNumber, alternateSetting)) {
    return kBusFailed;
  }
  return queueMessage(kSendLow, message.data(), message.size());
}

int TcpBus::sendBulkIn(uint32_t devNO, uint8_t endpointId, uint32_t length) {
  std::vector<uint8_t> message;
  int result = kBusFailed;
  if (devNO < kBusDeviceSlots && wire::encodeBulkIn(message, static_cast<uint8_t>(devNO), endpointId, length))
    result = queueMessage(kSendLow, message.data(), message.size());
  if (result != 0) printd("TcpBus::sendBulkIn: tcp write bytes ret %d\n", result);
  return result;
}

int TcpBus::sendBulkOut(uint32_t devNO, uint8_t endpointId, const uint8_t* data, uint32_t length) {
  std::vector<uint8_t> message;
  int result = kBusFailed;
  // Null data is accepted with length 0 only, which allows a zero-length packet.
  if (devNO < kBusDeviceSlots && (data != nullptr || length == 0) &&
      wire::encodeBulkOut(message, static_cast<uint8_t>(devNO), endpointId & 0x0F, {data, length})) {
    result = queueMessage(kSendLow, message.data(), message.size());
  }
  if (result != 0) printd("TcpBus::sendBulkOut: tcp write bytes ret %d\n", result);
  return result;
}

int TcpBus::sendInterruptIn(uint32_t devNO, uint8_t endpointId, uint32_t length) {
  printd("TcpBus::sendInterruptIn datalen:%d\n", static_cast<int>(length));
  std::vector<uint8_t> message;
  int result = kBusFailed;
  // Checked before the cast, which would otherwise turn 65537 into a request for 1 byte.
  if (devNO < kBusDeviceSlots && length <= UINT16_MAX &&
      wire::encodeInterruptIn(message, static_cast<uint8_t>(devNO), endpointId,
                              static_cast<uint16_t>(length))) {
    result = queueMessage(kSendHigh, message.data(), message.size());
  }
  if (result != 0) printd("TcpBus::sendInterruptIn: tcp write bytes ret %d\n", result);
  return result;
}

int TcpBus::sendInterruptOut(uint32_t devNO, uint8_t endpointId, const uint8_t* data, uint32_t length) {
  printd("TcpBus::sendInterruptOut epID:%02X datalen:%d\n", endpointId, static_cast<int>(length));
  std::vector<uint8_t> message;
  int result = kBusFailed;
  if (devNO < kBusDeviceSlots && (data != nullptr || length == 0) &&
      wire::encodeInterruptOut(message, static_cast<uint8_t>(devNO), endpointId, {data, length})) {
    result = queueMessage(kSendHigh, message.data(), message.size());
  }
  if (result != 0) printd("TcpBus::sendInterruptOut: tcp write bytes ret %d\n", result);
  return result;
}

// The message arrives ready-made, so nothing in it is checked here; the caller answers for its
// device number and size.
int TcpBus::sendIsocOut(const uint8_t* message, uint32_t size) {
  const int result = queueMessage(kSendHigh, message, size);
  if (result != 0) printd("TcpBus::sendIsocOut: tcp write bytes ret %d\n", result);
  return result;
}

// Queues the cancel and returns. The box may still answer the cancelled transfer, which
// deliverCompletion sorts out through its counters.
int TcpBus::sendCancelUrb(uint32_t devNO, uint8_t endpointId) {
  printd("sendCancelUrb epID=%02X\n", endpointId);
  std::vector<uint8_t> message;
  if (devNO >= kBusDeviceSlots || !wire::encodeCancelUrb(message, static_cast<uint8_t>(devNO), endpointId))
    return kBusFailed;
  return queueMessage(kSendLow, message.data(), message.size());
}

// After a port reset a USB device listens at address 0 again until its next SET_ADDRESS, so the
// device on that port gets address 0 here. The search ends at the first live device with the port;
// with none found nothing changes.
void TcpBus::resetAddressOfHubPort(int32_t hubPort) {
  // As the lookups do: one lock at a time, the bus held by a reference while its slots are searched.
  TcpBus* candidate = nullptr;
  for (;;) {
    IOLockLock(gBusListLock);
    TcpBus* bus = candidate == nullptr ? gBusList : candidate->next;
    while (bus != nullptr && bus->terminating != 0) bus = bus->next;
    if (bus != nullptr) bus->incRef("resetAddressOfHubPort", __LINE__);
    IOLockUnlock(gBusListLock);
    if (candidate != nullptr) candidate->decRef("resetAddressOfHubPort", __LINE__);
    if (bus == nullptr) return;
    bool found = false;
    IOLockLock(bus->devLock_);
    for (USBDevice* device : bus->devices_) {
      if (device == nullptr || device->terminating != 0 || device->hubPort != hubPort) continue;
      printd("    device address %d -> 0\n", device->usbAddress.load());
      device->usbAddress = 0;
      found = true;
      break;
    }
    IOLockUnlock(bus->devLock_);
    if (found) {
      bus->decRef("resetAddressOfHubPort", __LINE__);
      return;
    }
    candidate = bus;
  }
}
