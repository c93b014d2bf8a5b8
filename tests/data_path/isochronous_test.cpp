// Isochronous transfers through TcpBus::startIO against the simulated box: the frame rule of the
// completer, OUT requests through the ring (frames, a full ring, the box's view of the stream), IN
// requests per request and streamed, in chunks, with lying completions and across a set interface,
// a release and a dropped connection; the bulk-OUT quirk.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>

// Allocations are counted through the sanitizer's allocator (the test builds).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TETHRA_COUNTS_ALLOCATIONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TETHRA_COUNTS_ALLOCATIONS 1
#endif
#endif
#ifdef TETHRA_COUNTS_ALLOCATIONS
// The sanitizer runtimes' hook interface (not every compiler ships its header).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

#include "driver/device_commands.h"
#include "driver/isoc_endpoint.h"
#include "driver/isoc_frames.h"
#include "driver/transfer_completion.h"
#include "platform/kernel/debug_print.h"
#include "testbed/serverbox/isoc_source_device.h"
#include "tests/data_path/data_path_support.h"
#include "tests/tcp_bus/tcp_bus_test_peer.h"

namespace data_path_testing {
namespace {

using kernel::usb::UrbBuffer;
using tethra::serverbox::isochronousSourceDevice;

constexpr UCHAR kSpeaker = 4;  // the default set's USB speaker: isochronous OUT 0x06, 192 bytes
constexpr UCHAR kSpeakerOut = 0x06;
constexpr UCHAR kSource = 6;        // isochronous IN 0x86
constexpr UCHAR kSourceNoAuto = 7;  // the same with NoAutoIsocIn
constexpr UCHAR kSourceIn = tethra::serverbox::kIsocSourceEndpoint;
constexpr ULONG kAudioPacket = 192;  // 48 kHz, 16-bit stereo, one frame
constexpr uint32_t kPerRequestMask = 0x5D7;
constexpr uint32_t kStreamingMask = 0x5D7 & ~wire::TUNNEL_OPTION_ISOC_IN_PER_REQUEST;

struct DueCase {
  const char* name;
  ULONG start;
  ULONG packets;
  ULONG frame;
  bool due;
};

TEST(IsocDueRule, Table) {
  const DueCase cases[] = {
      {"before its frames", 1000, 10, 1005, false},
      {"last frame not yet over", 1000, 10, 1009, false},
      {"at its end", 1000, 10, 1010, true},
      {"long after", 1000, 10, 5000, true},
      {"starting now", 1000, 10, 1000, false},
      {"end before the wrap, counter wrapped", 0xFFFFFFF0u, 10, 5, true},
      {"end wrapped, not reached", 0xFFFFFFF0u, 32, 5, false},
      {"end wrapped, reached", 0xFFFFFFF0u, 32, 16, true},
      {"wrap window over", 0xFFFFFFF0u, 10, 300, false},
      {"start far below the counter", 0, 10, 0xFFFFFFF0u, true},
  };
  for (const DueCase& c : cases) EXPECT_EQ(isocRequestDue(c.start, c.packets, c.frame), c.due) << c.name;
  EXPECT_FALSE(isocStartTooFarAhead(1500, 1000));
  EXPECT_TRUE(isocStartTooFarAhead(5000, 1000));
  EXPECT_FALSE(isocStartTooFarAhead(900, 1000)) << "a start in the past is not ahead";
  EXPECT_TRUE(isocStartTooFarAhead(100, 0xFFFFF000u)) << "ahead across the wrap";
}

// Packets of a counting pattern that continues across requests, as the box checks nothing but the
// test does.
std::vector<uint8_t> audio(ULONG packets, uint32_t& next) {
  std::vector<uint8_t> bytes(size_t{packets} * kAudioPacket);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(next++);
  return bytes;
}

// The packet sequence numbers the box's IN pattern put in each packet of a completed request.
std::vector<uint32_t> sequences(const Submitted& s) {
  const _URB_ISOCH_TRANSFER& iso = s.urb.urb().UrbIsochronousTransfer;
  std::vector<uint32_t> out;
  for (ULONG k = 0; k < iso.NumberOfPackets; ++k) {
    const USBD_ISO_PACKET_DESCRIPTOR& p = iso.IsoPacket[k];
    if (p.Length < 4) continue;
    uint32_t v = 0;
    std::memcpy(&v, s.urb.data().data() + p.Offset, 4);
    out.push_back(v);
  }
  return out;
}

class IsochronousTest : public DataPathTest {
 protected:
  static ServerBoxConfig isocConfig(uint32_t mask) {
    ServerBoxConfig config = boxConfig();
    config.optionMask = mask;
    config.devices.push_back(isochronousSourceDevice(kSource));
    config.devices.push_back(isochronousSourceDevice(kSourceNoAuto, true));
    return config;
  }

