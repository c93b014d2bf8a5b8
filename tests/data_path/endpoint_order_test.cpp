// Requests reach the driver as the USB stack hands them over: through each endpoint's framework queue,
// whose callbacks run on the dispatch pool's threads. Several threads submit bursts to each endpoint;
// the box records what arrives, and every endpoint's requests must arrive in the order its queue took
// them, for bulk OUT and IN, interrupt IN, and isochronous OUT and IN, all endpoints at once.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "driver/device_commands.h"
#include "platform/kernel/wsk.h"
#include "testbed/serverbox/isoc_source_device.h"
#include "tests/data_path/data_path_support.h"
#include "tests/wdf/test_driver.h"

namespace data_path_testing {
namespace {

using kernel::usb::UrbBuffer;

constexpr UCHAR kKeyboardIn = 0x81;
constexpr UCHAR kSpeaker = 4;  // isochronous OUT 0x06, 192-byte packets
constexpr UCHAR kSpeakerOut = 0x06;
constexpr UCHAR kSource = 6;  // isochronous IN
constexpr UCHAR kSourceIn = tethra::serverbox::kIsocSourceEndpoint;
constexpr ULONG kAudioPacket = 192;
constexpr int kBurst = 8;
// Isochronous IN per request and no automatic interrupt IN: every request is a message of its own.
constexpr uint32_t kOptions = 0x5D7 & ~wire::TUNNEL_OPTION_AUTO_INTR_XFER;

// One endpoint's framework queue, whose URB entry hands each request to the bus as the controller's
// does, and the requests in the order the queue took them.
class Endpoint {
 public:
  Endpoint(wdf_test::TestDriver& driver, TcpBus& bus, UCHAR devNO, UCHAR endpointAddress) {
    wdf_test::QueueBehaviour behaviour;
    behaviour.internalDeviceControl = [&bus, devNO, endpointAddress](WDFQUEUE, WDFREQUEST request, size_t,
                                                                     size_t, ULONG) {
      bus.startIO(devNO, endpointAddress, request);
    };
    queue_ = driver.addQueue(WdfIoQueueDispatchParallel, behaviour);
  }

  // `make` builds the URB of the endpoint's n-th request; the number and the hand-over to the queue
  // happen together, so the numbers are the queue's order.
  template <typename Make>
  void burst(Make make) {
    for (int i = 0; i < kBurst; ++i) {
      std::lock_guard lock(lock_);
      auto request = makeRequest(make(static_cast<int>(requests_.size())));
      request->request->sendTo(queue_);
      requests_.push_back(std::move(request));
    }
  }

  std::vector<std::unique_ptr<Submitted>>& requests() { return requests_; }

 private:
  WDFQUEUE queue_ = nullptr;
  std::mutex lock_;
  std::vector<std::unique_ptr<Submitted>> requests_;
};

// Runs `bursts` bursts on each of `threads` threads at once.
template <typename Make>
void submitFrom(std::vector<std::thread>& running, int threads, int bursts, Endpoint& endpoint, Make make) {
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&endpoint, bursts, make] {
      for (int b = 0; b < bursts; ++b) {
        endpoint.burst(make);
        std::this_thread::yield();
      }
    });
  }
}

std::vector<uint8_t> numbered(int n, size_t size) {
  std::vector<uint8_t> bytes(size, static_cast<uint8_t>(n));
  bytes[0] = static_cast<uint8_t>(n >> 8);
  return bytes;
}

int numberOf(const uint8_t* bytes) {
  return (bytes[0] << 8) | bytes[1];
}

