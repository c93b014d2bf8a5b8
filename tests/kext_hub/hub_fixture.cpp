/*
 * Runs the virtual hub and the transfer processors between two recorders, so that a test sees both
 * what goes back to the host and what goes out to the box. Requests enter through thin wrappers
 * around gTransferProcessors, and their completions arrive in completions_ because gFinishTransfer
 * points at a recorder. Box bytes enter through feed, which appends to stream_ and lets the bus
 * pull them through its replaced reader, while the replaced writer fills sent_. SetUp creates the
 * locks before the bus, and TearDown stops the job thread first, then removes the bus, then frees
 * the locks.
 */
#include "tests/kext_hub/hub_fixture.h"

#include <cstring>

#include "kext/event_lists.h"
#include "kext/ip_table.h"
#include "kext/kext_globals.h"
#include "kext/schedule_walker.h"
#include "kext/transfer_processing.h"
#include "kext/virtual_hub_jobs.h"

namespace {

// The fixture that takes completions now, null between tests. A completion that arrives while it
// is null is dropped.
HubFixture* gRecording = nullptr;
// Held for the whole of a recording, so TearDown cannot clear gRecording while a completion is
// being stored. It is taken before recordLock_, and that order must stay.
std::mutex gRecordingLock;

// Low byte first: 0x1234 becomes 34 12.
void putLe16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void putLe32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A 4-byte length, then the characters without their terminator: "SN42" becomes 04 00 00 00 53 4E
// 34 32.
void putText(std::vector<uint8_t>& out, const char* text) {
  const auto n = static_cast<uint32_t>(std::strlen(text));
  putLe32(out, n);
  out.insert(out.end(), text, text + n);
}

}  // namespace

// The recorders reach the fixture through statics: the extension calls plain functions.
struct HubRecorders {
  // Null data is recorded as an empty vector beside the reported length, so a completion can have
  // a length and no bytes.
  static void finish(uint32_t address, uint32_t endpointId, const void* data, uint32_t length, int32_t status,
                     int interruptFlag) {
    std::lock_guard global(gRecordingLock);
    if (gRecording == nullptr) return;
    RecordedCompletion c{address, endpointId, {}, length, status, interruptFlag};
    if (data != nullptr) {
      const auto* bytes = static_cast<const uint8_t*>(data);
      // The copy is bounded by kQtdMaxBytes, while the length field keeps the full value reported.
      c.data.assign(bytes, bytes + std::min(length, kQtdMaxBytes));
    }
    std::lock_guard lock(gRecording->recordLock_);
    gRecording->completions_.push_back(std::move(c));
  }
  // The bytes are copied because the caller's buffer is not kept. The queue is stored with them so
  // that a test can check which way a message went.
  static int write(void* context, TcpBus::SendQueue queue, const uint8_t* bytes, size_t n) {
    auto* self = static_cast<HubFixture*>(context);
    std::lock_guard lock(self->recordLock_);
    self->sent_.push_back({queue, std::vector<uint8_t>(bytes, bytes + n)});
    return 0;
  }
  static bool read(void* context, uint8_t* to, size_t n) {
    auto* self = static_cast<HubFixture*>(context);
    // All or nothing: a read longer than what is left consumes no bytes and fails. The subtraction
    // cannot wrap because streamAt_ stays at or below the stream's size.
    if (n > self->stream_.size() - self->streamAt_) return false;
    if (n > 0) std::memcpy(to, self->stream_.data() + self->streamAt_, n);
    self->streamAt_ += n;
    return true;
  }
};

void HubFixture::SetUp() {
  RegisterFixture::SetUp();
  // These three locks belong to the fixture. TearDown frees them after freeAll and sets the
  // pointers back to null.
  gBusListLock = IOLockAlloc();
  gAllSystemIpTableLock = IOLockAlloc();
  gHostnameLock = IOLockAlloc();
  ASSERT_TRUE(initAll());
  // The box is in this host's subnet: no monitor thread.
  gAllSystemIpTable[0] = {0x0100007F, 0x000000FF};
  TcpBus::allowNewBuses();
  {
    std::lock_guard global(gRecordingLock);
    gRecording = this;
  }
  // A driver-wide pointer, so TearDown has to put finishTransfer back or later tests would still
  // reach this recorder.
  gFinishTransfer = HubRecorders::finish;
  const uint8_t id[kBusIdSize] = {0, 0x11, 0x22, 0x33, 0x44, 0x55};
  // The same loopback address as the table entry above, which is what puts the box in the host's
  // subnet.
  bus_ = TcpBus::newBus(0x0100007F, 0x254E, "box", id, 0, 0);
  ASSERT_NE(bus_, nullptr);
  // Writer and reader get this fixture as their context, so the bus must be deleted before the
  // fixture goes.
  bus_->setWriter(HubRecorders::write, this);
  bus_->setReader(HubRecorders::read, this);
}

