/*
 * Drives a kernel driver framework's request calls: fetching buffers, reading parameters,
 * completing with a status and byte count, and cancelling. A test plays both sides, building a
 * request as the sender and then calling the WdfRequest functions on its handle as the driver,
 * until a completion hands the result back. The cancel callbacks are free functions that reach the
 * running test through file-level pointers and counters, so these must be set before a cancel can
 * start a callback, and cleared before the locals they point at go away. The fixture brackets its
 * tests with pool accounting, so memory still held at the end fails the test.
 */
#include "platform/kernel/wdf_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/kernel/pool.h"
#include "platform/kernel/wdf_queue.h"
#include "platform/kernel/wdf_test_request.h"
#include "tests/wdf/test_driver.h"

namespace {

using kernel::wdf::RequestSpec;
using kernel::wdf::TestRequest;
using wdf_test::Signal;
using wdf_test::TestDriver;

class WdfRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { kernel::poolResetAccounting(); }
  // The test body's locals are destroyed by now, so whatever the report still lists has outlived
  // them.
  void TearDown() override { EXPECT_EQ(kernel::poolLeakReport(), ""); }
};

// Counts up from first and wraps past 0xFF, so bytes(4, 0x30) gives 30 31 32 33. Neighbouring
// values differ, which lets a comparison catch a shifted copy that a constant fill would hide.
std::vector<uint8_t> bytes(size_t count, uint8_t first) {
  std::vector<uint8_t> out(count);
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}

// METHOD_BUFFERED: one system buffer of max(in, out) bytes, the input followed by zeros.
struct BufferCase {
  const char* name;
  size_t in;
  size_t out;
  // The minimums are what the driver demands, while in and out are what the sender supplied. A
  // minimum of zero still fails on an empty buffer, as the NoInput and NoOutput rows show.
  size_t minimumIn;
  size_t minimumOut;
  NTSTATUS inStatus;
  NTSTATUS outStatus;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const BufferCase& c, std::ostream* os) {
  *os << c.name;
}

class BufferedMethodTest : public WdfRequestTest, public ::testing::WithParamInterface<BufferCase> {};