TEST_F(DataPathTest, EveryEndpointKeepsTheOrderOfItsQueue) {
  ServerBoxConfig config = boxConfig();
  config.optionMask = kOptions;
  config.devices.push_back(tethra::serverbox::isochronousSourceDevice(kSource));
  TcpBus& bus = startBoxAndBus(std::move(config));
  ASSERT_EQ(bus._claimOccupiedDevice(kSpeaker), device_commands::kClaimed);

  wdf_test::TestDriver driver;
  Endpoint bulkOut(driver, bus, kStick, kStickOut);
  Endpoint bulkIn(driver, bus, kStick, kStickIn);
  Endpoint interruptIn(driver, bus, kKeyboard, kKeyboardIn);
  Endpoint isocOut(driver, bus, kSpeaker, kSpeakerOut);
  Endpoint isocIn(driver, bus, kSource, kSourceIn);
  std::vector<std::thread> running;
  submitFrom(running, 3, 12, bulkOut, [](int n) { return UrbBuffer::bulkOrInterruptOut(numbered(n, 4)); });
  submitFrom(running, 2, 8, bulkIn, [](int n) { return UrbBuffer::bulkOrInterruptIn(ULONG(n + 1)); });
  submitFrom(running, 2, 4, interruptIn, [](int n) { return UrbBuffer::bulkOrInterruptIn(ULONG(n + 1)); });
  submitFrom(running, 2, 8, isocOut,
             [](int n) { return UrbBuffer::isochronousOut(1, kAudioPacket, numbered(n, kAudioPacket)); });
  submitFrom(running, 2, 6, isocIn,
             [](int n) { return UrbBuffer::isochronousIn(ULONG(1 + n % 4), kAudioPacket); });
  for (auto& thread : running) thread.join();

  // Enough data for every read of the loopback stick; the keyboard's reads beyond its two reports are
  // cancelled.
  auto feed = submit(bus, kStick, kStickOut, UrbBuffer::bulkOrInterruptOut(std::vector<uint8_t>(128 * 129)));
  ASSERT_TRUE(feed->wait());
  for (Endpoint* e : {&bulkOut, &bulkIn, &isocOut, &isocIn}) {
    for (const auto& r : e->requests()) {
      ASSERT_TRUE(r->wait());
      EXPECT_EQ(r->status(), STATUS_SUCCESS);
    }
  }
  ASSERT_TRUE(box().record().waitFor(
      [](const auto& c) { return !c.empty() && c[0].transfers(kKeyboard).size() >= 64; }, 60s));
  for (const auto& r : interruptIn.requests()) r->request->cancel();
  for (const auto& r : interruptIn.requests()) ASSERT_TRUE(r->wait());

  // What the box received, per endpoint, in arrival order.
  std::vector<int> outOrder;
  std::vector<int> inOrder;
  for (const auto& m : transfers(kStick)) {
    if (m.name == "USB_OUT_BULK_OUT_FUNC" && m.data.size() == 4) outOrder.push_back(numberOf(m.data.data()));
    if (m.name == "USB_OUT_BULK_IN_FUNC") inOrder.push_back(static_cast<int>(m.length) - 1);
  }
  std::vector<int> interruptOrder;
  for (const auto& m : transfers(kKeyboard)) {
    if (m.name == "USB_OUT_INTERRUPT_FUNC") interruptOrder.push_back(static_cast<int>(m.length) - 1);
  }
  std::vector<int> isocOutOrder;
  for (const auto& m : transfers(kSpeaker)) {
    // The body: per packet its 32-bit length and its bytes.
    for (size_t offset = 0; offset + 4 <= m.data.size();) {
      uint32_t length = 0;
      std::memcpy(&length, m.data.data() + offset, 4);
      offset += 4;
      if (length >= 2 && offset + length <= m.data.size()) isocOutOrder.push_back(numberOf(&m.data[offset]));
      offset += length;
    }
  }
  const auto inSequence = [](size_t count) {
    std::vector<int> expected(count);
    for (size_t i = 0; i < count; ++i) expected[i] = static_cast<int>(i);
    return expected;
  };
  EXPECT_EQ(outOrder, inSequence(bulkOut.requests().size()));
  EXPECT_EQ(inOrder, inSequence(bulkIn.requests().size()));
  EXPECT_EQ(interruptOrder, inSequence(interruptIn.requests().size()));
  EXPECT_EQ(isocOutOrder, inSequence(isocOut.requests().size()));

  // Isochronous IN: the box numbers its packets; the requests, in the queue's order, hold them in turn.
  uint32_t next = 0;
  for (size_t i = 0; i < isocIn.requests().size(); ++i) {
    const Submitted& s = *isocIn.requests()[i];
    const _URB_ISOCH_TRANSFER& iso = s.urb.urb().UrbIsochronousTransfer;
    for (ULONG k = 0; k < iso.NumberOfPackets; ++k) {
      uint32_t sequence = 0;
      ASSERT_GE(iso.IsoPacket[k].Length, 4u);
      std::memcpy(&sequence, s.urb.data().data() + iso.IsoPacket[k].Offset, 4);
      ASSERT_EQ(sequence, next++) << "request " << i << " packet " << k;
    }
  }
}