  tethra::serverbox::ConnectionFacts facts() { return *box().record().connection(1); }

  bool waitFacts(const std::function<bool(const tethra::serverbox::ConnectionFacts&)>& condition) {
    return box().record().waitFor([&](const auto& c) { return !c.empty() && condition(c[0]); }, 60s);
  }

  std::vector<std::unique_ptr<Submitted>> submitIn(TcpBus& bus, UCHAR devNO, int count, ULONG packets) {
    std::vector<std::unique_ptr<Submitted>> requests;
    for (int i = 0; i < count; ++i)
      requests.push_back(submit(bus, devNO, kSourceIn, UrbBuffer::isochronousIn(packets, kAudioPacket)));
    return requests;
  }
};

TEST_F(IsochronousTest, AsapOutRequestsTakeConsecutiveFramesAndCompleteAfterThem) {
  kernel::ManualClock& clock = useManualClock();
  clock.advance(std::chrono::milliseconds(1000));
  TcpBus& bus = startBoxAndBus(isocConfig(kPerRequestMask));
  ASSERT_EQ(bus._claimOccupiedDevice(kSpeaker), device_commands::kClaimed);
  uint32_t next = 0;
  auto first =
      submit(bus, kSpeaker, kSpeakerOut, UrbBuffer::isochronousOut(10, kAudioPacket, audio(10, next)));
  auto second =
      submit(bus, kSpeaker, kSpeakerOut, UrbBuffer::isochronousOut(10, kAudioPacket, audio(10, next)));
  EXPECT_EQ(first->urb.urb().UrbIsochronousTransfer.StartFrame, 1000u);
  EXPECT_EQ(second->urb.urb().UrbIsochronousTransfer.StartFrame, 1010u);

  struct Tick {
    ULONG frame;
    bool firstDone;
    bool secondDone;
  };
  for (const Tick& t :
       {Tick{1009, false, false}, Tick{1010, true, false}, Tick{1019, true, false}, Tick{1020, true, true}}) {
    TcpBusTestPeer::completeDueIsocRequests(bus, t.frame);
    EXPECT_EQ(first->request->completed(), t.firstDone) << t.frame;
    EXPECT_EQ(second->request->completed(), t.secondDone) << t.frame;
  }
  for (const auto* s : {first.get(), second.get()}) {
    EXPECT_EQ(s->status(), STATUS_SUCCESS);
    const _URB_ISOCH_TRANSFER& iso = s->urb.urb().UrbIsochronousTransfer;
    for (ULONG k = 0; k < iso.NumberOfPackets; ++k) EXPECT_EQ(iso.IsoPacket[k].Length, kAudioPacket);
  }

  // The writer's tick sends both messages in one write; the box finds them well formed.
  TcpBusTestPeer::drainIsocRings(bus);
  ASSERT_TRUE(waitFacts(
      [](const auto& f) { return f.isocOut.count(kSpeaker) && f.isocOut.at(kSpeaker).messages == 2; }));
  const auto out = facts().isocOut.at(kSpeaker);
  EXPECT_EQ(out.malformed, 0u);
  EXPECT_EQ(out.packets, 20u);
  EXPECT_EQ(out.bytes, 20u * kAudioPacket);
  // Each message: 15-byte header with the 0x0A byte, then per packet its length and bytes.
  const auto messages = transfers(kSpeaker);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].length, 10u * (kAudioPacket + 4));
  EXPECT_EQ(messages[0].packetSize, kAudioPacket);
  EXPECT_EQ(messages[0].value, wire::kIsocWriteV1Marker);
}