void HubFixture::TearDown() {
  // First, so that no job runs while the bus and the locks are taken apart.
  stopVirtualHubJobThread();
  // The devices leave the hub with the bus (their disconnects are recorded, then dropped).
  if (bus_ != nullptr) TcpBus::deleteBus(bus_);
  bus_ = nullptr;
  TcpBus::shutdown();
  // The ports a test showed devices on by hand.
  for (int port = 1; port <= static_cast<int>(kVirtualHubPorts); ++port) DisconnectDeviceOnVirtualHub(port);
  {
    // The bus is gone by now, and its last completions have been recorded. From here on the
    // recorder returns before it touches the fixture.
    std::lock_guard global(gRecordingLock);
    gRecording = nullptr;
  }
  gFinishTransfer = finishTransfer;
  freeAll();
  gAllSystemIpTable[0] = {0, 0};
  IOLockFree(gHostnameLock);
  gHostnameLock = nullptr;
  IOLockFree(gAllSystemIpTableLock);
  gAllSystemIpTableLock = nullptr;
  IOLockFree(gBusListLock);
  gBusListLock = nullptr;
  RegisterFixture::TearDown();
}

// The result tells whether the transfer was taken, not how it ended: a request the hub stalls
// returns 0 and carries the stall in its completion's status. Empty data is passed as null with
// the length unchanged, which is how an IN request asks for 64 bytes without supplying any.
int HubFixture::control(uint32_t address, std::array<uint8_t, 8> setup, uint32_t length,
                        const std::vector<uint8_t>& data) {
  IOLockLock(gAsyncListLock);
  const int result =
      gTransferProcessors.control(address, setup.data(), data.empty() ? nullptr : data.data(), length);
  IOLockUnlock(gAsyncListLock);
  return result;
}

int HubFixture::bulkInterrupt(uint32_t address, uint32_t endpointId, uint32_t length,
                              const std::vector<uint8_t>& data, int interruptFlag) {
  IOLockLock(gAsyncListLock);
  const int result = gTransferProcessors.bulkInterrupt(
      address, endpointId, data.empty() ? nullptr : data.data(), length, interruptFlag);
  IOLockUnlock(gAsyncListLock);
  return result;
}

// Packs the packets back to back, a 4-byte length before the bytes of each. Packets of 3 and 0
// bytes give 03 00 00 00, the 3 bytes, then 00 00 00 00: 11 bytes in all, with a packet count of
// 2.
int HubFixture::isoc(uint32_t address, uint32_t endpointId,
                     const std::vector<std::vector<uint8_t>>& packets) {
  std::vector<uint8_t> bytes;
  for (const auto& packet : packets) {
    putLe32(bytes, static_cast<uint32_t>(packet.size()));
    bytes.insert(bytes.end(), packet.begin(), packet.end());
  }
  IOLockLock(gAsyncListLock);
  const int result =
      gTransferProcessors.isoc(address, endpointId, bytes.data(), static_cast<uint32_t>(bytes.size()),
                               static_cast<uint32_t>(packets.size()));
  IOLockUnlock(gAsyncListLock);
  return result;
}

int HubFixture::cancel(uint32_t address, uint32_t endpointId) {
  IOLockLock(gAsyncListLock);
  const int result = gTransferProcessors.cancel(address, endpointId);
  IOLockUnlock(gAsyncListLock);
  return result;
}

// The hub answers at address 0 until it has its own, so this works once per test and has to come
// before addDevice.
void HubFixture::addressHub() {
  ASSERT_EQ(control(0, {0x00, 0x05, kHubAddress, 0, 0, 0, 0, 0}, 0), 0);
  ASSERT_EQ(virtualHubAddr, kHubAddress);
  clearRecords();
}

