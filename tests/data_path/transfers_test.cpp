// Transfers through TcpBus::startIO against the simulated box: bulk loopback whole and in parts, with
// and without streams, lying completions, control requests and the cached configuration, refusals,
// cancel and cleanup, a mass-storage round trip.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <numeric>

#include "driver/device_commands.h"
#include "driver/transfer_completion.h"
#include "platform/kernel/debug_print.h"
#include "platform/kernel/irql.h"
#include "tests/data_path/data_path_support.h"

namespace data_path_testing {
namespace {

using kernel::usb::UrbBuffer;

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

USB_DEFAULT_PIPE_SETUP_PACKET setup(UCHAR type, UCHAR request, USHORT value, USHORT index, USHORT length) {
  return {type, request, value, index, length};
}

struct LoopbackCase {
  const char* name;
  uint32_t optionMask;
  uint32_t partBytes;
  size_t written;
  ULONG asked;
  size_t expected;
};

class Loopback : public DataPathTest, public ::testing::WithParamInterface<LoopbackCase> {};

TEST_P(Loopback, OutThenIn) {
  const LoopbackCase& c = GetParam();
  ServerBoxConfig config = boxConfig();
  config.optionMask = c.optionMask;
  config.bulkInPartBytes = c.partBytes;
  TcpBus& bus = startBoxAndBus(std::move(config));
  const auto data = pattern(c.written, 3);
  auto out = submit(bus, kStick, kStickOut, UrbBuffer::bulkOrInterruptOut(data));
  ASSERT_TRUE(out->wait());
  EXPECT_EQ(out->status(), STATUS_SUCCESS);
  EXPECT_EQ(out->urb.urb().UrbBulkOrInterruptTransfer.TransferBufferLength, c.written);
  for (int round = 0; round < 2; ++round) {
    auto in = submit(bus, kStick, kStickIn, UrbBuffer::bulkOrInterruptIn(c.asked));
    if (round == 1) {
      // Nothing left: the request waits until more data is written.
      auto more = submit(bus, kStick, kStickOut, UrbBuffer::bulkOrInterruptOut(data));
      ASSERT_TRUE(more->wait());
    }
    ASSERT_TRUE(in->wait());
    EXPECT_EQ(in->status(), STATUS_SUCCESS);
    EXPECT_EQ(in->urbStatus(), USBD_STATUS_SUCCESS);
    const auto got = in->data();
    ASSERT_EQ(got.size(), c.expected);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
  }
  const bool streams = (c.optionMask & wire::TUNNEL_OPTION_STREAMS) != 0;
  for (const auto& m : transfers(kStick)) EXPECT_EQ(m.streamForm, streams) << m.name;
}

INSTANTIATE_TEST_SUITE_P(Bulk, Loopback,
                         ::testing::Values(LoopbackCase{"Short", 0x5D7, 0, 13, 512, 13},
                                           LoopbackCase{"Exact", 0x5D7, 0, 512, 512, 512},
                                           LoopbackCase{"ShortNoStreams", 0x1D7, 0, 13, 512, 13},
                                           LoopbackCase{"SplitStreams", 0x5D7, 100, 300, 512, 300},
                                           LoopbackCase{"SplitNoStreams", 0x1D7, 64, 4096, 4096, 4096},
                                           LoopbackCase{"SplitLarge", 0x5D7, 1000, 65536, 65536, 65536}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DataPathTest, LongerAnswerIsCutAndStreamStaysInStep) {
  ServerBoxConfig config = boxConfig();
  config.script =
      tethra::serverbox::HostileScript::parse("transfer send answer ep=0x81 func=0x10 datalen=600\n");
  TcpBus& bus = startBoxAndBus(std::move(config));
  const auto data = pattern(20, 9);
  for (int round = 0; round < 2; ++round) {
    auto out = submit(bus, kStick, kStickOut, UrbBuffer::bulkOrInterruptOut(data));
    ASSERT_TRUE(out->wait());
    auto in = submit(bus, kStick, kStickIn, UrbBuffer::bulkOrInterruptIn(512));
    ASSERT_TRUE(in->wait());
    const auto got = in->data();
    ASSERT_EQ(got.size(), 512u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
    EXPECT_EQ(got[100], 0xA5);
  }
}

TEST_F(DataPathTest, LengthWordAboveLimitEndsTheConnection) {
  ServerBoxConfig config = boxConfig();
  config.script =
      tethra::serverbox::HostileScript::parse("transfer send answer ep=0x81 func=0x10 lenword=0x7FFFFFFF\n");
  TcpBus& bus = startBoxAndBus(std::move(config));
  auto out = submit(bus, kStick, kStickOut, UrbBuffer::bulkOrInterruptOut(pattern(8, 1)));
  ASSERT_TRUE(out->wait());
  auto in = submit(bus, kStick, kStickIn, UrbBuffer::bulkOrInterruptIn(512));
  ASSERT_TRUE(in->wait());
  // Taken by the bus's cleanup, not by the lying completion.
  EXPECT_EQ(in->status(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(in->urbStatus(), USBD_STATUS_DEVICE_GONE);
}

TEST_F(DataPathTest, UnknownFunctionAndOrphanCompletions) {
  const kernel::DebugPrintCapture log;
  ServerBoxConfig config = boxConfig();
  config.optionMask &= ~wire::TUNNEL_OPTION_STREAMS;  // the raw completions below carry no stream bytes
  TcpBus& bus = startBoxAndBus(std::move(config));
  // A data completion for an OUT endpoint, a transferred count with nothing pending: both dropped.
  box().sendRaw({0x82, 0x12, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 1, 2, 3});
  box().sendRaw({0x82, 0x91, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  box().sendRaw({0x82, 0x20 | 0x02, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00});
  // Read before the requests below exist, or they would be the ones answered.
  ASSERT_TRUE(log.waitFor("no original IRP", 3));
  auto out = submit(bus, kStick, kStickOut, UrbBuffer::bulkOrInterruptOut(pattern(4, 1)));
  ASSERT_TRUE(out->wait());
  EXPECT_EQ(out->status(), STATUS_SUCCESS);
  auto back = submit(bus, kStick, kStickIn, UrbBuffer::bulkOrInterruptIn(64));
  ASSERT_TRUE(back->wait());
  EXPECT_EQ(back->data().size(), 4u);
  // An undefined function: the stream cannot go on.
  auto in = submit(bus, kStick, kStickIn, UrbBuffer::bulkOrInterruptIn(64));
  box().sendRaw({0x82, 0x81 | 0x70});
  ASSERT_TRUE(in->wait());
  EXPECT_EQ(in->urbStatus(), USBD_STATUS_DEVICE_GONE);
}

TEST_F(DataPathTest, ControlRequests) {
  TcpBus& bus = startBoxAndBus(boxConfig());
  // The cached configuration: nothing is written.
  auto small = submit(bus, kStick, 0x80, UrbBuffer::controlTransfer(setup(0x80, 6, 0x0200, 0, 9)));
  ASSERT_TRUE(small->wait());
  EXPECT_EQ(small->status(), STATUS_SUCCESS);
  EXPECT_EQ(small->data(), (std::vector<uint8_t>{0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32}));
  auto whole = submit(bus, kStick, 0x80, UrbBuffer::controlTransfer(setup(0x80, 6, 0x0200, 0, 255)));
  ASSERT_TRUE(whole->wait());
  EXPECT_EQ(whole->data().size(), 0x20u);  // wTotalLength, not the buffer
  // Device descriptor from the box.
  auto device = submit(bus, kStick, 0x80, UrbBuffer::controlTransfer(setup(0x80, 6, 0x0100, 0, 18)));
  ASSERT_TRUE(device->wait());
  ASSERT_EQ(device->data().size(), 18u);
  EXPECT_EQ(device->data()[8], 0x51);
  // Set configuration goes out as its own 4-byte message.
  auto config = submit(bus, kStick, 0x00, UrbBuffer::controlTransfer(setup(0x00, 9, 1, 0, 0)));
  ASSERT_TRUE(config->wait());
  EXPECT_EQ(config->status(), STATUS_SUCCESS);
  const auto sent = transfers(kStick);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].raw, (std::vector<uint8_t>{0x82, 0x30, 0x01, 0x00}));
  // A stall of an unknown request maps to the stall status.
  auto stall = submit(bus, kStick, 0x80, UrbBuffer::controlTransfer(setup(0xC0, 0x77, 0, 0, 4)));
  ASSERT_TRUE(stall->wait());
  EXPECT_EQ(stall->status(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(stall->urbStatus(), USBD_STATUS_STALL_PID);
}

TEST_F(DataPathTest, RequestsThatCannotBeSentAreCompleted) {
  TcpBus& bus = startBoxAndBus(boxConfig());
  struct Case {
    const char* name;
    UCHAR devNO;
    UCHAR endpoint;
    std::function<UrbBuffer()> make;
    NTSTATUS status;
  };
  const Case cases[] = {
      {"control above 64 KiB", kStick, 0x00,
       [] { return UrbBuffer::controlTransfer(setup(0x40, 1, 0, 0, 0), std::vector<uint8_t>(70000)); },
       STATUS_INVALID_PARAMETER},
      {"interrupt above 64 KiB", kKeyboard, 0x81, [] { return UrbBuffer::bulkOrInterruptIn(70000); },
       STATUS_INVALID_PARAMETER},
      {"isochronous on a bulk endpoint", kStick, 0x81, [] { return UrbBuffer::isochronousIn(2, 8); },
       STATUS_INVALID_PARAMETER},
      {"no such device", 77, 0x81, [] { return UrbBuffer::bulkOrInterruptIn(8); }, STATUS_UNSUCCESSFUL},
      {"unsupported function", kStick, 0x81,
       [] { return UrbBuffer(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE); }, STATUS_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    auto request = submit(bus, c.devNO, c.endpoint, c.make());
    ASSERT_TRUE(request->wait()) << c.name;
    EXPECT_EQ(request->status(), c.status) << c.name;
  }
  kernel::poolFailTag(PendingNode::kTag);
  auto noMemory = submit(bus, kStick, kStickIn, UrbBuffer::bulkOrInterruptIn(8));
  kernel::poolClearFailures();
  ASSERT_TRUE(noMemory->wait());
  EXPECT_EQ(noMemory->status(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(transfers(kStick).empty());
}

TEST_F(DataPathTest, CancelWrittenAndUnwrittenRequests) {
  TcpBus& bus = startBoxAndBus(boxConfig());
  auto waiting = submit(bus, kStick, kStickIn, UrbBuffer::bulkOrInterruptIn(64));
  ASSERT_TRUE(box().record().waitFor(
      [](const auto& c) { return !c.empty() && c[0].transfers(kStick).size() == 1; }, 60s));
  waiting->request->cancel();
  ASSERT_TRUE(waiting->wait());
  EXPECT_EQ(waiting->status(), STATUS_CANCELLED);
  EXPECT_EQ(waiting->urbStatus(), USBD_STATUS_CANCELED);
  const auto sent = transfers(kStick);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].function, wire::USB_OUT_CANCEL_URB_FUNC);
  EXPECT_EQ(sent[1].streamForm, true);

  // Queued for the sender thread, which cannot write while the send lock is held: cancelled on its
  // list, and never written.
  bus.acquireSendLock();
  std::unique_ptr<Submitted> unwritten;
  {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    unwritten = submit(bus, kStick, kStickIn, UrbBuffer::bulkOrInterruptIn(64));
    KeLowerIrql(old);
  }
  EXPECT_FALSE(unwritten->request->completed());
  unwritten->request->cancel();
  const bool unwrittenDone = unwritten->wait();
  bus.releaseSendLock();
  ASSERT_TRUE(unwrittenDone);
  EXPECT_EQ(unwritten->status(), STATUS_CANCELLED);

  // Cancelled before startIO: completed at once, nothing written.
  auto early = makeRequest(UrbBuffer::bulkOrInterruptIn(64));
  early->request->cancel();
  bus.startIO(kStick, kStickIn, early->request->handle());
  ASSERT_TRUE(early->wait());
  EXPECT_EQ(early->status(), STATUS_CANCELLED);

  // Neither reached the box: the next read is the third message, and it gets the data.
  auto out = submit(bus, kStick, kStickOut, UrbBuffer::bulkOrInterruptOut(pattern(5, 3)));
  ASSERT_TRUE(out->wait());
  auto next = submit(bus, kStick, kStickIn, UrbBuffer::bulkOrInterruptIn(64));
  ASSERT_TRUE(next->wait());
  EXPECT_EQ(next->data(), pattern(5, 3));
  const auto all = transfers(kStick);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3].function, wire::USB_OUT_BULK_IN_FUNC);
}

// A writer that keeps the send lock without sending a byte: a request from a raised caller, which the IRP
// sender thread writes, is held up for a bounded time only (that thread's wait gives up after a whole
// period without progress and fails the request unwritten). A request from a caller at PASSIVE_LEVEL
// does not wait at all: it stays on its list for the lock's holder, which writes it when it lets go.
TEST_F(DataPathTest, DataPathWaitsForTheSendLockForABoundedTime) {
  kernel::ManualClock& clock = useManualClock();
  ServerBoxConfig config = boxConfig();
  config.optionMask &= ~wire::TUNNEL_OPTION_RECV_TIMEOUT;  // no timed receive among the timed waiters
  TcpBus& bus = startBoxAndBus(std::move(config));
  bus.acquireSendLock();
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  auto stuck = submit(bus, kStick, kStickOut, UrbBuffer::bulkOrInterruptOut(pattern(5, 0)));
  KeLowerIrql(old);
  // Timed waiters: the keep-alive's interval, and the sender thread's wait for the send lock.
  ASSERT_TRUE(clock.waitForTimedWaiters(2));
  clock.advance(std::chrono::milliseconds(TcpBus::kSendLockTimeoutMs));
  const bool failed = stuck->wait();
  ASSERT_TRUE(failed);
  EXPECT_EQ(stuck->status(), STATUS_IO_TIMEOUT);
  EXPECT_EQ(stuck->urbStatus(), USBD_STATUS_TIMEOUT);

  // From another caller's thread: the mutex's owner would take it again and write at once.
  auto next = std::async(std::launch::async, [&] {
                return submit(bus, kStick, kStickOut, UrbBuffer::bulkOrInterruptOut(pattern(7, 3)));
              }).get();
  EXPECT_FALSE(next->request->completed());
  bus.releaseSendLock();
  ASSERT_TRUE(next->wait());
  EXPECT_EQ(next->status(), STATUS_SUCCESS);
  const auto sent = transfers(kStick);
  ASSERT_EQ(sent.size(), 1u) << "the failed request was never written";
  EXPECT_EQ(sent[0].data, pattern(7, 3));
}

// A command waits for the send lock as long as the writer holding it moves bytes, as the data path
// does: a claim behind a slow but progressing write does not fail on a healthy bus.
TEST_F(DataPathTest, ACommandWaitsBehindAWriterThatMakesProgress) {
  kernel::ManualClock& clock = useManualClock();
  ServerBoxConfig config = boxConfig();
  // No timed receive among the timed waiters; the write below is in the form without streams.
  config.optionMask &= ~(wire::TUNNEL_OPTION_RECV_TIMEOUT | wire::TUNNEL_OPTION_STREAMS);
  TcpBus& bus = startBoxAndBus(std::move(config));
  const UCHAR devNO = box().devices().back().devNO;
  bus.acquireSendLock();
  auto claim = std::async(std::launch::async, [&] { return bus._claimOccupiedDevice(devNO); });
  // Timed waiters: the keep-alive's interval, and the claim's wait for the send lock.
  ASSERT_TRUE(clock.waitForTimedWaiters(2));
  // The writer moves bytes: a whole message the box takes (its answer finds no request and is dropped).
  std::vector<uint8_t> write;
  ASSERT_TRUE(wire::encodeBulkOut(write, kStick, kStickOut, pattern(64, 1), std::nullopt));
  LONG result = 0;
  ASSERT_TRUE(bus.sendLocked(write.data(), static_cast<ULONG>(write.size()), result));
  clock.advance(std::chrono::milliseconds(TcpBus::kSendLockTimeoutMs));
  EXPECT_EQ(claim.wait_for(200ms), std::future_status::timeout) << "the claim still waits";
  bus.releaseSendLock();
  ASSERT_EQ(claim.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(claim.get(), device_commands::kClaimed);
}

TEST_F(DataPathTest, CancelAnswerGoesToTheCancelledRead) {
  TcpBus& bus = startBoxAndBus(boxConfig());
  auto first = submit(bus, kStick, kStickIn, UrbBuffer::bulkOrInterruptIn(64));
  auto second = submit(bus, kStick, kStickIn, UrbBuffer::bulkOrInterruptIn(64));
  ASSERT_TRUE(box().record().waitFor(
      [](const auto& c) { return !c.empty() && c[0].transfers(kStick).size() == 2; }, 60s));
  second->request->cancel();
  ASSERT_TRUE(second->wait());
  EXPECT_EQ(second->status(), STATUS_CANCELLED);
  EXPECT_FALSE(first->request->completed());
  auto out = submit(bus, kStick, kStickOut, UrbBuffer::bulkOrInterruptOut(pattern(7, 2)));
  ASSERT_TRUE(out->wait());
  ASSERT_TRUE(first->wait());
  EXPECT_EQ(first->status(), STATUS_SUCCESS);
  EXPECT_EQ(first->data(), pattern(7, 2));
}

// Completions whose form does not fit the request: the request still ends, with no bytes that never
// came, and the stream stays in step.
struct MisfitCase {
  const char* name;
  const char* script;
  UCHAR endpoint;
  USB_DEFAULT_PIPE_SETUP_PACKET setup;
  std::vector<uint8_t> outData;
};

class MisfitCompletion : public DataPathTest, public ::testing::WithParamInterface<MisfitCase> {};

TEST_P(MisfitCompletion, CompletesWithNoLength) {
  const MisfitCase& c = GetParam();
  ServerBoxConfig config = boxConfig();
  config.script = tethra::serverbox::HostileScript::parse(c.script);
  TcpBus& bus = startBoxAndBus(std::move(config));
  auto request = submit(bus, kStick, c.endpoint, UrbBuffer::controlTransfer(c.setup, c.outData));
  ASSERT_TRUE(request->wait());
  EXPECT_EQ(request->urb.urb().UrbControlTransfer.TransferBufferLength, 0u);
  auto device = submit(bus, kStick, 0x80, UrbBuffer::controlTransfer(setup(0x80, 6, 0x0100, 0, 18)));
  ASSERT_TRUE(device->wait());
  EXPECT_EQ(device->status(), STATUS_SUCCESS);
  EXPECT_EQ(device->data().size(), 18u);
}

INSTANTIATE_TEST_SUITE_P(
    Control, MisfitCompletion,
    ::testing::Values(
        MisfitCase{"DataForOut",
                   "transfer send answer raw:010203 dev=2 ep=0x00 nth=1 funcep=0x10 lenword=3\n",
                   0x00,
                   setup(0x40, 0x33, 0, 0, 2),
                   {7, 8}},
        MisfitCase{"CountForIn",
                   "transfer send answer dev=2 ep=0x80 nth=1 funcep=0xA0 datalen=0 lenword=18\n",
                   0x80,
                   setup(0x80, 6, 0x0100, 0, 18),
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DataPathTest, BusEndCompletesPendingRequests) {
  TcpBus& bus = startBoxAndBus(boxConfig());
  std::vector<std::unique_ptr<Submitted>> pending;
  for (int i = 0; i < 3; ++i)
    pending.push_back(submit(bus, kStick, kStickIn, UrbBuffer::bulkOrInterruptIn(64)));
  {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    pending.push_back(submit(bus, kStick, kStickIn, UrbBuffer::bulkOrInterruptIn(64)));
    KeLowerIrql(old);
  }
  bus.disconnectSession();
  for (auto& p : pending) {
    ASSERT_TRUE(p->wait());
    EXPECT_EQ(p->status(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(p->urbStatus(), USBD_STATUS_DEVICE_GONE);
  }
}

// Bulk-only transport built here, so that a misreading in the box is not mirrored.
std::vector<uint8_t> commandBlockWrapper(uint32_t tag, uint32_t length, bool in, std::vector<uint8_t> cb) {
  std::vector<uint8_t> w(31, 0);
  wire::storeLe32(w.data(), 0x43425355);
  wire::storeLe32(w.data() + 4, tag);
  wire::storeLe32(w.data() + 8, length);
  w[12] = in ? 0x80 : 0x00;
  w[14] = static_cast<uint8_t>(cb.size());
  std::copy(cb.begin(), cb.end(), w.begin() + 15);
  return w;
}

std::vector<uint8_t> readWrite10(uint8_t op, uint32_t lba, uint16_t blocks) {
  return {op,           0, uint8_t(lba >> 24),   uint8_t(lba >> 16), uint8_t(lba >> 8),
          uint8_t(lba), 0, uint8_t(blocks >> 8), uint8_t(blocks)};
}

TEST_F(DataPathTest, MassStorageWriteThenRead) {
  TcpBus& bus = startBoxAndBus(boxConfig(true));
  const auto block = pattern(512, 42);
  auto expectStatus = [&](uint32_t tag) {
    auto csw = submit(bus, kStick, kStickIn, UrbBuffer::bulkOrInterruptIn(13));
    ASSERT_TRUE(csw->wait());
    const auto bytes = csw->data();
    ASSERT_EQ(bytes.size(), 13u);
    EXPECT_EQ(wire::loadLe32(bytes.data()), 0x53425355u);
    EXPECT_EQ(wire::loadLe32(bytes.data() + 4), tag);
    EXPECT_EQ(bytes[12], 0) << "command failed";
  };
  // WRITE(10): wrapper, data and status submitted back to back, as a class driver queues them.
  auto cbw =
      submit(bus, kStick, kStickOut,
             UrbBuffer::bulkOrInterruptOut(commandBlockWrapper(1, 512, false, readWrite10(0x2A, 5, 1))));
  auto data = submit(bus, kStick, kStickOut, UrbBuffer::bulkOrInterruptOut(block));
  ASSERT_TRUE(cbw->wait());
  ASSERT_TRUE(data->wait());
  expectStatus(1);
  auto readCbw =
      submit(bus, kStick, kStickOut,
             UrbBuffer::bulkOrInterruptOut(commandBlockWrapper(2, 512, true, readWrite10(0x28, 5, 1))));
  auto readData = submit(bus, kStick, kStickIn, UrbBuffer::bulkOrInterruptIn(512));
  ASSERT_TRUE(readCbw->wait());
  ASSERT_TRUE(readData->wait());
  EXPECT_EQ(readData->data(), block);
  expectStatus(2);
}

}  // namespace
}  // namespace data_path_testing