TEST_F(IsochronousTest, FullRingDropsThatMessageAndTheReaderFlushesTheRest) {
  kernel::ManualClock& clock = useManualClock();
  clock.advance(std::chrono::milliseconds(1000));
  TcpBus& bus = startBoxAndBus(isocConfig(kPerRequestMask));
  ASSERT_EQ(bus._claimOccupiedDevice(kSpeaker), device_commands::kClaimed);
  // 32 packets of 3 KiB: ten fit into the 1 MiB ring, the eleventh does not.
  constexpr ULONG kPackets = 32;
  constexpr ULONG kVideoPacket = 3072;
  std::vector<std::unique_ptr<Submitted>> requests;
  for (int i = 0; i < 11; ++i) {
    requests.push_back(
        submit(bus, kSpeaker, kSpeakerOut,
               UrbBuffer::isochronousOut(kPackets, kVideoPacket,
                                         std::vector<uint8_t>(kPackets * kVideoPacket, 0x5A))));
  }
  EXPECT_EQ(log.count("isoc CopyData Drop pkt epID:06"), 1u);
  TcpBusTestPeer::drainIsocRings(bus);  // the reader flushes instead of sending
  auto after = submit(
      bus, kSpeaker, kSpeakerOut,
      UrbBuffer::isochronousOut(kPackets, kVideoPacket, std::vector<uint8_t>(kPackets * kVideoPacket, 0x33)));
  TcpBusTestPeer::drainIsocRings(bus);
  TcpBusTestPeer::completeDueIsocRequests(bus, 1000 + 12 * kPackets);
  for (const auto& r : requests) {
    ASSERT_TRUE(r->request->completed());
    EXPECT_EQ(r->status(), STATUS_UNSUCCESSFUL) << "its data never reached the box";
    EXPECT_EQ(r->urbStatus(), USBD_STATUS_ISOCH_REQUEST_FAILED);
    EXPECT_EQ(r->urb.urb().UrbIsochronousTransfer.ErrorCount, kPackets);
  }
  ASSERT_TRUE(after->request->completed());
  EXPECT_EQ(after->status(), STATUS_SUCCESS);
  ASSERT_TRUE(waitFacts([](const auto& f) { return f.isocOut.count(kSpeaker) != 0; }));
  const auto out = facts().isocOut.at(kSpeaker);
  EXPECT_EQ(out.messages, 1u);
  EXPECT_EQ(out.malformed, 0u);
}

// Every allocation the sanitizer's allocator makes on this thread while `counting` is set (malloc and
// operator new alike).
#ifdef TETHRA_COUNTS_ALLOCATIONS
thread_local bool counting = false;
thread_local size_t allocations = 0;
void countAllocation(const volatile void*, size_t) {
  if (counting) ++allocations;
}
void ignoreFree(const volatile void*) {}
#endif

