// The transfer processors and the dispatch path: what is answered locally, what goes to the box in
// which message and queue, and what the box's completions become.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "kext/schedule_walker.h"
#include "kext/transfer_processing.h"
#include "kext/virtual_hub_jobs.h"
#include "tests/kext_hub/hub_fixture.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using SetupPacket = std::array<uint8_t, 8>;

// Device numbers name a device to the box, addresses name it to the host. They differ for every
// device here, so a processor that passes on the wrong one fails the comparison.
constexpr uint8_t kDisk = 2;
constexpr uint8_t kKeyboard = 3;
constexpr uint8_t kSpeaker = 4;
constexpr uint32_t kDiskAddress = 5;
constexpr uint32_t kKeyboardAddress = 6;
constexpr uint32_t kSpeakerAddress = 7;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The stream's 32-bit fields are little-endian: 0x10000 becomes 00 00 01 00.
Bytes le32(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 24)};
}

// Consecutive bytes from the seed, wrapping after 255. Packets with different seeds differ from
// their first byte on, so swapped or repeated packets are noticed.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i);
  return out;
}

// Shows three devices on the hub and gives each its address, so a test can call the processors
// directly, without a schedule in guest memory. The requests and the box's bytes go in through the
// base fixture's helpers; what comes out is read from `sent()` and `completions()`.
class TransferProcessing : public HubFixture {
 protected:
  void SetUp() override {
    HubFixture::SetUp();
    if (HasFatalFailure()) return;
    addressHub();
    // Each endpoint is its address, with bit 7 for IN, and its transfer type: 1 isochronous, 2
    // bulk, 3 interrupt. The disk and the keyboard have the same endpoint addresses and differ
    // only in the type, which decides the message and the queue.
    addDevice({.devNO = kDisk, .endpoints = {{0x81, 2}, {0x02, 2}}}, kDiskAddress);
    addDevice({.devNO = kKeyboard, .endpoints = {{0x81, 3}, {0x02, 3}}}, kKeyboardAddress);
    addDevice({.devNO = kSpeaker, .endpoints = {{0x01, 1}}}, kSpeakerAddress);
  }
  // Waits in real time for something the job thread does by itself. Delays that run on the test's
  // clock need `advanceUntil` instead, which moves that clock. False means the 60 seconds ran out.
  static bool eventually(const std::function<bool()>& condition) {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // Direction 1 is IN and 0 is OUT. The lookup takes a reference on the device, so the mark is
  // copied out before that reference is given back.
  bool halted(uint8_t devNO, int direction, int endpoint) {
    USBDevice* device = bus_->getAndIncRefUsbDeviceByNo(devNO);
    const bool mark = device->halted[direction][endpoint];
    device->decRef("test", __LINE__);
    return mark;
  }
};

TEST_F(TransferProcessing, DescriptorsStringsAndTheAddressAreAnsweredWithoutTheBox) {
  // A setup packet is request type, request, then value, index and length as little-endian 16-bit
  // fields. 80 06 03 03 09 04 FF 00 thus asks for string 3 in language 0x0409, up to 255 bytes.
  // The data expected is the shorter of the descriptor and the length asked for: 18 bytes for 64,
  // but 8 for 8.
  const struct {
    const char* name;
    SetupPacket setup;
    uint32_t length;
    Bytes data;
  } cases[] = {
      {"device descriptor for 64 bytes",
       {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x40, 0x00},
       64,
       {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 1, 2, 3, 1}},
      {"device descriptor, first 8 bytes",
       {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x08, 0x00},
       8,
       {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40}},
      {"manufacturer",
       {0x80, 0x06, 0x01, 0x03, 0x09, 0x04, 0xFF, 0x00},
       255,
       {0x0C, 0x03, 'M', 0, 'a', 0, 'k', 0, 'e', 0, 'r', 0}},
      {"product, its length only", {0x80, 0x06, 0x02, 0x03, 0x09, 0x04, 0x02, 0x00}, 2, {0x0C, 0x03}},
      {"serial",
       {0x80, 0x06, 0x03, 0x03, 0x09, 0x04, 0xFF, 0x00},
       255,
       {0x0A, 0x03, 'S', 0, 'N', 0, '4', 0, '2', 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearRecords();
    ASSERT_EQ(control(kDiskAddress, c.setup, c.length), 0);
    const auto done = completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].address, kDiskAddress);
    // Endpoint 0 with the IN bit: the data stage is completed, with the answer's bytes.
    EXPECT_EQ(done[0].endpointId, 0x80u);
    EXPECT_EQ(done[0].data, c.data);
    EXPECT_EQ(done[0].status, 0);
    EXPECT_TRUE(sent().empty());
    // The pending count covers requests the box still has to answer. A local answer must leave it
    // alone, or the next answer from the box would be taken for an older one and skipped.
    EXPECT_EQ(pendingEp0Of(kDisk), 0);
  }
}

TEST_F(TransferProcessing, SetAddressMovesTheDeviceWaitingAtZero) {
  // The new address is the low byte of the value field, 0x21. The completion still has to carry
  // the old address, because the queue head the host is waiting on was built with it.
  ASSERT_EQ(control(kDiskAddress, {0x00, 0x05, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00}, 0), 0);
  EXPECT_EQ(usbAddressOf(kDisk), 0x21);
  const auto done = completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].address, kDiskAddress);  // the transfer's own address
  EXPECT_EQ(done[0].length, 0u);
  EXPECT_TRUE(sent().empty());
  // No device at the old address any more.
  EXPECT_EQ(control(kDiskAddress, {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00}, 18), -1);
}