TEST_P(BufferedMethodTest, OneSystemBufferServesInputAndOutput) {
  const BufferCase& c = GetParam();
  const std::vector<uint8_t> input = bytes(c.in, 0x10);
  TestRequest request = TestRequest::deviceControl(0x222000, input, c.out);

  PVOID in = nullptr;
  PVOID out = nullptr;
  size_t inLength = 0;
  size_t outLength = 0;
  EXPECT_EQ(WdfRequestRetrieveInputBuffer(request.handle(), c.minimumIn, &in, &inLength), c.inStatus);
  EXPECT_EQ(WdfRequestRetrieveOutputBuffer(request.handle(), c.minimumOut, &out, &outLength), c.outStatus);
  // The reported length is the whole buffer, not the minimum asked for: InputLongerThanOutput asks
  // for 1 and 1 but gets 8 and 2.
  if (NT_SUCCESS(c.inStatus)) {
    EXPECT_EQ(inLength, c.in);
  }
  if (NT_SUCCESS(c.outStatus)) {
    EXPECT_EQ(outLength, c.out);
  }
  // Input and output share one address, so a driver has to finish reading its input before it
  // writes any output.
  if (NT_SUCCESS(c.inStatus) && NT_SUCCESS(c.outStatus)) {
    EXPECT_EQ(in, out);
  }

  // With NoInput only the output call yields a pointer, and it must show four zero bytes. When
  // both calls fail, out stays null unless the failed call stores something, and null skips the
  // check.
  PVOID buffer = NT_SUCCESS(c.inStatus) ? in : out;
  if (buffer != nullptr) {
    std::vector<uint8_t> expected = input;
    // For 3 bytes in and 8 out this gives 10 11 12 and five zeros. Comparing the full length also
    // catches stale memory behind the input.
    expected.resize(std::max(c.in, c.out), 0);
    EXPECT_EQ(std::memcmp(buffer, expected.data(), expected.size()), 0);
  }
  // A failed retrieval does not complete the request, so the failing cases need this call as well.
  WdfRequestComplete(request.handle(), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Wdf, BufferedMethodTest,
    ::testing::Values(BufferCase{"InputShorterThanOutput", 3, 8, 3, 8, STATUS_SUCCESS, STATUS_SUCCESS},
                      BufferCase{"InputLongerThanOutput", 8, 2, 1, 1, STATUS_SUCCESS, STATUS_SUCCESS},
                      BufferCase{"NoInput", 0, 4, 0, 0, STATUS_BUFFER_TOO_SMALL, STATUS_SUCCESS},
                      BufferCase{"NoOutput", 4, 0, 0, 0, STATUS_SUCCESS, STATUS_BUFFER_TOO_SMALL},
                      BufferCase{"BelowTheMinimum", 4, 4, 5, 5, STATUS_BUFFER_TOO_SMALL,
                                 STATUS_BUFFER_TOO_SMALL}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WdfRequestTest, TheSenderGetsInformationBytesButNeverMoreThanTheOutputLength) {
  // Covers nothing, a part, exactly all and more than the 6 output bytes.
  for (ULONG_PTR information : {ULONG_PTR{0}, ULONG_PTR{3}, ULONG_PTR{6}, ULONG_PTR{100}}) {
    TestRequest request = TestRequest::deviceControl(0x222000, bytes(4, 1), 6);
    PVOID buffer = nullptr;
    ASSERT_EQ(WdfRequestRetrieveOutputBuffer(request.handle(), 6, &buffer, nullptr), STATUS_SUCCESS);
    // Fills the whole buffer whatever information says, so at 3 the sender must see A0 A1 A2 and
    // not the rest.
    std::memcpy(buffer, bytes(6, 0xA0).data(), 6);
    WdfRequestCompleteWithInformation(request.handle(), STATUS_SUCCESS, information);

    ASSERT_TRUE(request.completed());
    // At 100 the copy is capped to 6 bytes, while information() still reports the uncapped 100.
    const std::vector<uint8_t> expected = bytes(std::min<size_t>(information, 6), 0xA0);
    EXPECT_EQ(request.output(), expected) << information;
    EXPECT_EQ(request.information(), information);
  }
}

// The sender's wait sleeps on the completion itself: a wait that ran out must leave the request able to
// wake the next one, and a completion on another thread must hand over its result.
TEST_F(WdfRequestTest, AWaitThatRunsOutLeavesTheNextWaitToSeeTheCompletion) {
  TestRequest request = TestRequest::read(4);
  EXPECT_FALSE(request.waitForCompletion(std::chrono::milliseconds(20)));
  EXPECT_FALSE(request.completed());

  std::thread completer([&] {
    PVOID buffer = nullptr;
    // If the retrieval fails, the copy is skipped but the completion still happens, so the untimed
    // wait on the main thread cannot hang on it.
    if (WdfRequestRetrieveOutputBuffer(request.handle(), 4, &buffer, nullptr) == STATUS_SUCCESS)
      std::memcpy(buffer, bytes(4, 0x30).data(), 4);
    WdfRequestCompleteWithInformation(request.handle(), STATUS_SUCCESS, 4);
  });
  EXPECT_TRUE(request.waitForCompletion());
  completer.join();
  EXPECT_TRUE(request.completed());
  EXPECT_EQ(request.status(), STATUS_SUCCESS);
  EXPECT_EQ(request.output(), bytes(4, 0x30));
  // The completion is a lasting state, not a wake-up used up by the first wait, so even a zero
  // timeout succeeds.
  EXPECT_TRUE(request.waitForCompletion(std::chrono::milliseconds(0)));
}

TEST_F(WdfRequestTest, ParametersDescribeEachKindOfRequest) {
  TestRequest read = TestRequest::read(4096);
  WDF_REQUEST_PARAMETERS parameters;
  WdfRequestGetParameters(read.handle(), &parameters);
  EXPECT_EQ(parameters.Type, WdfRequestTypeRead);
  EXPECT_EQ(parameters.Parameters.Read.Length, 4096u);
  PVOID buffer = nullptr;
  // A read has no input side, so the request kind itself is refused. An empty input on a control
  // request gives STATUS_BUFFER_TOO_SMALL instead.
  EXPECT_EQ(WdfRequestRetrieveInputBuffer(read.handle(), 0, &buffer, nullptr), STATUS_INVALID_DEVICE_REQUEST);
  size_t length = 0;
  ASSERT_EQ(WdfRequestRetrieveOutputBuffer(read.handle(), 4096, &buffer, &length), STATUS_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + length),
            std::vector<uint8_t>(4096, 0));

  // The two lengths differ so that swapped fields would show.
  TestRequest control = TestRequest::deviceControl(0x222048, bytes(5, 0), 7);
  WdfRequestGetParameters(control.handle(), &parameters);
  EXPECT_EQ(parameters.Type, WdfRequestTypeDeviceControl);
  EXPECT_EQ(parameters.Parameters.DeviceIoControl.IoControlCode, 0x222048u);
  EXPECT_EQ(parameters.Parameters.DeviceIoControl.InputBufferLength, 5u);
  EXPECT_EQ(parameters.Parameters.DeviceIoControl.OutputBufferLength, 7u);

  int urb = 0;
  RequestSpec spec;
  spec.type = WdfRequestTypeDeviceControlInternal;
  spec.ioControlCode = 0x220003;
  // Only the address is compared, so urb needs no meaningful content.
  spec.arg1 = &urb;
  TestRequest internal(spec);
  WdfRequestGetParameters(internal.handle(), &parameters);
  EXPECT_EQ(parameters.Parameters.Others.Arg1, &urb);
  EXPECT_EQ(parameters.Parameters.DeviceIoControl.IoControlCode, 0x220003u);

  for (TestRequest* request : {&read, &control, &internal})
    WdfRequestComplete(request->handle(), STATUS_SUCCESS);
}

// The cancel callbacks below find their test through this.
Signal* gCancelEntered = nullptr;
// While set, holds the callback between its entry and its completion; null lets it run straight
// through.
Signal* gCancelGo = nullptr;
std::atomic<int> gCancelCalls{0};

// Reports its entry before it waits, so a test woken by gCancelEntered knows that the callback has
// begun and, if gCancelGo is set, that the request is still uncompleted.
void cancelAndComplete(WDFREQUEST request) {
  ++gCancelCalls;
  if (gCancelEntered) gCancelEntered->set();
  if (gCancelGo) gCancelGo->wait();
  WdfRequestComplete(request, STATUS_CANCELLED);
}

TEST_F(WdfRequestTest, MarkingAnAlreadyCancelledRequestCancelableFailsWithoutCallingTheCallback) {
  gCancelCalls = 0;
  TestRequest request = TestRequest::read(16);
  // With no callback registered, a cancel only marks the request. It stays uncompleted until its
  // owner completes it.
  request.cancel();
  EXPECT_TRUE(WdfRequestIsCanceled(request.handle()));
  EXPECT_EQ(WdfRequestMarkCancelableEx(request.handle(), cancelAndComplete), STATUS_CANCELLED);
  EXPECT_EQ(gCancelCalls, 0);
  EXPECT_FALSE(request.completed());
  WdfRequestComplete(request.handle(), STATUS_CANCELLED);  // the driver's job, as in its callback
  EXPECT_EQ(request.status(), STATUS_CANCELLED);
}

TEST_F(WdfRequestTest, UnmarkAfterCancellationBeganSaysCancelledAndTheCallbackCompletes) {
  gCancelCalls = 0;
  Signal entered;
  Signal go;
  // Both pointers are in place before the request is marked, because from then on a cancel may
  // start the callback.
  gCancelEntered = &entered;
  gCancelGo = &go;
  TestRequest request = TestRequest::read(16);
  ASSERT_EQ(WdfRequestMarkCancelableEx(request.handle(), cancelAndComplete), STATUS_SUCCESS);

  // The callback blocks until go is set further down, so a cancel that runs it inline would never
  // return if called on this thread.
  std::thread canceller([&] { request.cancel(); });
  ASSERT_TRUE(entered.wait());
  // The callback is held at this point. STATUS_CANCELLED tells the driver that completion now
  // belongs to the callback, and completing here too would be a second completion.
  EXPECT_EQ(WdfRequestUnmarkCancelable(request.handle()), STATUS_CANCELLED);
  go.set();
  canceller.join();

  EXPECT_EQ(request.status(), STATUS_CANCELLED);
  request.cancel();  // nothing more happens
  EXPECT_EQ(gCancelCalls, 1);
  // The signals are locals, and other tests use the same callback.
  gCancelEntered = gCancelGo = nullptr;
}

TEST_F(WdfRequestTest, UnmarkBeforeCancellationKeepsTheCallbackFromRunning) {
  gCancelCalls = 0;
  TestRequest request = TestRequest::read(16);
  EXPECT_EQ(WdfRequestUnmarkCancelable(request.handle()), STATUS_INVALID_PARAMETER);  // never marked
  ASSERT_EQ(WdfRequestMarkCancelableEx(request.handle(), cancelAndComplete), STATUS_SUCCESS);
  EXPECT_EQ(WdfRequestUnmarkCancelable(request.handle()), STATUS_SUCCESS);
  request.cancel();
  EXPECT_EQ(gCancelCalls, 0);
  EXPECT_TRUE(WdfRequestIsCanceled(request.handle()));
  // Cancellation does not dictate the outcome: an unmarked request that was cancelled can still be
  // completed with success.
  WdfRequestCompleteWithInformation(request.handle(), STATUS_SUCCESS, 1);
  EXPECT_EQ(request.status(), STATUS_SUCCESS);
  EXPECT_EQ(WdfRequestUnmarkCancelable(request.handle()), STATUS_INVALID_DEVICE_REQUEST);  // not the driver's
}

// A cancel on one thread races the driver's completion on another. Either the callback completes the
// request (platform style) or the callback only looks at it while the driver completes it anyway (the
// USB paths do that); in both, exactly one completion, at most one callback, no race on the object.
struct RaceCounters {
  // Atomic because callbacks and completions can happen on either thread.
  std::atomic<int> callbacks{0};
  std::atomic<int> completions{0};
};
RaceCounters* gRace = nullptr;

void raceCancelCompletes(WDFREQUEST request) {
  ++gRace->callbacks;
  WdfRequestComplete(request, STATUS_CANCELLED);
}

// May run while the driver thread completes the same request, so the object and its queue link
// must stay readable until this returns.
void raceCancelOnlyLooks(WDFREQUEST request) {
  ++gRace->callbacks;
  WDF_REQUEST_PARAMETERS parameters;
  WdfRequestGetParameters(request, &parameters);
  EXPECT_NE(WdfRequestGetIoQueue(request), nullptr);
  EXPECT_TRUE(WdfRequestIsCanceled(request));
}

class CancelRaceTest : public WdfRequestTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CancelRaceTest, ExactlyOneCompletionAndAtMostOneCallback) {
  const bool callbackCompletes = GetParam();
  TestDriver driver;
  RaceCounters counters;
  gRace = &counters;
  constexpr int kRounds = 1000;
  std::barrier sync(2);
  std::vector<WDFREQUEST> requests(kRounds);
  RequestSpec spec;
  spec.type = WdfRequestTypeRead;
  spec.outputLength = 8;
  // Every request is queued and marked before the threads start, so the rounds contain only the
  // race. Queuing also supplies the queue that raceCancelOnlyLooks expects.
  for (auto& request : requests) {
    request = kernel::wdf::createRequest(spec, [&](WDFREQUEST) { ++counters.completions; });
    ASSERT_NE(request, nullptr);
    kernel::wdf::presentRequest(driver.queue(), request);
    ASSERT_EQ(
        WdfRequestMarkCancelableEx(request, callbackCompletes ? raceCancelCompletes : raceCancelOnlyLooks),
        STATUS_SUCCESS);
  }