// The ring's messages are built where they lie: past the first request (which makes the ring), a
// request costs the one allocation of its completion node and nothing else, also when its message runs
// across the end of the ring; the box gets every message whole and in order.
TEST_F(IsochronousTest, OutMessagesAreBuiltInTheRingWithoutAllocating) {
#ifndef TETHRA_COUNTS_ALLOCATIONS
  GTEST_SKIP() << "allocations are counted through the sanitizer's allocator";
#else
  static const bool hooked = __sanitizer_install_malloc_and_free_hooks(countAllocation, ignoreFree) != 0;
  ASSERT_TRUE(hooked);
  kernel::ManualClock& clock = useManualClock();  // the writer thread does not run: the test drains
  clock.advance(std::chrono::milliseconds(1000));
  TcpBus& bus = startBoxAndBus(isocConfig(kPerRequestMask));
  ASSERT_EQ(bus._claimOccupiedDevice(kSpeaker), device_commands::kClaimed);
  // 14 messages of 96 KiB and a bit, drained after each: the twelfth runs across the end of the 1 MiB ring.
  constexpr int kRequests = 14;
  constexpr ULONG kPackets = 32;
  constexpr ULONG kVideoPacket = 3072;
  uint32_t next = 0;
  std::vector<std::unique_ptr<Submitted>> requests;
  for (int i = 0; i < kRequests; ++i) {
    std::vector<uint8_t> bytes(size_t{kPackets} * kVideoPacket);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(next++ % 251);
    requests.push_back(makeRequest(UrbBuffer::isochronousOut(kPackets, kVideoPacket, std::move(bytes))));
    ASSERT_NE(requests.back(), nullptr);
  }
  bus.startIO(kSpeaker, kSpeakerOut, requests[0]->request->handle());
  TcpBusTestPeer::drainIsocRings(bus);
  const SIZE_T nodesBefore = kernel::poolUsage(IsocOutNode::kTag).blocks;
  size_t made = 0;
  for (int i = 1; i < kRequests; ++i) {
    allocations = 0;
    counting = true;
    bus.startIO(kSpeaker, kSpeakerOut, requests[i]->request->handle());
    counting = false;
    made += allocations;
    TcpBusTestPeer::drainIsocRings(bus);
  }
  EXPECT_EQ(made, size_t{kRequests - 1}) << "one completion node per request, no message buffer";
  EXPECT_EQ(kernel::poolUsage(IsocOutNode::kTag).blocks, nodesBefore + kRequests - 1);
  EXPECT_EQ(log.count("isoc CopyData Drop pkt epID:06"), 0u);

  ASSERT_TRUE(waitFacts([](const auto& f) {
    return f.isocOut.count(kSpeaker) != 0 && f.isocOut.at(kSpeaker).messages == kRequests;
  }));
  EXPECT_EQ(facts().isocOut.at(kSpeaker).malformed, 0u);
  uint32_t expected = 0;
  size_t wrong = 0;
  for (const auto& m : transfers(kSpeaker)) {
    ASSERT_EQ(m.data.size(), size_t{kPackets} * (kVideoPacket + 4));
    for (size_t offset = 0; offset < m.data.size(); offset += 4 + kVideoPacket) {
      for (size_t k = 0; k < kVideoPacket; ++k) wrong += m.data[offset + 4 + k] != expected++ % 251 ? 1 : 0;
    }
  }
  EXPECT_EQ(expected, next);
  EXPECT_EQ(wrong, 0u);
  TcpBusTestPeer::completeDueIsocRequests(bus, 1000 + (kRequests + 1) * kPackets);
  for (const auto& r : requests) {
    ASSERT_TRUE(r->request->completed());
    EXPECT_EQ(r->status(), STATUS_SUCCESS);
  }
#endif
}

TEST_F(IsochronousTest, OutToAHiddenDeviceIsFlushedAndReportedLost) {
  kernel::ManualClock& clock = useManualClock();
  clock.advance(std::chrono::milliseconds(1000));
  TcpBus& bus = startBoxAndBus(isocConfig(kPerRequestMask));
  uint32_t next = 0;
  auto request =
      submit(bus, kSpeaker, kSpeakerOut, UrbBuffer::isochronousOut(4, kAudioPacket, audio(4, next)));
  TcpBusTestPeer::drainIsocRings(bus);  // not shown: nothing goes out
  TcpBusTestPeer::completeDueIsocRequests(bus, 1004);
  ASSERT_TRUE(request->request->completed());
  EXPECT_EQ(request->urbStatus(), USBD_STATUS_ISOCH_REQUEST_FAILED);
  EXPECT_TRUE(transfers(kSpeaker).empty());
}