TEST_F(TransferProcessing, OtherControlRequestsGoToTheBoxInTheirOwnMessages) {
  // Each message starts with 0x80 and the device number, then a byte for the kind. Kind 0x40
  // carries the whole setup packet and the length again, and 0x50 adds the OUT data after those.
  // Kind 0x30 has only the configuration value, and 0x60 the interface followed by its setting:
  // index 1 with value 2 becomes 01 02.
  const struct {
    const char* name;
    SetupPacket setup;
    uint32_t length;
    Bytes data;
    Bytes message;
  } cases[] = {
      {"string in another language",
       {0x80, 0x06, 0x03, 0x03, 0x07, 0x04, 0xFF, 0x00},
       255,
       {},
       {0x82, 0x40, 0x80, 0x06, 0x03, 0x03, 0x07, 0x04, 0xFF, 0x00, 0xFF, 0x00}},
      {"string the device record does not name",
       {0x80, 0x06, 0x04, 0x03, 0x09, 0x04, 0xFF, 0x00},
       255,
       {},
       {0x82, 0x40, 0x80, 0x06, 0x04, 0x03, 0x09, 0x04, 0xFF, 0x00, 0xFF, 0x00}},
      {"configuration of an unfiltered device",
       {0x80, 0x06, 0x00, 0x02, 0x00, 0x00, 0x09, 0x00},
       9,
       {},
       {0x82, 0x40, 0x80, 0x06, 0x00, 0x02, 0x00, 0x00, 0x09, 0x00, 0x09, 0x00}},
      {"set configuration",
       {0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00},
       0,
       {},
       {0x82, 0x30, 0x01, 0x00}},
      {"set interface", {0x01, 0x0B, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00}, 0, {}, {0x82, 0x60, 0x01, 0x02}},
      {"class request with OUT data",
       {0x21, 0x09, 0x00, 0x02, 0x00, 0x00, 0x03, 0x00},
       3,
       {0xA1, 0xB2, 0xC3},
       {0x82, 0x50, 0x21, 0x09, 0x00, 0x02, 0x00, 0x00, 0x03, 0x00, 0x03, 0x00, 0xA1, 0xB2, 0xC3}},
  };
  // No answers are fed in this test, so the requests stay pending and the count grows by one per
  // case.
  int32_t pending = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearRecords();
    ASSERT_EQ(control(kDiskAddress, c.setup, c.length, c.data), 0);
    EXPECT_TRUE(completions().empty());
    const auto messages = sent();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].queue, TcpBus::kSendLow);
    EXPECT_EQ(messages[0].bytes, c.message);
    EXPECT_EQ(pendingEp0Of(kDisk), ++pending);
  }
}

TEST_F(TransferProcessing, AnEighthDeviceFindsNoPortAndDoesNotWaitAtAddressZero) {
  // Three shown in SetUp; four more fill the hub.
  for (uint8_t devNO = 20; devNO < 24; ++devNO) {
    // Ports are given out in order: devices 1 to 3 of SetUp have ports 1 to 3, so number 20 gets
    // port 4 and number 23 gets port 7.
    EXPECT_EQ(addDevice({.devNO = devNO, .endpoints = {{0x81, 2}}}, devNO), devNO - 16);
  }
  // Device 30 arrives as plain stream bytes, with no addressing step after it. The feed must still
  // succeed: a full hub is no reason to end the connection.
  ASSERT_TRUE(feed(concat({{2, 30, 0},
                           Bytes(18, 0),
                           {0x00, 0x00},  // no configuration
                           le32(0),
                           le32(0),
                           le32(0),
                           le32(0),
                           {22, 30},
                           Bytes(16, 0)})));
  USBDevice* eighth = bus_->getAndIncRefUsbDeviceByNo(30);
  ASSERT_NE(eighth, nullptr);
  // Both stay at -1. An address of 0 would let this device, which has no port, answer the
  // enumeration meant for another one.
  EXPECT_EQ(eighth->hubPort.load(), -1);
  EXPECT_EQ(eighth->usbAddress.load(), -1);
  eighth->decRef("test", __LINE__);
  // The device is on the bus but not counted as reported, so the count stays at the hub's seven
  // ports.
  EXPECT_EQ(totalReportedDevice.load(), 7u);
}

TEST_F(TransferProcessing, AFilteredConfigurationIsAnsweredFromItsFilteredCopy) {
  // A USB 3.1 device whose two bulk endpoints each have a SuperSpeed companion descriptor, type
  // 0x30, which has no place in a USB 2.0 configuration.
  addDevice({.devNO = 9, .bcdUSB = 0x0310, .endpoints = {{0x81, 2}, {0x02, 2}}, .superSpeedCompanions = true},
            9);
  ASSERT_EQ(control(9, {0x80, 0x06, 0x00, 0x02, 0x00, 0x00, 0xFF, 0x00}, 255), 0);
  const auto done = completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(sent().empty());
  const Bytes& config = done[0].data;
  ASSERT_EQ(config.size(), 32u);  // 9 + 9 + 2 x 7: the companions gone
  // The total length in bytes 2 and 3 must shrink with the descriptors, since a host reads as many
  // bytes as it says.
  EXPECT_EQ(config[2] | config[3] << 8, 32);
  // Steps from descriptor to descriptor by the length in each one's first byte; the type is in the
  // second.
  for (size_t at = 0; at < config.size(); at += config[at]) EXPECT_NE(config[at + 1], 0x30);
  clearRecords();
  ASSERT_EQ(control(9, {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00}, 18), 0);
  // Byte 3 is the high byte of the little-endian USB version, so 0x0310 has become 0x02xx.
  EXPECT_EQ(completions().at(0).data[3], 0x02);  // shown as USB 2.0
}