// Combined sends: while a writer holds the send lock, many threads submit to two endpoints; none of them
// waits, each request stays on its list, and the holder writes them all when it lets go, several
// messages a send. Each endpoint's requests reach the box in the order they were appended, and all
// complete.
TEST_F(DataPathTest, CombinedSendsKeepEachEndpointsOrder) {
  TcpBus& bus = startBoxAndBus(boxConfig());
  constexpr int kThreads = 4;
  constexpr int kEach = 8;
  struct Ordered {
    std::mutex lock;  // the number and the append go together: numbers are the list's order
    std::vector<std::unique_ptr<Submitted>> requests;
  };
  Ordered out;
  Ordered in;
  bus.acquireSendLock();  // a writer in the middle of a long message
  const size_t sendsBefore = kernel::wskCompletedCalls(kernel::WskCall::kSend);
  std::vector<std::thread> running;
  for (int t = 0; t < 2 * kThreads; ++t) {
    running.emplace_back([&bus, &out, &in, t] {
      Ordered& mine = t % 2 == 0 ? out : in;
      for (int i = 0; i < kEach; ++i) {
        std::lock_guard lock(mine.lock);
        const int n = static_cast<int>(mine.requests.size());
        mine.requests.push_back(
            &mine == &out ? submit(bus, kStick, kStickOut, UrbBuffer::bulkOrInterruptOut(numbered(n, 4)))
                          : submit(bus, kStick, kStickIn, UrbBuffer::bulkOrInterruptIn(ULONG(n + 1))));
      }
    });
  }
  for (auto& thread : running) thread.join();
  EXPECT_EQ(kernel::wskCompletedCalls(kernel::WskCall::kSend), sendsBefore);  // nobody wrote meanwhile
  bus.releaseSendLock();
  // 64 messages, at most 32 a send, and perhaps a keep-alive.
  EXPECT_LE(kernel::wskCompletedCalls(kernel::WskCall::kSend) - sendsBefore, 3u);

  auto feed = submit(bus, kStick, kStickOut, UrbBuffer::bulkOrInterruptOut(std::vector<uint8_t>(64 * 65)));
  ASSERT_TRUE(feed->wait());
  for (Ordered* e : {&out, &in}) {
    for (const auto& r : e->requests) {
      ASSERT_TRUE(r->wait());
      EXPECT_EQ(r->status(), STATUS_SUCCESS);
    }
  }
  std::vector<int> outOrder;
  std::vector<int> inOrder;
  for (const auto& m : transfers(kStick)) {
    if (m.name == "USB_OUT_BULK_OUT_FUNC" && m.data.size() == 4) outOrder.push_back(numberOf(m.data.data()));
    if (m.name == "USB_OUT_BULK_IN_FUNC") inOrder.push_back(static_cast<int>(m.length) - 1);
  }
  std::vector<int> expected(kThreads * kEach);
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<int>(i);
  EXPECT_EQ(outOrder, expected);
  EXPECT_EQ(inOrder, expected);
}

}  // namespace
}  // namespace data_path_testing