TEST_F(IsochronousTest, InPerRequestInChunksCompletesOnTheLastChunk) {
  ServerBoxConfig config = isocConfig(kPerRequestMask);
  config.isocInChunkPackets = 8;
  TcpBus& bus = startBoxAndBus(std::move(config));
  auto requests = submitIn(bus, kSource, 2, 32);
  for (const auto& r : requests) {
    ASSERT_TRUE(r->wait());
    EXPECT_EQ(r->status(), STATUS_SUCCESS);
    EXPECT_EQ(r->urb.urb().UrbIsochronousTransfer.TransferBufferLength, 32u * kAudioPacket);
  }
  std::vector<uint32_t> expected(64);
  for (uint32_t i = 0; i < 64; ++i) expected[i] = i;
  auto got = sequences(*requests[0]);
  const auto more = sequences(*requests[1]);
  got.insert(got.end(), more.begin(), more.end());
  EXPECT_EQ(got, expected);
  const auto in = facts().isocIn.at(kSource);
  EXPECT_EQ(in.reads, 2u);
  EXPECT_EQ(in.chunks, 8u);
}

TEST_F(IsochronousTest, StreamingStartsWithTwoReadsAndNoAutoEndpointsSendEvery) {
  TcpBus& bus = startBoxAndBus(isocConfig(kStreamingMask));
  auto streamed = submitIn(bus, kSource, 3, 16);
  auto each = submitIn(bus, kSourceNoAuto, 3, 16);
  std::vector<uint32_t> got;
  for (const auto& r : streamed) {
    ASSERT_TRUE(r->wait());
    EXPECT_EQ(r->status(), STATUS_SUCCESS);
    const auto s = sequences(*r);
    got.insert(got.end(), s.begin(), s.end());
  }
  ASSERT_EQ(got.size(), 48u);
  for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i], got[i - 1] + 1) << "packet " << i;
  for (const auto& r : each) ASSERT_TRUE(r->wait());
  EXPECT_TRUE(log.contains("set isoc in auto start"));
  const auto f = facts();
  EXPECT_EQ(f.isocIn.at(kSource).reads, 2u);
  EXPECT_EQ(f.isocIn.at(kSourceNoAuto).reads, 3u);
}

TEST_F(IsochronousTest, SetInterfaceMidStreamStartsTheStreamAgain) {
  TcpBus& bus = startBoxAndBus(isocConfig(kStreamingMask));
  for (auto& r : submitIn(bus, kSource, 2, 8)) ASSERT_TRUE(r->wait());
  // Alternate setting 0 of the streaming interface (1): the box ends the stream.
  USB_DEFAULT_PIPE_SETUP_PACKET setup{0x01, 0x0B, 0, 1, 0};
  auto select = submit(bus, kSource, 0x00, UrbBuffer::controlTransfer(setup, {}));
  ASSERT_TRUE(select->wait());
  ASSERT_TRUE(waitFacts([](const auto& f) { return !f.isocIn.at(kSource).streaming; }));
  auto later = submitIn(bus, kSource, 2, 8);
  for (const auto& r : later) {
    ASSERT_TRUE(r->wait());
    EXPECT_EQ(r->status(), STATUS_SUCCESS);
  }
  EXPECT_EQ(facts().isocIn.at(kSource).reads, 4u);
}

struct HostileInCase {
  const char* name;
  uint32_t extraPackets;
  uint32_t overlongBytes;
  bool emptyCompletions;
};

class HostileIsochronousIn : public IsochronousTest, public ::testing::WithParamInterface<HostileInCase> {};