TEST_F(TransferProcessing, ClearHaltCancelsOrResetsThePipeInTheJobThread) {
  ASSERT_TRUE(startVirtualHubJobThread(nullptr));
  // Not halted: a cancel for the endpoint, then the request completes here after 50 ms.
  ASSERT_EQ(control(kDiskAddress, {0x02, 0x01, 0x00, 0x00, 0x81, 0x00, 0x00, 0x00}, 0), 0);
  // The message comes from the job thread, so it is waited for in real time. The completion after
  // it is due on the test's clock and cannot come before that is advanced.
  ASSERT_TRUE(eventually([&] { return sent().size() == 1; }));
  EXPECT_EQ(sent()[0].bytes, (Bytes{0x82, 0xC1}));
  EXPECT_EQ(sent()[0].queue, TcpBus::kSendLow);
  EXPECT_TRUE(completions().empty());
  ASSERT_TRUE(advanceUntil([&] { return completions().size() == 1; }, 10ms));
  EXPECT_EQ(completions()[0].address, kDiskAddress);
  EXPECT_EQ(completions()[0].endpointId, 0u);
  EXPECT_EQ(completions()[0].status, 0);
  clearRecords();
  // A stall from the box marks the endpoint; the next clear-halt resets the pipe at the box, whose
  // answer completes the request.
  ASSERT_TRUE(feed(completionBytes(kDisk, 0x91, kServerStallStatus, 0)));
  EXPECT_EQ(completions().at(0).status, kServerStallStatus);
  // The stall does two things: it is written back to the host and it is remembered for this
  // direction and endpoint. The mark alone decides which way the next clear-halt goes.
  EXPECT_TRUE(halted(kDisk, 1, 1));
  clearRecords();
  ASSERT_EQ(control(kDiskAddress, {0x02, 0x01, 0x00, 0x00, 0x81, 0x00, 0x00, 0x00}, 0), 0);
  ASSERT_TRUE(eventually([&] { return sent().size() == 1; }));
  EXPECT_EQ(sent()[0].bytes, (Bytes{0x82, 0x70, 0x81}));
  EXPECT_EQ(sent()[0].queue, TcpBus::kSendDirect);
  // The mark is gone once the reset is sent, before the box answers, so a further clear-halt would
  // take the cancel path again.
  EXPECT_FALSE(halted(kDisk, 1, 1));
  // Waited for and not checked at once, as the job thread raises the count in its own time. Unlike
  // the cancel path, this one leaves the request open until the box answers.
  ASSERT_TRUE(eventually([&] { return pendingEp0Of(kDisk) == 1; }));
  EXPECT_TRUE(completions().empty());
  // Kind 0x20 answers on endpoint 0 in the OUT direction. It settles the count and completes the
  // clear-halt, which has no data.
  ASSERT_TRUE(feed(completionBytes(kDisk, 0x20, 0, 0)));
  ASSERT_EQ(completions().size(), 1u);
  EXPECT_EQ(completions()[0].address, kDiskAddress);
  EXPECT_EQ(completions()[0].endpointId, 0u);
  EXPECT_EQ(pendingEp0Of(kDisk), 0);
}

TEST_F(TransferProcessing, BulkAndInterruptTransfersGoInTheirMessagesAndQueues) {
  // A transfer counts as interrupt when the caller's flag or the endpoint's own type says so; the
  // keyboard case without the flag covers the second. Bulk messages have a 32-bit length and go in
  // the low queue, interrupt messages a 16-bit one in the high queue. A length of 0x10000
  // therefore fits a bulk message, but would be cut to 0 in an interrupt message and is refused.
  const struct {
    const char* name;
    uint32_t address;
    uint32_t endpointId;
    uint32_t length;
    Bytes data;
    int interruptFlag;
    int result;
    Bytes message;
    TcpBus::SendQueue queue;
  } cases[] = {
      {"bulk IN",
       kDiskAddress,
       0x81,
       0x10000,
       {},
       0,
       0,
       {0x82, 0x91, 0x00, 0x00, 0x01, 0x00},
       TcpBus::kSendLow},
      {"bulk OUT",
       kDiskAddress,
       0x02,
       3,
       {1, 2, 3},
       0,
       0,
       {0x82, 0x22, 0x03, 0, 0, 0, 1, 2, 3},
       TcpBus::kSendLow},
      {"interrupt IN", kKeyboardAddress, 0x81, 8, {}, 1, 0, {0x83, 0xB1, 0x08, 0x00}, TcpBus::kSendHigh},
      {"interrupt IN by its endpoint's type",
       kKeyboardAddress,
       0x81,
       8,
       {},
       0,
       0,
       {0x83, 0xB1, 0x08, 0x00},
       TcpBus::kSendHigh},
      {"interrupt OUT",
       kKeyboardAddress,
       0x02,
       2,
       {7, 9},
       1,
       0,
       {0x83, 0x32, 0x02, 0x00, 7, 9},
       TcpBus::kSendHigh},
      {"interrupt IN beyond a 16-bit length",
       kKeyboardAddress,
       0x81,
       0x10000,
       {},
       1,
       -1,
       {},
       TcpBus::kSendHigh},
      {"no device at the address", 44, 0x81, 8, {}, 0, -1, {}, TcpBus::kSendLow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearRecords();
    EXPECT_EQ(bulkInterrupt(c.address, c.endpointId, c.length, c.data, c.interruptFlag), c.result);
    const auto messages = sent();
    // An empty expected message means the call fails and nothing may reach the box.
    if (c.message.empty()) {
      EXPECT_TRUE(messages.empty());
      continue;
    }
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].bytes, c.message);
    EXPECT_EQ(messages[0].queue, c.queue);
  }
  EXPECT_TRUE(completions().empty());
  // These transfers wait for the box, so no local completion may be queued for them. The list can
  // be read without its lock because this test does not start the job thread.
  for (VirtualHubJob* job = job_queue_head; job != nullptr; job = job->next)
    EXPECT_NE(job->type, kJobBulkCompletion);
}

