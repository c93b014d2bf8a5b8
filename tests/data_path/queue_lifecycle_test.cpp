// Pending requests over their whole life: the automatic interrupt IN the box keeps repeating, the
// stream-op answers, and the release or removal of a device with requests pending.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "driver/device_commands.h"
#include "driver/usb_device.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/wsk.h"
#include "tests/data_path/data_path_support.h"

namespace data_path_testing {
namespace {

using kernel::usb::UrbBuffer;
using tethra::serverbox::ClientMessage;

size_t countFunction(const std::vector<ClientMessage>& messages, uint8_t function) {
  size_t n = 0;
  for (const auto& m : messages) n += m.function == function && m.directionIn ? 1 : 0;
  return n;
}

constexpr uint8_t kInterruptFunction = 0x30;

std::unique_ptr<Submitted> submitRaised(TcpBus& bus, UCHAR devNO, UCHAR endpoint, UrbBuffer urb) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  auto submitted = submit(bus, devNO, endpoint, std::move(urb));
  KeLowerIrql(old);
  return submitted;
}

void expectGone(const std::vector<std::unique_ptr<Submitted>>& requests, const char* what) {
  for (size_t i = 0; i < requests.size(); ++i) {
    ASSERT_TRUE(requests[i]->wait()) << what << " request " << i;
    EXPECT_EQ(requests[i]->status(), STATUS_UNSUCCESSFUL) << what << " request " << i;
    EXPECT_EQ(requests[i]->urbStatus(), USBD_STATUS_DEVICE_GONE) << what << " request " << i;
  }
}

TEST_F(DataPathTest, AutomaticInterruptInIsAskedOnceAndAgainAfterAnError) {
  ServerBoxConfig config = boxConfig();
  // The third interrupt answer of the keyboard fails; the box then stops repeating it.
  config.script =
      tethra::serverbox::HostileScript::parse("transfer send answer dev=1 ep=0x81 nth=3 status=-304\n");
  TcpBus& bus = startBoxAndBus(std::move(config));
  // Both wait on the endpoint before the box can answer: held back behind the send lock, the keyboard's
  // release report would otherwise find only the first request if the second came late.
  bus.acquireSendLock();
  auto first = submitRaised(bus, kKeyboard, 0x81, UrbBuffer::bulkOrInterruptIn(8));
  auto second = submitRaised(bus, kKeyboard, 0x81, UrbBuffer::bulkOrInterruptIn(8));
  bus.releaseSendLock();
  ASSERT_TRUE(box().record().waitFor(
      [](const auto& c) { return !c.empty() && c[0].transfers(kKeyboard).size() == 1; }, 60s));
  // Both answered by the one running request, oldest first: the keyboard's own key press and release.
  ASSERT_TRUE(first->wait());
  EXPECT_EQ(first->status(), STATUS_SUCCESS);
  EXPECT_EQ(first->data(), (std::vector<uint8_t>{0, 0, 4, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(second->wait());
  EXPECT_EQ(second->status(), STATUS_SUCCESS);
  EXPECT_EQ(second->data(), std::vector<uint8_t>(8, 0));
  EXPECT_EQ(countFunction(transfers(kKeyboard), kInterruptFunction), 1u);

  // The third answer is an error: the waiting request is asked for with a message of its own.
  auto failed = submit(bus, kKeyboard, 0x81, UrbBuffer::bulkOrInterruptIn(8));
  auto waiting = submit(bus, kKeyboard, 0x81, UrbBuffer::bulkOrInterruptIn(8));
  const std::vector<uint8_t> report1{0, 0, 5, 0, 0, 0, 0, 0};
  const std::vector<uint8_t> report2{0, 0, 6, 0, 0, 0, 0, 0};
  ASSERT_TRUE(box().queueHidReport(kKeyboard, 0x81, report1));
  ASSERT_TRUE(failed->wait());
  EXPECT_EQ(failed->status(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(failed->urbStatus(), USBD_STATUS_STALL_PID);
  ASSERT_TRUE(box().record().waitFor(
      [](const auto& c) { return !c.empty() && c[0].transfers(kKeyboard).size() == 2; }, 60s));
  ASSERT_TRUE(box().queueHidReport(kKeyboard, 0x81, report2));
  ASSERT_TRUE(waiting->wait());
  EXPECT_EQ(waiting->status(), STATUS_SUCCESS);
  EXPECT_EQ(waiting->data(), report2);
  EXPECT_EQ(countFunction(transfers(kKeyboard), kInterruptFunction), 2u);
}

void abortEndpoint(TcpBus& bus, UCHAR devNO, UCHAR endpoint) {
  USBDevice* device = bus.getAndIncRefUsbDeviceByNo(devNO, "test", __LINE__);
  ASSERT_NE(device, nullptr);
  bus.abortEndpoint(*device, endpoint);
  device->decRef("test", __LINE__);
}

bool waitForCancel(ServerBox& box, UCHAR devNO, size_t count) {
  return box.record().waitFor(
      [devNO, count](const auto& c) {
        if (c.empty()) return false;
        size_t n = 0;
        for (const auto& m : c[0].transfers(devNO)) {
          n += m.endpoint != 0 && m.function == wire::USB_OUT_CANCEL_URB_FUNC ? 1 : 0;
        }
        return n >= count;
      },
      60s);
}

// An abort completes what the server has not answered yet; the server's late answer to it must not be
// taken for the answer to the next request.
TEST_F(DataPathTest, AbortedBulkReadIsCancelledAndItsLateAnswerAbsorbed) {
  TcpBus& bus = startBoxAndBus(boxConfig());
  auto read = submit(bus, kStick, kStickIn, UrbBuffer::bulkOrInterruptIn(64));
  ASSERT_TRUE(box().record().waitFor(
      [](const auto& c) { return !c.empty() && c[0].transfers(kStick).size() == 1; }, 60s));
  abortEndpoint(bus, kStick, kStickIn);
  ASSERT_TRUE(read->wait());
  EXPECT_EQ(read->urbStatus(), USBD_STATUS_DEVICE_GONE);
  ASSERT_TRUE(waitForCancel(box(), kStick, 1));
  // Written after the abort with no read pending: kept by the device for the next read.
  const std::vector<uint8_t> data{1, 2, 3, 4, 5};
  auto out = submit(bus, kStick, kStickOut, UrbBuffer::bulkOrInterruptOut(data));
  ASSERT_TRUE(out->wait());
  auto next = submit(bus, kStick, kStickIn, UrbBuffer::bulkOrInterruptIn(64));
  ASSERT_TRUE(next->wait());
  EXPECT_EQ(next->status(), STATUS_SUCCESS);
  EXPECT_EQ(next->data(), data);
}

// OUT data goes out from the request's own buffer, so the request is never completed (its buffer given
// back) while its send is still going on, whatever wants it meanwhile: an abort waits for the send.
TEST_F(DataPathTest, AbortedWriteIsCompletedOnlyOnceItsDataIsNoLongerBeingSent) {
  kernel::ManualClock& clock = useManualClock();
  ServerBoxConfig config = boxConfig();
  config.optionMask &= ~wire::TUNNEL_OPTION_RECV_TIMEOUT;  // no timed receive among the timed waiters
  TcpBus& bus = startBoxAndBus(std::move(config));
  auto out = makeRequest(UrbBuffer::bulkOrInterruptOut(std::vector<uint8_t>(4096, 0x3C)));
  kernel::wskStallNext(kernel::WskCall::kSend);
  auto writing =
      std::async(std::launch::async, [&] { bus.startIO(kStick, kStickOut, out->request->handle()); });
  // Timed waiters: the keep-alive's interval, and the stalled send's progress limit.
  ASSERT_TRUE(clock.waitForTimedWaiters(2));
  abortEndpoint(bus, kStick, kStickOut);
  EXPECT_FALSE(out->request->completed()) << "completed while its data was still being sent";
  // The send makes no progress for a whole period: it fails, and the abort's completion follows.
  clock.advance(std::chrono::milliseconds(TCPTunnel::kReceiveTimeoutMs));
  ASSERT_EQ(writing.wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(out->wait());
  EXPECT_EQ(out->urbStatus(), USBD_STATUS_DEVICE_GONE);
}

TEST_F(DataPathTest, AbortStopsTheAutomaticInterruptIn) {
  TcpBus& bus = startBoxAndBus(boxConfig());
  ASSERT_TRUE(bus.agreed(wire::TUNNEL_OPTION_AUTO_INTR_XFER));
  // Both wait on the endpoint before the box can answer, or the release report could come before the
  // second request and find no request.
  bus.acquireSendLock();
  auto press = submitRaised(bus, kKeyboard, 0x81, UrbBuffer::bulkOrInterruptIn(8));
  auto release = submitRaised(bus, kKeyboard, 0x81, UrbBuffer::bulkOrInterruptIn(8));
  bus.releaseSendLock();
  ASSERT_TRUE(press->wait());
  ASSERT_TRUE(release->wait());
  auto waiting = submit(bus, kKeyboard, 0x81, UrbBuffer::bulkOrInterruptIn(8));
  abortEndpoint(bus, kKeyboard, 0x81);
  ASSERT_TRUE(waiting->wait());
  EXPECT_EQ(waiting->urbStatus(), USBD_STATUS_DEVICE_GONE);
  ASSERT_TRUE(waitForCancel(box(), kKeyboard, 1));
  // The next request starts the repeat again and gets the next report.
  auto next = submit(bus, kKeyboard, 0x81, UrbBuffer::bulkOrInterruptIn(8));
  ASSERT_TRUE(box().record().waitFor(
      [](const auto& c) { return !c.empty() && countFunction(c[0].transfers(kKeyboard), 0x30) == 2; }, 60s));
  const std::vector<uint8_t> report{0, 0, 7, 0, 0, 0, 0, 0};
  ASSERT_TRUE(box().queueHidReport(kKeyboard, 0x81, report));
  ASSERT_TRUE(next->wait());
  EXPECT_EQ(next->status(), STATUS_SUCCESS);
  EXPECT_EQ(next->data(), report);
}

// A device that answers no control request cannot hold up an abort of its default endpoint or a
// cancel: control transfers in both directions end here.
TEST_F(DataPathTest, WrittenControlRequestsOfASilentDeviceEndOnAbortAndCancel) {
  TcpBus& bus = startBoxAndBus(boxConfig());
  tethra::serverbox::CommandAnswers silent;
  silent.silent = true;
  box().setCommandAnswers(kStick, silent);
  auto in = submit(bus, kStick, 0x80, UrbBuffer::controlTransfer({0x80, 6, 0x0100, 0, 18}));
  auto out = submit(bus, kStick, 0x00, UrbBuffer::controlTransfer({0x40, 0x33, 0, 0, 2}, {1, 2}));
  auto cancelled = submit(bus, kStick, 0x80, UrbBuffer::controlTransfer({0x80, 6, 0x0300, 0, 64}));
  ASSERT_TRUE(box().record().waitFor(
      [](const auto& c) { return !c.empty() && c[0].transfers(kStick).size() == 3; }, 60s));
  cancelled->request->cancel();
  ASSERT_TRUE(cancelled->wait());
  EXPECT_EQ(cancelled->status(), STATUS_CANCELLED);
  EXPECT_EQ(cancelled->urbStatus(), USBD_STATUS_CANCELED);
  EXPECT_FALSE(in->request->completed());
  abortEndpoint(bus, kStick, 0x00);
  ASSERT_TRUE(in->wait());
  ASSERT_TRUE(out->wait());
  EXPECT_EQ(in->urbStatus(), USBD_STATUS_DEVICE_GONE);
  EXPECT_EQ(out->urbStatus(), USBD_STATUS_DEVICE_GONE);
  // Control transfers have no cancel message: nothing more was written.
  EXPECT_EQ(transfers(kStick).size(), 3u);
}

struct StreamOpCase {
  const char* name;
  bool open;        // the request: open or close
  uint8_t action;   // the answer's action
  uint8_t granted;  // the answer's stream count
  NTSTATUS status;
  USBD_STATUS urbStatus;
};

class StreamOpAnswer : public DataPathTest, public ::testing::WithParamInterface<StreamOpCase> {};

TEST_P(StreamOpAnswer, CompletesTheRequestItAnswers) {
  const StreamOpCase& c = GetParam();
  TcpBus& bus = startBoxAndBus(boxConfig());
  tethra::serverbox::CommandAnswers silent;
  silent.silent = true;
  box().setCommandAnswers(kStick, silent);
  auto request = submit(bus, kStick, kStickIn,
                        c.open ? UrbBuffer::openStaticStreams(4) : UrbBuffer::closeStaticStreams());
  // A bulk request of the same endpoint is not taken by the answer.
  auto bulk = submit(bus, kStick, kStickIn, UrbBuffer::bulkOrInterruptIn(8));
  ASSERT_TRUE(box().record().waitFor(
      [](const auto& conns) {
        if (conns.empty()) return false;
        size_t ops = 0;
        for (const auto& m : conns[0].messages) ops += m.op == 14 ? 1 : 0;
        return ops == 1 && conns[0].transfers(kStick).size() == 1;
      },
      60s));
  box().sendStreamOp(kStick, kStickIn, c.granted, c.action);
  ASSERT_TRUE(request->wait());
  EXPECT_EQ(request->status(), c.status);
  EXPECT_EQ(request->urbStatus(), c.urbStatus);
  // An opened stream i gets the id i + 1 and the largest transfer; a failed open fills nothing in.
  const auto& streams = request->urb.streams();
  for (size_t i = 0; i < streams.size(); ++i) {
    const bool opened = c.status == STATUS_SUCCESS;
    EXPECT_EQ(streams[i].StreamID, opened ? i + 1 : 0) << "stream " << i;
    EXPECT_EQ(streams[i].MaximumTransferSize, opened ? 65536u : 0u) << "stream " << i;
  }
  // A second answer finds nothing to complete.
  box().sendStreamOp(kStick, kStickIn, c.granted, c.action);
  bus.disconnectSession();
  ASSERT_TRUE(bulk->wait());
  EXPECT_EQ(bulk->urbStatus(), USBD_STATUS_DEVICE_GONE);
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamOpAnswer,
                         ::testing::Values(StreamOpCase{"OpenGranted", true, wire::kStreamOpOpen, 4,
                                                        STATUS_SUCCESS, USBD_STATUS_SUCCESS},
                                           StreamOpCase{"OpenRefused", true, wire::kStreamOpOpen, 0,
                                                        STATUS_UNSUCCESSFUL, usbdStatus(0x80000400)},
                                           StreamOpCase{"OpenGrantedFewer", true, wire::kStreamOpOpen, 2,
                                                        STATUS_UNSUCCESSFUL, usbdStatus(0x80000400)},
                                           StreamOpCase{"OpenGrantedMore", true, wire::kStreamOpOpen, 5,
                                                        STATUS_UNSUCCESSFUL, usbdStatus(0x80000400)},
                                           StreamOpCase{"Close", false, wire::kStreamOpClose, 0,
                                                        STATUS_SUCCESS, USBD_STATUS_SUCCESS},
                                           StreamOpCase{"CloseAnsweredAsOpen", false, wire::kStreamOpOpen, 4,
                                                        STATUS_UNSUCCESSFUL, USBD_STATUS_INVALID_PARAMETER}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DataPathTest, ReleaseCompletesEveryRequestOfTheDevice) {
  TcpBus& bus = startBoxAndBus(boxConfig());
  ASSERT_EQ(bus._claimOccupiedDevice(kStick), device_commands::kClaimed);
  std::vector<std::unique_ptr<Submitted>> requests;
  for (int i = 0; i < 3; ++i)
    requests.push_back(submit(bus, kStick, kStickIn, UrbBuffer::bulkOrInterruptIn(64)));
  // One more queued for the sender thread.
  requests.push_back(submitRaised(bus, kStick, kStickIn, UrbBuffer::bulkOrInterruptIn(64)));
  EXPECT_EQ(bus._releaseDevice(kStick), device_commands::kReleased);
  expectGone(requests, "released");
  // A request's answer comes after anything written before it.
  const auto keyboardRoundTrip = [&bus] {
    auto keyboard = submit(bus, kKeyboard, 0x80, UrbBuffer::controlTransfer({0x80, 6, 0x0100, 0, 18}));
    ASSERT_TRUE(keyboard->wait());
    EXPECT_EQ(keyboard->status(), STATUS_SUCCESS);
  };
  keyboardRoundTrip();
  const size_t writtenBeforeRelease = transfers(kStick).size();
  // Requests that come after the release, directly and through the sender thread, are refused and
  // never written; the other devices go on working.
  std::vector<std::unique_ptr<Submitted>> late;
  late.push_back(submit(bus, kStick, kStickIn, UrbBuffer::bulkOrInterruptIn(64)));
  late.push_back(submitRaised(bus, kStick, kStickIn, UrbBuffer::bulkOrInterruptIn(64)));
  expectGone(late, "after the release");
  keyboardRoundTrip();
  EXPECT_EQ(transfers(kStick).size(), writtenBeforeRelease);
  // Shown again, the device takes requests again.
  ASSERT_EQ(bus._claimOccupiedDevice(kStick), device_commands::kClaimed);
  auto again = submit(bus, kStick, kStickOut, UrbBuffer::bulkOrInterruptOut({1, 2, 3}));
  ASSERT_TRUE(again->wait());
  EXPECT_EQ(again->status(), STATUS_SUCCESS);
  EXPECT_EQ(bus._releaseDevice(kStick), device_commands::kReleased);
}

// Requests submitted while the release runs are either on the lists the release empties or refused:
// each one ends, none is left waiting for an answer.
TEST_F(DataPathTest, RequestsRacingAReleaseAllEnd) {
  TcpBus& bus = startBoxAndBus(boxConfig());
  ASSERT_EQ(bus._claimOccupiedDevice(kStick), device_commands::kClaimed);
  std::atomic<bool> released{false};
  std::vector<std::unique_ptr<Submitted>> requests;
  std::thread submitter([&] {
    // A few more after the release, some of them through the sender thread.
    for (int after = 0; after < 4 && requests.size() < 500;) {
      if (released.load()) ++after;
      requests.push_back(requests.size() % 2 == 0
                             ? submit(bus, kStick, kStickIn, UrbBuffer::bulkOrInterruptIn(64))
                             : submitRaised(bus, kStick, kStickIn, UrbBuffer::bulkOrInterruptIn(64)));
    }
  });
  EXPECT_EQ(bus._releaseDevice(kStick), device_commands::kReleased);
  released = true;
  submitter.join();
  expectGone(requests, "racing the release");
}

// The server removing a shown device hides it: requests written to the server and requests still
// waiting for the sender thread are all completed, and the other devices go on working.
TEST_F(DataPathTest, RemovalByTheServerCompletesEveryRequestOfTheDevice) {
  TcpBus& bus = startBoxAndBus(boxConfig());
  ASSERT_EQ(bus._claimOccupiedDevice(kStick), device_commands::kClaimed);
  std::vector<std::unique_ptr<Submitted>> requests;
  for (int i = 0; i < 2; ++i)
    requests.push_back(submit(bus, kStick, kStickIn, UrbBuffer::bulkOrInterruptIn(64)));
  ASSERT_TRUE(box().record().waitFor(
      [](const auto& c) { return !c.empty() && c[0].transfers(kStick).size() == 2; }, 60s));
  requests.push_back(submitRaised(bus, kStick, kStickIn, UrbBuffer::bulkOrInterruptIn(64)));
  ASSERT_EQ(box().removeDevice(kStick), 1u);
  expectGone(requests, "removed");
  auto keyboardStill = submit(bus, kKeyboard, 0x80, UrbBuffer::controlTransfer({0x80, 6, 0x0100, 0, 18}));
  ASSERT_TRUE(keyboardStill->wait());
  EXPECT_EQ(keyboardStill->status(), STATUS_SUCCESS);
}

// The receive thread hides a removed device without waiting for the send lock: a long write that holds
// it does not hold up the removal, nor any completion of the bus behind it.
TEST_F(DataPathTest, RemovalIsHandledWhileAWriterHoldsTheSendLock) {
  TcpBus& bus = startBoxAndBus(boxConfig());
  ASSERT_EQ(bus._claimOccupiedDevice(kStick), device_commands::kClaimed);
  std::vector<std::unique_ptr<Submitted>> requests;
  for (int i = 0; i < 2; ++i)
    requests.push_back(submit(bus, kStick, kStickIn, UrbBuffer::bulkOrInterruptIn(64)));
  ASSERT_TRUE(box().record().waitFor(
      [](const auto& c) { return !c.empty() && c[0].transfers(kStick).size() == 2; }, 60s));
  bus.acquireSendLock();  // a writer in the middle of a long message
  ASSERT_EQ(box().removeDevice(kStick), 1u);
  expectGone(requests, "removed");
  bus.releaseSendLock();
}

// The box answers a control request after it was cancelled here: the cancelled request's place takes
// the late answer, and the next control request gets its own.
TEST_F(DataPathTest, ALateControlAnswerDoesNotCompleteTheNextRequest) {
  ServerBoxConfig config = boxConfig();
  config.script = tethra::serverbox::HostileScript::parse("transfer late dev=1 ep=0x80 nth=1\n");
  TcpBus& bus = startBoxAndBus(std::move(config));
  auto cancelled = submit(bus, kKeyboard, 0x80, UrbBuffer::controlTransfer({0x80, 6, 0x0100, 0, 18}));
  ASSERT_TRUE(box().record().waitFor(
      [](const auto& c) { return !c.empty() && c[0].transfers(kKeyboard).size() == 1; }, 60s));
  cancelled->request->cancel();
  ASSERT_TRUE(cancelled->wait());
  EXPECT_EQ(cancelled->status(), STATUS_CANCELLED);

  // The box sends the held device descriptor just before the status answer.
  auto status = submit(bus, kKeyboard, 0x80, UrbBuffer::controlTransfer({0x80, 0, 0, 0, 2}));
  ASSERT_TRUE(status->wait());
  EXPECT_EQ(status->status(), STATUS_SUCCESS);
  ASSERT_EQ(status->data().size(), 2u);
  EXPECT_NE(status->data(), (std::vector<uint8_t>{18, 1})) << "took the cancelled request's answer";
  auto descriptor = submit(bus, kKeyboard, 0x80, UrbBuffer::controlTransfer({0x80, 6, 0x0100, 0, 18}));
  ASSERT_TRUE(descriptor->wait());
  EXPECT_EQ(descriptor->status(), STATUS_SUCCESS);
  ASSERT_EQ(descriptor->data().size(), 18u);
  EXPECT_EQ(descriptor->data()[1], 1);
  EXPECT_TRUE(
      box().record().waitFor([](const auto& c) { return !c.empty() && c[0].completions.size() >= 3; }, 60s));
}

// Seams that watch where messages are built and let a test act between a request's taking and its
// write by the sender thread.
class WriteSeams final : public device_table_testing::EventSeams {
 public:
  void onBuildMessage(TcpBus&, UCHAR, UCHAR) override {
    const std::lock_guard lock(mutex_);
    buildLevels_.push_back(KeGetCurrentIrql());
  }
  void beforeWrite(TcpBus& bus, UCHAR devNO, UCHAR) override {
    std::function<void(TcpBus&)> hook;
    {
      const std::lock_guard lock(mutex_);
      if (devNO == hookDevNO_) hook = std::exchange(hook_, nullptr);
    }
    if (hook) hook(bus);
  }
  // Runs hook (once) on the sender thread when it is about to write a request of devNO.
  void onceBeforeWrite(UCHAR devNO, std::function<void(TcpBus&)> hook) {
    const std::lock_guard lock(mutex_);
    hookDevNO_ = devNO;
    hook_ = std::move(hook);
  }
  std::vector<KIRQL> buildLevels() const {
    const std::lock_guard lock(mutex_);
    return buildLevels_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<KIRQL> buildLevels_;
  UCHAR hookDevNO_ = 0;
  std::function<void(TcpBus&)> hook_;
};

class WriteSeamTest : public DataPathTest {
 protected:
  void SetUp() override {
    DataPathTest::SetUp();
    setBusSeams(&seams);
  }
  WriteSeams seams;
};

// A request the sender thread took just before a release withdrew its device is not written after the
// release cleaned the queues: it ends with them, and the box never sees it.
TEST_F(WriteSeamTest, ARequestTakenBeforeAReleaseIsNotWrittenAfterIt) {
  TcpBus& bus = startBoxAndBus(boxConfig());
  ASSERT_EQ(bus._claimOccupiedDevice(kStick), device_commands::kClaimed);
  const size_t writtenBefore = transfers(kStick).size();
  std::promise<LONG> released;
  seams.onceBeforeWrite(kStick, [&released](TcpBus& b) { released.set_value(b._releaseDevice(kStick)); });
  auto taken = submitRaised(bus, kStick, kStickIn, UrbBuffer::bulkOrInterruptIn(64));
  auto result = released.get_future();
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(result.get(), device_commands::kReleased);
  ASSERT_TRUE(taken->wait());
  EXPECT_EQ(taken->status(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(taken->urbStatus(), USBD_STATUS_DEVICE_GONE);
  // A request's answer comes after anything written before it.
  auto keyboard = submit(bus, kKeyboard, 0x80, UrbBuffer::controlTransfer({0x80, 6, 0x0100, 0, 18}));
  ASSERT_TRUE(keyboard->wait());
  EXPECT_EQ(keyboard->status(), STATUS_SUCCESS);
  EXPECT_EQ(transfers(kStick).size(), writtenBefore) << "written after the release";
}

// Messages are built, and OUT data copied, outside the endpoint's spin lock: written directly or by
// the sender thread, a build never runs at the raised level the lock imposes.
TEST_F(WriteSeamTest, MessagesAreBuiltOutsideTheEndpointLock) {
  TcpBus& bus = startBoxAndBus(boxConfig());
  ASSERT_EQ(bus._claimOccupiedDevice(kStick), device_commands::kClaimed);
  // One at a time, so that each IN reads what the OUT before it gave the loopback device.
  std::vector<std::unique_ptr<Submitted>> requests;
  const auto run = [&requests](std::unique_ptr<Submitted> request) {
    ASSERT_TRUE(request->wait());
    EXPECT_EQ(request->status(), STATUS_SUCCESS);
    requests.push_back(std::move(request));
  };
  run(submit(bus, kStick, kStickOut, UrbBuffer::bulkOrInterruptOut({1, 2, 3})));
  run(submitRaised(bus, kStick, kStickIn, UrbBuffer::bulkOrInterruptIn(64)));
  run(submitRaised(bus, kStick, kStickOut, UrbBuffer::bulkOrInterruptOut({4, 5})));
  run(submit(bus, kStick, kStickIn, UrbBuffer::bulkOrInterruptIn(64)));
  run(submit(bus, kKeyboard, 0x80, UrbBuffer::controlTransfer({0x80, 6, 0x0100, 0, 18})));
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[1]->data(), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(requests[3]->data(), (std::vector<uint8_t>{4, 5}));
  const std::vector<KIRQL> levels = seams.buildLevels();
  EXPECT_GE(levels.size(), 5u);
  EXPECT_EQ(std::count(levels.begin(), levels.end(), PASSIVE_LEVEL), static_cast<long>(levels.size()));
  EXPECT_EQ(bus._releaseDevice(kStick), device_commands::kReleased);
}

}  // namespace
}  // namespace data_path_testing