  // Uneven little delays on both sides, so that each side wins some of the rounds.
  auto spin = [](int count) {
    // The fence keeps the compiler from removing the empty loop, without synchronizing the two
    // threads.
    for (int i = 0; i < count; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);
  };
  std::thread sender([&] {
    int round = 0;
    for (WDFREQUEST request : requests) {
      sync.arrive_and_wait();
      // In round 1 the sender spins 7 and the driver 13; in round 10 it is 6 against 2, so the
      // favoured side changes.
      spin((++round * 7) % 64);
      kernel::wdf::cancelRequest(request);
      WdfObjectDereference(request);  // the sender lets go at once; the framework keeps what it needs
      sync.arrive_and_wait();
    }
  });
  int lostUnmarks = 0;
  int round = 0;
  for (WDFREQUEST request : requests) {
    // Taken before the barrier, because the sender drops its reference right after cancelling and
    // the handle must still be valid for the unmark below.
    WdfObjectReference(request);  // the driver's own hold, as it keeps the request in a list
    sync.arrive_and_wait();
    spin((++round * 13) % 64);
    // STATUS_CANCELLED: the callback runs or ran; STATUS_INVALID_DEVICE_REQUEST: it already completed it.
    const NTSTATUS unmark = WdfRequestUnmarkCancelable(request);
    if (unmark != STATUS_SUCCESS) ++lostUnmarks;
    // A successful unmark means no callback will run, so the driver completes. After a lost one it
    // completes only if the callback merely looks; otherwise there would be two completions.
    if (unmark == STATUS_SUCCESS || !callbackCompletes) WdfRequestComplete(request, STATUS_SUCCESS);
    sync.arrive_and_wait();
    WdfObjectDereference(request);
  }
  sender.join();