TEST_F(TransferProcessing, CancelGoesToTheBox) {
  EXPECT_EQ(cancel(kDiskAddress, 0x81), 0);
  ASSERT_EQ(sent().size(), 1u);
  // 0xC1 is a cancel for endpoint 1. It goes in the same low queue as the bulk requests, so it
  // cannot overtake the one it cancels.
  EXPECT_EQ(sent()[0].bytes, (Bytes{0x82, 0xC1}));
  EXPECT_EQ(sent()[0].queue, TcpBus::kSendLow);
  // Without a device at the address the cancel returns 255, where the other processors return -1.
  EXPECT_EQ(cancel(44, 0x81), 255);
}

// The body of a batch: per packet its u32 length and bytes.
Bytes body(const std::vector<Bytes>& packets) {
  Bytes out;
  for (const Bytes& packet : packets) out = concat({out, le32(static_cast<uint32_t>(packet.size())), packet});
  return out;
}

// Builds the expected batch: two bytes for device and endpoint, then the body's size, the number
// of packets and the first packet's size, 14 bytes in all, then the body. Eight packets of 192
// bytes make a body of 8 x 196 = 1568. The list must not be empty, as the first packet's size is
// read from it.
Bytes isocMessage(uint8_t devNO, uint8_t endpoint, const std::vector<Bytes>& packets) {
  const Bytes b = body(packets);
  return concat({{static_cast<uint8_t>(0x80 | devNO), static_cast<uint8_t>(0x50 | endpoint)},
                 le32(static_cast<uint32_t>(b.size())),
                 le32(static_cast<uint32_t>(packets.size())),
                 le32(static_cast<uint32_t>(packets[0].size())),
                 b});
}

TEST_F(TransferProcessing, IsochronousOutPacketsGoInBatchesOfAtLeastEight) {
  // Single packets: the first fills the header, the eighth sends one message of eight.
  std::vector<Bytes> frames;
  // Each call brings one packet. Nothing may go out before the eighth, and then all eight leave in
  // one message in the order they came.
  for (int i = 0; i < 8; ++i) {
    frames.push_back(pattern(192, static_cast<uint8_t>(i)));
    ASSERT_EQ(isoc(kSpeakerAddress, 0x01, {frames.back()}), 0);
    if (i < 7) {
      EXPECT_TRUE(sent().empty());
    }
  }
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].queue, TcpBus::kSendHigh);
  EXPECT_EQ(sent()[0].bytes, isocMessage(kSpeaker, 1, frames));
  EXPECT_EQ(sent()[0].bytes.size(), 14u + 8 * 196);
  clearRecords();
  // Eight packets a call: the first sends nothing, the second one message of sixteen.
  std::vector<Bytes> first;
  std::vector<Bytes> second;
  for (int i = 0; i < 8; ++i) first.push_back(pattern(1024, static_cast<uint8_t>(i)));
  for (int i = 0; i < 8; ++i) second.push_back(pattern(1024, static_cast<uint8_t>(0x80 + i)));
  // Eight packets are already enough for a message, yet this call sends nothing: a call that
  // starts a batch only fills it, and the count is looked at when a later call adds to it.
  ASSERT_EQ(isoc(kSpeakerAddress, 0x01, first), 0);
  EXPECT_TRUE(sent().empty());
  ASSERT_EQ(isoc(kSpeakerAddress, 0x01, second), 0);
  ASSERT_EQ(sent().size(), 1u);
  std::vector<Bytes> all = first;
  all.insert(all.end(), second.begin(), second.end());
  EXPECT_EQ(sent()[0].bytes, isocMessage(kSpeaker, 1, all));
  // Sixteen packets of 1024 bytes with their lengths are 16 x 1028 = 16448. The limit is
  // inclusive, so this batch must not be split.
  EXPECT_EQ(sent()[0].bytes.size(), 14u + 16448);  // exactly a full batch
}