TEST_P(HostileIsochronousIn, RequestsCompleteBoundedAndTheStreamStaysInStep) {
  const HostileInCase& c = GetParam();
  ServerBoxConfig config = isocConfig(kPerRequestMask);
  config.isocInExtraPackets = c.extraPackets;
  config.isocInOverlongBytes = c.overlongBytes;
  config.isocInEmptyCompletions = c.emptyCompletions;
  TcpBus& bus = startBoxAndBus(std::move(config));
  for (int round = 0; round < 3; ++round) {
    auto requests = submitIn(bus, kSource, 1, 8);
    ASSERT_TRUE(requests[0]->wait()) << round;
    EXPECT_EQ(requests[0]->status(), STATUS_SUCCESS);
    const _URB_ISOCH_TRANSFER& iso = requests[0]->urb.urb().UrbIsochronousTransfer;
    for (ULONG k = 0; k < iso.NumberOfPackets; ++k) EXPECT_LE(iso.IsoPacket[k].Length, kAudioPacket);
    EXPECT_LE(iso.TransferBufferLength, 8u * kAudioPacket);
  }
  // The connection lives on: a bulk loopback still works.
  auto out = submit(bus, kStick, kStickOut, UrbBuffer::bulkOrInterruptOut({1, 2, 3}));
  ASSERT_TRUE(out->wait());
  EXPECT_EQ(out->status(), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Box, HostileIsochronousIn,
                         ::testing::Values(HostileInCase{"MorePacketsThanAsked", 5, 0, false},
                                           HostileInCase{"PacketLongerThanItsSlot", 0, 100, false},
                                           HostileInCase{"CountOfZero", 0, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A release flushes what is still in the ring: those requests end cancelled, not successful, and the
// box never sees their data.
TEST_F(IsochronousTest, OutRequestsFlushedByAReleaseCompleteCancelled) {
  kernel::ManualClock& clock = useManualClock();  // the writer thread does not run
  clock.advance(std::chrono::milliseconds(1000));
  TcpBus& bus = startBoxAndBus(isocConfig(kPerRequestMask));
  ASSERT_EQ(bus._claimOccupiedDevice(kSpeaker), device_commands::kClaimed);
  uint32_t next = 0;
  auto request =
      submit(bus, kSpeaker, kSpeakerOut, UrbBuffer::isochronousOut(4, kAudioPacket, audio(4, next)));
  EXPECT_EQ(bus._releaseDevice(kSpeaker), device_commands::kReleased);
  ASSERT_TRUE(request->wait());
  EXPECT_EQ(request->status(), STATUS_CANCELLED);
  EXPECT_EQ(request->urbStatus(), USBD_STATUS_CANCELED);
  TcpBusTestPeer::drainIsocRings(bus);
  EXPECT_TRUE(transfers(kSpeaker).empty());
}

TEST_F(IsochronousTest, ReleaseAndDroppedConnectionMidStreamCompleteEveryRequest) {
  TcpBus& bus = startBoxAndBus(isocConfig(kStreamingMask));
  ASSERT_EQ(bus._claimOccupiedDevice(kSource), device_commands::kClaimed);
  auto released = submitIn(bus, kSource, 20, 8);
  ASSERT_TRUE(released[0]->wait());
  EXPECT_EQ(bus._releaseDevice(kSource), device_commands::kReleased);
  for (const auto& r : released) ASSERT_TRUE(r->wait());
  EXPECT_EQ(released[0]->status(), STATUS_SUCCESS);

  auto dropped = submitIn(bus, kSourceNoAuto, 20, 8);
  ASSERT_TRUE(dropped[0]->wait());
  box().stop();
  for (const auto& r : dropped) ASSERT_TRUE(r->wait());
}

TEST_F(IsochronousTest, SpeakerStreamsTwoSecondsInOrder) {
  TcpBus& bus = startBoxAndBus(isocConfig(kPerRequestMask));
  ASSERT_EQ(bus._claimOccupiedDevice(kSpeaker), device_commands::kClaimed);
  constexpr int kRequests = 200;  // 10 frames each
  constexpr int kOutstanding = 4;
  uint32_t next = 0;
  std::vector<uint8_t> sent;
  std::deque<std::unique_ptr<Submitted>> inFlight;
  for (int i = 0; i < kRequests; ++i) {
    if (inFlight.size() == kOutstanding) {
      ASSERT_TRUE(inFlight.front()->wait());
      EXPECT_EQ(inFlight.front()->status(), STATUS_SUCCESS);
      inFlight.pop_front();
    }
    auto data = audio(10, next);
    sent.insert(sent.end(), data.begin(), data.end());
    inFlight.push_back(submit(bus, kSpeaker, kSpeakerOut, UrbBuffer::isochronousOut(10, kAudioPacket, data)));
  }
  for (const auto& r : inFlight) {
    ASSERT_TRUE(r->wait());
    EXPECT_EQ(r->status(), STATUS_SUCCESS);
  }
  ASSERT_TRUE(waitFacts([](const auto& f) {
    return f.isocOut.count(kSpeaker) && f.isocOut.at(kSpeaker).packets == 10u * kRequests;
  }));
  EXPECT_EQ(facts().isocOut.at(kSpeaker).malformed, 0u);
  // The bodies' packets, in arrival order, are the bytes in the order they were submitted.
  std::vector<uint8_t> received;
  for (const auto& m : transfers(kSpeaker)) {
    for (size_t offset = 0; offset + 4 <= m.data.size();) {
      uint32_t length = 0;
      std::memcpy(&length, m.data.data() + offset, 4);
      offset += 4;
      received.insert(received.end(), m.data.begin() + static_cast<std::ptrdiff_t>(offset),
                      m.data.begin() + static_cast<std::ptrdiff_t>(offset + length));
      offset += length;
    }
  }
  EXPECT_TRUE(received == sent);
  EXPECT_FALSE(log.contains("Drop pkt"));
}

// The stick with its endpoints renumbered and the ids of the TV tuner that needs the bulk-OUT quirk.
tethra::serverbox::SimulatedDevice tvDevice(uint8_t devNO) {
  auto device = tethra::serverbox::buildDeviceSet({"msc-flash-kingston-dt20"}).front();
  device.devNO = devNO;
  device.portnum = devNO;
  device.deviceDescriptor[8] = 0x11;
  device.deviceDescriptor[9] = 0x04;
  device.deviceDescriptor[10] = 0xBB;
  device.deviceDescriptor[11] = 0xBB;
  std::vector<uint8_t>& c = device.configuration;
  for (size_t i = 0; i + 2 < c.size() && c[i] >= 2; i += c[i]) {
    if (c[i + 1] != 5) continue;
    c[i + 2] = (c[i + 2] & 0x80) != 0 ? 0x01 : 0x03;  // OUT 0x01 and OUT 0x03
  }
  device.model.kind = tethra::serverbox::ModelKind::Loopback;
  return device;
}

constexpr UCHAR kTv = 6;

TEST_F(DataPathTest, BulkOutQuirkCompletesOnceWritten) {
  ServerBoxConfig config = boxConfig();
  config.devices.push_back(tvDevice(kTv));
  TcpBus& bus = startBoxAndBus(std::move(config));
  std::vector<std::unique_ptr<Submitted>> quirk;
  for (int i = 0; i < 6; ++i)
    quirk.push_back(submit(bus, kTv, 0x03, UrbBuffer::bulkOrInterruptOut({1, 2, 3})));
  for (const auto& r : quirk) {
    ASSERT_TRUE(r->wait());
    EXPECT_EQ(r->status(), STATUS_SUCCESS);
  }
  EXPECT_EQ(log.count("Skip send bulk out to 03 for Buffalo DH-MONE/U2 tv"), 5u);
  // The normal path waits for the box's answer; by then the box's answers to the quirk requests have
  // been read and found no request.
  auto normal = submit(bus, kTv, 0x01, UrbBuffer::bulkOrInterruptOut({4, 5}));
  ASSERT_TRUE(normal->wait());
  EXPECT_EQ(normal->status(), STATUS_SUCCESS);
  EXPECT_EQ(normal->urb.urb().UrbBulkOrInterruptTransfer.TransferBufferLength, 2u);
  EXPECT_EQ(log.count("Dispatch EP3 error, no original IRP"), 6u);

  // A quirk request cancelled before the sender could write it sends nothing at all.
  bus.acquireSendLock();
  auto cancelled = submit(bus, kTv, 0x03, UrbBuffer::bulkOrInterruptOut({6}));
  cancelled->request->cancel();
  ASSERT_TRUE(cancelled->wait());
  bus.releaseSendLock();
  EXPECT_EQ(cancelled->status(), STATUS_CANCELLED);
  auto last = submit(bus, kTv, 0x01, UrbBuffer::bulkOrInterruptOut({7}));
  ASSERT_TRUE(last->wait());
  const auto messages = transfers(kTv);
  EXPECT_EQ(messages.size(), 8u);
  for (const auto& m : messages) EXPECT_NE(m.function, wire::USB_OUT_CANCEL_URB_FUNC) << "no cancel";
}

}  // namespace
}  // namespace data_path_testing