  EXPECT_EQ(counters.completions, kRounds);
  // Each lost unmark must match one callback, and each successful one must match none.
  EXPECT_EQ(counters.callbacks, lostUnmarks);
  gRace = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Wdf, CancelRaceTest, ::testing::Values(true, false), [](const auto& info) {
  return std::string(info.param ? "CallbackCompletes" : "CallbackOnlyLooks");
});

TEST(WdfRequestDeathTest, CompletingTwiceOrWhileCancelableStopsTheProcess) {
  // This style re-executes the test binary for each death statement instead of continuing in a
  // forked copy of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TestRequest request = TestRequest::read(8);
        WdfRequestComplete(request.handle(), STATUS_SUCCESS);
        WdfRequestComplete(request.handle(), STATUS_SUCCESS);
      },
      "kernel bug check: WdfRequestComplete: the request was already completed");
  // The driver has to unmark first; otherwise a cancel could still start the callback on a
  // completed request.
  EXPECT_DEATH(
      {
        TestRequest request = TestRequest::read(8);
        WdfRequestMarkCancelableEx(request.handle(), cancelAndComplete);
        WdfRequestComplete(request.handle(), STATUS_SUCCESS);
      },
      "kernel bug check: WdfRequestComplete: the request is still cancelable");
}

}  // namespace