TEST_F(TransferProcessing, AnIsochronousBatchGoesOutBeforePacketsThatWouldOverrunIt) {
  std::vector<Bytes> first;
  std::vector<Bytes> second;
  for (int i = 0; i < 8; ++i) first.push_back(pattern(1500, static_cast<uint8_t>(i)));
  for (int i = 0; i < 8; ++i) second.push_back(pattern(1400, static_cast<uint8_t>(0x40 + i)));
  // This batch takes 8 x 1504 = 12032 bytes and the next call needs 8 x 1404 = 11232. Together
  // they are 23264, over the 16448 a batch holds.
  ASSERT_EQ(isoc(kSpeakerAddress, 0x01, first), 0);
  EXPECT_TRUE(sent().empty());
  ASSERT_EQ(isoc(kSpeakerAddress, 0x01, second), 0);
  ASSERT_EQ(sent().size(), 1u);
  // Only the first call's packets leave. The second call's packets are kept whole for the next
  // batch and none of them is mixed in here.
  EXPECT_EQ(sent()[0].bytes, isocMessage(kSpeaker, 1, first));
  clearRecords();
  // The second call's packets now start the next batch.
  const std::vector<Bytes> third = {pattern(100, 1)};
  // The ninth packet is added to the eight already waiting, so the count has reached eight and all
  // nine go out, the new one last.
  ASSERT_EQ(isoc(kSpeakerAddress, 0x01, third), 0);
  ASSERT_EQ(sent().size(), 1u);
  std::vector<Bytes> rest = second;
  rest.push_back(third[0]);
  EXPECT_EQ(sent()[0].bytes, isocMessage(kSpeaker, 1, rest));
}