// Needs addressHub first: without it the SET_ADDRESS sent to address 0 would reach the hub instead
// of the new device. The checks are EXPECTs because ASSERTs cannot be used in a function that
// returns a value.
int HubFixture::addDevice(const DeviceSpec& spec, uint32_t address) {
  std::vector<uint8_t> config = {
      0x09, 0x02, 0x00, 0x00, 0x01, 0x01, 0x00,
      0x80, 0x32, 0x09, 0x04, 0x00, 0x00, static_cast<uint8_t>(spec.endpoints.size()),
      0xFF, 0x00, 0x00, 0x00};
  for (const auto& endpoint : spec.endpoints) {
    const std::vector<uint8_t> descriptor = {0x07, 0x05, endpoint.address, endpoint.type, 0x00, 0x02, 0x01};
    config.insert(config.end(), descriptor.begin(), descriptor.end());
    if (spec.superSpeedCompanions) config.insert(config.end(), {0x06, 0x30, 0x00, 0x00, 0x00, 0x00});
  }
  // The total length is known only now. One endpoint gives 9 + 9 + 7 = 25, stored as 19 00; with
  // its companion it is 31, stored as 1F 00.
  config[2] = static_cast<uint8_t>(config.size());
  config[3] = static_cast<uint8_t>(config.size() >> 8);
  std::vector<uint8_t> record = {2, spec.devNO, 0};
  const std::vector<uint8_t> descriptor = {0x12,
                                           0x01,
                                           static_cast<uint8_t>(spec.bcdUSB),
                                           static_cast<uint8_t>(spec.bcdUSB >> 8),
                                           0x00,
                                           0x00,
                                           0x00,
                                           0x40,
                                           static_cast<uint8_t>(spec.vendor),
                                           static_cast<uint8_t>(spec.vendor >> 8),
                                           static_cast<uint8_t>(spec.product),
                                           static_cast<uint8_t>(spec.product >> 8),
                                           0x00,
                                           0x01,
                                           1,
                                           2,
                                           3,
                                           1};
  record.insert(record.end(), descriptor.begin(), descriptor.end());
  putLe16(record, static_cast<uint16_t>(config.size()));
  record.insert(record.end(), config.begin(), config.end());
  putLe32(record, 0);  // no owner
  putText(record, spec.manufacturer);
  putText(record, spec.product_);
  putText(record, spec.serial);
  // Shown as a device master's own device: no wait for another device at address 0.
  record.push_back(22);
  record.push_back(spec.devNO);
  record.insert(record.end(), 16, 0);
  EXPECT_TRUE(feed(record));
  USBDevice* device = bus_->getAndIncRefUsbDeviceByNo(spec.devNO);
  EXPECT_NE(device, nullptr);
  if (device == nullptr) return -1;
  const int port = device->hubPort;
  // The lookup took a reference, which is given back once the port has been read. The device is
  // not touched after this.
  device->decRef("test", __LINE__);
  EXPECT_EQ(control(0, {0x00, 0x05, static_cast<uint8_t>(address), 0, 0, 0, 0, 0}, 0), 0);
  EXPECT_EQ(usbAddressOf(spec.devNO), static_cast<int32_t>(address));
  clearRecords();
  return port;
}

// The loop takes the op byte, and the handler pulls the rest of the message through the reader.
// After a failure the unread bytes stay in stream_, and a later call goes on from there.
bool HubFixture::feed(const std::vector<uint8_t>& bytes) {
  stream_.insert(stream_.end(), bytes.begin(), bytes.end());
  while (streamAt_ < stream_.size()) {
    const uint8_t op = stream_[streamAt_++];
    if (!bus_->handleServerOp(op)) return false;
  }
  return true;
}

// Device 4 with status -1 starts with 84, the funcEP byte, then FF FF. The length word is the
// caller's and is not taken from the data, so the two may differ.
std::vector<uint8_t> HubFixture::completionBytes(uint8_t devNO, uint8_t funcEP, int16_t status,
                                                 uint32_t lengthWord, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(0x80 | devNO), funcEP};
  putLe16(bytes, static_cast<uint16_t>(status));
  putLe32(bytes, lengthWord);
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bytes;
}

// A copy, so the test can look at it while the job thread goes on recording.
std::vector<RecordedCompletion> HubFixture::completions() {
  std::lock_guard lock(recordLock_);
  return completions_;
}

std::vector<SentMessage> HubFixture::sent() {
  std::lock_guard lock(recordLock_);
  return sent_;
}

void HubFixture::clearRecords() {
  std::lock_guard lock(recordLock_);
  completions_.clear();
  sent_.clear();
}

// -2 means the bus has no such device, which keeps it apart from 0, the address of a device that
// waits for SET_ADDRESS.
int32_t HubFixture::usbAddressOf(uint8_t devNO) {
  USBDevice* device = bus_->getAndIncRefUsbDeviceByNo(devNO);
  if (device == nullptr) return -2;
  const int32_t address = device->usbAddress;
  device->decRef("test", __LINE__);
  return address;
}

int32_t HubFixture::pendingEp0Of(uint8_t devNO) {
  USBDevice* device = bus_->getAndIncRefUsbDeviceByNo(devNO);
  if (device == nullptr) return -2;
  const int32_t pending = device->pendingEp0;
  device->decRef("test", __LINE__);
  return pending;
}