TEST_F(TransferProcessing, AStreamsLastPacketsGoOutWhenItsInterfaceChanges) {
  // Three packets wait for five more; the host ends the stream by selecting the zero-bandwidth setting.
  std::vector<Bytes> tail;
  for (int i = 0; i < 3; ++i) {
    tail.push_back(pattern(192, static_cast<uint8_t>(i)));
    ASSERT_EQ(isoc(kSpeakerAddress, 0x01, {tail.back()}), 0);
  }
  EXPECT_TRUE(sent().empty());
  // SET_INTERFACE for interface 1 with setting 0.
  ASSERT_EQ(control(kSpeakerAddress, {0x01, 0x0B, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, 0), 0);
  const auto messages = sent();
  // The order matters: the packets belong to the setting that is being left, so they must be
  // queued before the message that changes it.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].queue, TcpBus::kSendHigh);
  EXPECT_EQ(messages[0].bytes, isocMessage(kSpeaker, 1, tail));
  EXPECT_EQ(messages[1].bytes, Bytes({static_cast<uint8_t>(0x80 | kSpeaker), 0x60, 0x01, 0x00}));
  // Nothing is left over for the next stream.
  clearRecords();
  ASSERT_EQ(control(kSpeakerAddress, {0x01, 0x0B, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00}, 0), 0);
  // Just the message for the new setting. A second one here would mean that the tail had been kept
  // and sent again.
  ASSERT_EQ(sent().size(), 1u);
}

TEST_F(TransferProcessing, IsochronousCallsThatCannotBeCarriedSendNothing) {
  // The call reports success although nothing is sent, unlike the failures below.
  EXPECT_EQ(isoc(kSpeakerAddress, 0x81, {pattern(10, 0)}), 0);  // IN is not carried
  EXPECT_EQ(isoc(44, 0x01, {pattern(10, 0)}), -1);              // no device
  // Packets whose lengths run past the bytes given.
  Bytes bad = concat({le32(100), pattern(50, 0)});
  // The processor is called directly, since the fixture's helper builds well-formed packets. The
  // lock has to be held around the call. The first call announces 100 bytes with 50 following; the
  // second gives 3 bytes, too few even for a packet's length field.
  IOLockLock(gAsyncListLock);
  EXPECT_EQ(gTransferProcessors.isoc(kSpeakerAddress, 0x01, bad.data(), static_cast<uint32_t>(bad.size()), 1),
            -1);
  EXPECT_EQ(gTransferProcessors.isoc(kSpeakerAddress, 0x01, bad.data(), 3, 1), -1);
  IOLockUnlock(gAsyncListLock);
  // More than a batch holds in one call.
  std::vector<Bytes> huge(8, pattern(2100, 0));
  // 8 x 2104 = 16832 bytes exceed 16448 even in an empty batch, so sending the waiting packets
  // first would not help and the call is refused.
  EXPECT_EQ(isoc(kSpeakerAddress, 0x01, huge), -1);
  EXPECT_TRUE(sent().empty());
}

TEST_F(TransferProcessing, TheSm768AndDisplayLinkBulkOutIsCompletedHere) {
  // These bulk OUT transfers are sent to the box and also completed here, without waiting for its
  // answer. That is done by a queued job and not within the call.
  addDevice(
      {.devNO = 10, .vendor = 0x090C, .product = 0x0768, .endpoints = {{0x81, 2}, {0x02, 2}, {0x03, 2}}}, 10);
  addDevice({.devNO = 11, .vendor = 0x17E9, .product = 0x4301, .endpoints = {{0x01, 2}, {0x02, 2}}}, 11);
  ASSERT_EQ(bulkInterrupt(10, 0x02, 4, {1, 2, 3, 4}), 0);
  // The job thread is not running yet, so the queue can be walked without its lock. The new job is
  // at the tail and due at time zero, which means at once.
  const VirtualHubJob* tail = job_queue_head;
  while (tail != nullptr && tail->next != nullptr) tail = tail->next;
  ASSERT_NE(tail, nullptr);
  EXPECT_EQ(tail->type, kJobBulkCompletion);
  EXPECT_EQ(tail->dueSeconds, 0u);
  EXPECT_EQ(tail->dueNanoseconds, 0u);
  ASSERT_EQ(bulkInterrupt(10, 0x03, 4, {1, 2, 3, 4}), 0);  // another endpoint: the box answers it
  ASSERT_EQ(bulkInterrupt(11, 0x01, 2, {5, 6}), 0);
  ASSERT_EQ(bulkInterrupt(11, 0x02, 3, {5, 6, 7}), 0);
  // Completing a transfer here does not keep it from the box: all four messages went out.
  EXPECT_EQ(sent().size(), 4u);
  ASSERT_TRUE(startVirtualHubJobThread(nullptr));
  // Three and not four: the transfer to endpoint 3 of device 10 stays open until the box answers.
  ASSERT_TRUE(advanceUntil([&] { return completions().size() == 3; }, 1ms));
  const auto done = completions();
  // In the order they were sent (job 5 goes at the tail).
  EXPECT_EQ(done[0].address, 10u);
  EXPECT_EQ(done[0].endpointId, 0x02u);
  EXPECT_EQ(done[0].length, 4u);
  EXPECT_EQ(done[1].address, 11u);
  EXPECT_EQ(done[1].endpointId, 0x01u);
  EXPECT_EQ(done[1].length, 2u);
  EXPECT_EQ(done[2].address, 11u);
  EXPECT_EQ(done[2].endpointId, 0x02u);
  clearRecords();
  // The box's own answers to them are not written back; the other endpoint's is.
  ASSERT_TRUE(feed(concat(
      {completionBytes(10, 0x22, 0, 4), completionBytes(11, 0x21, 0, 2), completionBytes(10, 0x23, 0, 4)})));
  ASSERT_EQ(completions().size(), 1u);
  EXPECT_EQ(completions()[0].endpointId, 0x03u);
  clearRecords();
  // DisplayLink's class request is answered here at once; the box's late answer finds nothing waiting.
  ASSERT_EQ(control(11, {0x21, 0x01, 0x00, 0x02, 0x02, 0x10, 0x02, 0x00}, 2, {0xAA, 0xBB}), 0);
  // Completed within the call, without a job, and with the two bytes it was given as its length.
  ASSERT_EQ(completions().size(), 1u);
  EXPECT_EQ(completions()[0].endpointId, 0u);
  EXPECT_EQ(completions()[0].length, 2u);
  // The count is settled along with the local completion. That is why the box's later answer finds
  // nothing pending and is dropped.
  EXPECT_EQ(pendingEp0Of(11), 0);
  EXPECT_EQ(sent().back().bytes[1], 0x50);
  ASSERT_TRUE(feed(completionBytes(11, 0x20, 0, 2)));
  EXPECT_EQ(completions().size(), 1u);
}

// The two quirks' rules by their own names: which box completions are not written back, and which
// DisplayLink request is answered here.
TEST_F(TransferProcessing, TheQuirkRulesHoldForTheirDevicesEndpointsAndRequestOnly) {
  // Device 11 has a bulk OUT, a bulk IN and an interrupt OUT endpoint, so direction and type are
  // tested apart. Device 12 has the same vendor as 11 but another product, which shows that the
  // vendor alone does not decide.
  addDevice(
      {.devNO = 10, .vendor = 0x090C, .product = 0x0768, .endpoints = {{0x81, 2}, {0x02, 2}, {0x03, 2}}}, 10);
  addDevice(
      {.devNO = 11, .vendor = 0x17E9, .product = 0x4301, .endpoints = {{0x01, 2}, {0x82, 2}, {0x03, 3}}}, 11);
  addDevice({.devNO = 12, .vendor = 0x17E9, .product = 0x4401, .endpoints = {{0x01, 2}}}, 12);
  // The reference from the lookup is given back when the pointer goes out of scope. In the loop
  // below the temporary lives until the end of the full expression, so the device outlasts the
  // call it is passed to.
  const auto device = [&](uint8_t devNO) {
    USBDevice* found = bus_->getAndIncRefUsbDeviceByNo(devNO);
    EXPECT_NE(found, nullptr);
    return std::unique_ptr<USBDevice, void (*)(USBDevice*)>(
        found, [](USBDevice* d) { d->decRef("test", __LINE__); });
  };
  struct CompletionCase {
    const char* name;
    uint8_t devNO;
    uint32_t endpointId;
    bool ignored;
  };
  const CompletionCase completionCases[] = {
      {"SM768 bulk OUT 2", 10, 0x02, true},        {"SM768 bulk OUT 3", 10, 0x03, false},
      {"SM768 bulk IN 1", 10, 0x81, false},        {"DisplayLink bulk OUT", 11, 0x01, true},
      {"DisplayLink bulk IN", 11, 0x82, false},    {"DisplayLink interrupt OUT", 11, 0x03, false},
      {"DisplayLink endpoint 0", 11, 0x00, false}, {"another product line", 12, 0x01, false},
  };
  for (const CompletionCase& c : completionCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(specialprocess_IngoreComplete(device(c.devNO).get(), c.endpointId), c.ignored);
  }

  struct RequestCase {
    const char* name;
    uint8_t devNO;
    SetupPacket setup;
    bool local;
  };
  // Only the high byte of the value field is part of the rule; its low byte may be anything.
  // Request, index and vendor must all match.
  const RequestCase requestCases[] = {
      {"the request", 11, {0x21, 0x01, 0x00, 0x02, 0x02, 0x10, 0x02, 0x00}, true},
      {"any wValue low byte", 11, {0x21, 0x01, 0x07, 0x02, 0x02, 0x10, 0x02, 0x00}, true},
      {"another wIndex", 11, {0x21, 0x01, 0x00, 0x02, 0x03, 0x10, 0x02, 0x00}, false},
      {"another request", 11, {0x21, 0x09, 0x00, 0x02, 0x02, 0x10, 0x02, 0x00}, false},
      {"not a DisplayLink device", 10, {0x21, 0x01, 0x00, 0x02, 0x02, 0x10, 0x02, 0x00}, false},
  };
  for (const RequestCase& c : requestCases) {
    SCOPED_TRACE(c.name);
    clearRecords();
    const auto held = device(c.devNO);
    // Set by hand as if the request had just been sent to the box, because the rule is called here
    // without the control processor. A local answer must take it back to 0; otherwise it stays 1
    // for the box's answer.
    held->pendingEp0 = 1;
    const uint8_t data[2] = {0xAA, 0xBB};
    IOLockLock(gAsyncListLock);
    const bool local =
        specialProcessForDisplayLink_noControlReply(held.get(), c.devNO, c.setup.data(), data, 2);
    IOLockUnlock(gAsyncListLock);
    EXPECT_EQ(local, c.local);
    EXPECT_EQ(completions().size(), c.local ? 1u : 0u);
    EXPECT_EQ(held->pendingEp0.load(), c.local ? 0 : 1);
    // Device 11 is used by several cases, so none may leave a count behind.
    held->pendingEp0 = 0;
  }
}

TEST_F(TransferProcessing, CompletionsFromTheBoxAreWrittenBackWithTheirStatus) {
  const Bytes data = pattern(100, 7);
  // The second byte of a completion gives direction and endpoint: 0x91 becomes endpoint id 0x81
  // and 0x22 becomes 0x02. The keyboard's answer has the same 0x91 as the disk's, so the interrupt
  // flag expected there has to come from the endpoint's type. In the two-part case the top bit of
  // the length says that more follows: 60 and 40 bytes become one completion of 100.
  const struct {
    const char* name;
    Bytes stream;
    uint32_t endpointId;
    Bytes data;
    uint32_t length;
    int32_t status;
    int interrupt;
  } cases[] = {
      {"bulk IN", completionBytes(kDisk, 0x91, 0, 100, data), 0x81, data, 100, 0, 0},
      {"short bulk IN", completionBytes(kDisk, 0x91, 0, 3, {1, 2, 3}), 0x81, {1, 2, 3}, 3, 0, 0},
      {"bulk OUT", completionBytes(kDisk, 0x22, 0, 512), 0x02, {}, 512, 0, 0},
      {"stall", completionBytes(kDisk, 0x91, kServerStallStatus, 0), 0x81, {}, 0, kServerStallStatus, 0},
      {"another error, passed on", completionBytes(kDisk, 0x22, -1, 0), 0x02, {}, 0, -1, 0},
      {"interrupt IN", completionBytes(kKeyboard, 0x91, 0, 8, pattern(8, 1)), 0x81, pattern(8, 1), 8, 0, 1},
      {"bulk IN in two parts",
       concat({completionBytes(kDisk, 0x91, 0, 0x80000000u | 60, pattern(60, 0)),
               completionBytes(kDisk, 0x91, 0, 40, pattern(40, 60))}),
       0x81, pattern(100, 0), 100, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearRecords();
    ASSERT_TRUE(feed(c.stream));
    const auto done = completions();
    ASSERT_EQ(done.size(), 1u);
    // The keyboard is used only in the interrupt case; all others are the disk's.
    EXPECT_EQ(done[0].address, c.endpointId == 0x81 && c.interrupt ? kKeyboardAddress : kDiskAddress);
    EXPECT_EQ(done[0].endpointId, c.endpointId);
    EXPECT_EQ(done[0].data, c.data);
    EXPECT_EQ(done[0].length, c.length);
    EXPECT_EQ(done[0].status, c.status);
    EXPECT_EQ(done[0].interrupt, c.interrupt);
  }
}

TEST_F(TransferProcessing, CancelledAndOrphanCompletionsAreReadOffAndDropped) {
  // Both statuses mean cancelled: the host no longer waits for the transfer, so nothing is written
  // back.
  for (const int16_t status : {int16_t{-2}, int16_t{-354}}) {
    SCOPED_TRACE(status);
    clearRecords();
    ASSERT_TRUE(feed(concat({completionBytes(kDisk, 0x91, status, 10, pattern(10, 0)),
                             completionBytes(40, 0x91, 0, 5, pattern(5, 0)),  // no such device
                             completionBytes(kDisk, 0x91, 0, 2, {9, 9})})));
    // The last completion arrives intact only if exactly 10 and 5 bytes were read off for the two
    // dropped ones. One byte too few or too many would shift everything after them.
    const auto done = completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].data, (Bytes{9, 9}));
  }
  // A completion of a kind nothing asked for has no known length: the connection ends.
  EXPECT_FALSE(feed(completionBytes(kDisk, 0xB1, 0, 0)));
}

TEST_F(TransferProcessing, TheAnswerOfACancelledTransferNeverFillsTheNextOne) {
  // The box answers every request once, in order per endpoint: the cancelled transfer's answer is its
  // data when the box finished it before the cancel came, else the cancelled status.
  const struct {
    const char* name;
    Bytes owed;
  } cases[] = {
      {"its data crossed the cancel", completionBytes(kDisk, 0x91, 0, 10, pattern(10, 0))},
      {"answered as cancelled", completionBytes(kDisk, 0x91, -2, 0)},
      {"a stall crossed the cancel", completionBytes(kDisk, 0x91, kServerStallStatus, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearRecords();
    // After the cancel the box still owes one answer for the first transfer, so the next answer on
    // this endpoint has to be dropped whatever its status. Without that, the second transfer would
    // receive the first one's 10 bytes or its stall.
    ASSERT_EQ(bulkInterrupt(kDiskAddress, 0x81, 512), 0);
    ASSERT_EQ(cancel(kDiskAddress, 0x81), 0);
    ASSERT_EQ(bulkInterrupt(kDiskAddress, 0x81, 512), 0);
    // Both answers come in one piece, the owed one first; only the second may be written.
    ASSERT_TRUE(feed(concat({c.owed, completionBytes(kDisk, 0x91, 0, 2, {9, 9})})));
    const auto done = completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].data, (Bytes{9, 9}));
    EXPECT_EQ(done[0].status, 0);
  }
  // Each endpoint and direction owes its own: a cancelled IN leaves the OUT endpoint's answers alone.
  clearRecords();
  // One answer is now owed on IN endpoint 1. The OUT answer that follows must be written back and
  // not counted against it.
  ASSERT_EQ(cancel(kDiskAddress, 0x81), 0);
  ASSERT_TRUE(feed(completionBytes(kDisk, 0x22, 0, 512)));
  ASSERT_EQ(completions().size(), 1u);
  EXPECT_EQ(completions()[0].endpointId, 0x02u);
}

TEST_F(TransferProcessing, EndpointZeroAnswersSettleThePendingCount) {
  // Two requests out: the older one's answer is skipped (its transfer is gone), the newer one's written.
  ASSERT_EQ(control(kDiskAddress, {0x80, 0x06, 0x03, 0x03, 0x07, 0x04, 0x20, 0x00}, 32), 0);
  ASSERT_EQ(control(kDiskAddress, {0x80, 0x06, 0x03, 0x03, 0x07, 0x04, 0x20, 0x00}, 32), 0);
  // The count is how an answer is matched to its request: above 1, the answer belongs to an older
  // request and is skipped; at 1, it is the newest one's. Here 2 goes to 1 without a completion,
  // then 1 to 0 with one.
  EXPECT_EQ(pendingEp0Of(kDisk), 2);
  ASSERT_TRUE(feed(completionBytes(kDisk, 0x90, 0, 4, {4, 3, 'a', 0})));
  EXPECT_TRUE(completions().empty());
  ASSERT_TRUE(feed(completionBytes(kDisk, 0x90, 0, 4, {4, 3, 'b', 0})));
  ASSERT_EQ(completions().size(), 1u);
  EXPECT_EQ(completions()[0].endpointId, 0x80u);
  EXPECT_EQ(completions()[0].data, (Bytes{4, 3, 'b', 0}));
  EXPECT_EQ(pendingEp0Of(kDisk), 0);
  clearRecords();
  // A cancelled answer counts too: the next request's answer is written, not skipped.
  ASSERT_EQ(control(kDiskAddress, {0x80, 0x06, 0x03, 0x03, 0x07, 0x04, 0x20, 0x00}, 32), 0);
  // If this answer did not lower the count, it would stand at 2 after the next request, whose only
  // answer would then be skipped and the host left waiting.
  ASSERT_TRUE(feed(completionBytes(kDisk, 0x90, -2, 0)));
  EXPECT_EQ(pendingEp0Of(kDisk), 0);
  ASSERT_EQ(control(kDiskAddress, {0x80, 0x06, 0x03, 0x03, 0x07, 0x04, 0x20, 0x00}, 32), 0);
  ASSERT_TRUE(feed(completionBytes(kDisk, 0x90, 0, 2, {2, 3})));
  ASSERT_EQ(completions().size(), 1u);
  clearRecords();
  // A failed control IN carries no data; an answer nothing waits for is dropped.
  ASSERT_EQ(control(kDiskAddress, {0x80, 0x06, 0x03, 0x03, 0x07, 0x04, 0x20, 0x00}, 32), 0);
  // The four bytes are still in the stream and have to be read off, though the completion reports
  // a length of 0 and the error.
  ASSERT_TRUE(feed(completionBytes(kDisk, 0x90, -1, 4, {1, 2, 3, 4})));
  ASSERT_EQ(completions().size(), 1u);
  EXPECT_EQ(completions()[0].length, 0u);
  EXPECT_EQ(completions()[0].status, -1);
  // The count is already 0, so this answer adds no completion; the one counted below is the failed
  // one from before.
  ASSERT_TRUE(feed(completionBytes(kDisk, 0x90, 0, 1, {1})));
  EXPECT_EQ(completions().size(), 1u);
}

TEST_F(TransferProcessing, ACompletionLongerThanItsTransferDescriptorKeepsWhatFitsAndTheStreamInStep) {
  // 300 bytes more than one transfer descriptor can describe, followed by a one-byte completion
  // that is readable only if the surplus was consumed too.
  const Bytes longAnswer = pattern(kQtdMaxBytes + 300, 3);
  ASSERT_TRUE(
      feed(concat({completionBytes(kDisk, 0x91, 0, static_cast<uint32_t>(longAnswer.size()), longAnswer),
                   completionBytes(kDisk, 0x91, 0, 1, {0x5A})})));
  const auto done = completions();
  ASSERT_EQ(done.size(), 2u);
  // The length stays the full one while the data is cut to kQtdMaxBytes. The receiver of the
  // completion needs the true length to see that the answer was too long, and must not take it as
  // the number of bytes it was handed.
  EXPECT_EQ(done[0].length, kQtdMaxBytes + 300);
  EXPECT_EQ(done[0].data, Bytes(longAnswer.begin(), longAnswer.begin() + kQtdMaxBytes));
  EXPECT_EQ(done[1].data, Bytes{0x5A});
}

}  // namespace
