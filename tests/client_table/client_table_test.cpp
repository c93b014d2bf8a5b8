/*
 * Drives the driver's client table and its event queues: processes register for a slot, posts
 * queue events for the registered clients, and reads take them out one at a time or wait up to 3
 * s. Time comes from a manual clock, so a waiting read runs on its own thread while the test
 * posts, removes clients or advances the clock. The usual order is to start the read, wait until
 * the clock counts it as a timed waiter, and only then act. The table, uiActive and the stop event
 * are global, so the fixture resets them and also checks the pool for leaks. The last tests cover
 * the sweep that removes clients which have stopped reading.
 */
#include "driver/client_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "driver/driver_events.h"
#include "driver/master_bus.h"
#include "driver/server_records.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/debug_print.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/system_thread.h"
#include "platform/kernel/tdi_notifications.h"
#include "platform/kernel/wdf_test_request.h"

namespace {

using namespace std::chrono_literals;
using kernel::wdf::Requestor;
using kernel::wdf::TestRequest;

// Both ids lie outside 10000 to 10255, the range that fills the table in the capacity test, so
// there kProcessA is a genuine newcomer.
constexpr ULONG kProcessA = 4101;
constexpr ULONG kProcessB = 4102;

struct ReadResult {
  NTSTATUS status = STATUS_PENDING;
  std::vector<uint8_t> output;
};

// One event read by `process`, run on the calling thread (it may block up to the 3 s of the clock).
ReadResult readEvent(ULONG process, size_t length = kDriverEventReadBufferSize) {
  // The process need not be registered beforehand: a read by an unknown process takes a slot
  // itself, which several tests rely on.
  TestRequest request = TestRequest::read(length, Requestor{process, 0});
  handleReadRequest(nullptr, request.handle(), length);
  EXPECT_TRUE(request.waitForCompletion());
  return {request.status(), request.output()};
}

// A read on a thread of its own, for reads that have to wait.
class PendingRead {
 public:
  explicit PendingRead(ULONG process) : thread_([this, process] { result_ = readEvent(process); }) {}
  // Joins only if finish() was not called, since destroying a std::thread that is still joinable
  // terminates the program.
  ~PendingRead() {
    if (thread_.joinable()) thread_.join();
  }
  // Joins before touching result_, so the reading thread has finished writing it. Call it once: a
  // second join on the same thread throws.
  ReadResult finish() {
    thread_.join();
    return result_;
  }

 private:
  // Must stay declared before thread_. Members are initialised in declaration order, and the
  // thread may write here as soon as it starts.
  ReadResult result_;
  std::thread thread_;
};

std::vector<uint8_t> bytes(std::initializer_list<uint8_t> list) {
  return std::vector<uint8_t>(list);
}

// Gives each test an empty table, a cleared stop event and uiActive at 0. The manual clock and the
// log capture are members, so they exist before SetUp runs and outlast TearDown.
class ClientTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel::setDebugPrintToStderr(false);
    KeInitializeEvent(&gMasterBusStopEvent, NotificationEvent, FALSE_B);
    clearHdIdTable();
    InterlockedExchange(&uiActive, 0);
    // Comes after the table is cleared, so that freeing leftovers of an earlier test does not
    // enter this test's accounting.
    kernel::poolResetAccounting();
  }
  void TearDown() override {
    // Has to come before the leak check, because events still queued for a client are legitimate
    // allocations until the table lets go of them.
    clearHdIdTable();
    EXPECT_EQ(kernel::poolLeakReport(), "");
    // Drops an injected allocation failure that was not used up, so it cannot hit the next test.
    kernel::poolClearFailures();
    kernel::setDebugPrintToStderr(true);
  }

  kernel::ScopedManualClock clock;
  kernel::DebugPrintCapture log;
};

// One byte too few is enough to fail. uiActive is set even so, which shows that the mark is made
// before the length check, while the slot is taken only after it.
TEST_F(ClientTableTest, ShortReadBufferFailsAtOnceButMarksTheUiActive) {
  const ReadResult result = readEvent(kProcessA, kDriverEventReadBufferSize - 1);
  EXPECT_EQ(result.status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(result.output.empty());
  EXPECT_TRUE(log.contains("handleReadRequest: bufLen < 4k, return fail"));
  EXPECT_EQ(uiActive, 1);
  EXPECT_EQ(addHdIdProcess(kProcessB), 0) << "the failed read took no slot";
}

TEST_F(ClientTableTest, QueuedEventsAreReadOneAtATimeInPostingOrder) {
  ASSERT_EQ(addHdIdProcess(kProcessA), 0);
  postBusListChanged();
  postDeviceListChanged(kernel::ipv4(192, 168, 1, 9));
  postIpUpdateEvent();

  EXPECT_EQ(readEvent(kProcessA).output, bytes({OP_MBUS_UPDATE_BUS_LIST}));
  // An event with a payload is 13 bytes here: the op, a 32-bit 8, a 32-bit 4 and the four address
  // bytes from offset 9. Later tests look at offset 9 for this reason. The events without a
  // payload are the op byte alone.
  EXPECT_EQ(readEvent(kProcessA).output,
            bytes({OP_UBUS_UPDATE_DEVICE_LIST, 8, 0, 0, 0, 4, 0, 0, 0, 192, 168, 1, 9}));
  const ReadResult last = readEvent(kProcessA);
  EXPECT_EQ(last.status, STATUS_SUCCESS);
  EXPECT_EQ(last.output, bytes({OP_MBUS_UPDATE_IP}));
}

TEST_F(ClientTableTest, ReadWithoutEventReturnsOneZeroByteAfterThreeSeconds) {
  PendingRead read(kProcessA);
  // The clock may move only once the read is waiting. Advanced earlier, it would be past those 3 s
  // before the read had set its deadline, and the read would then wait for a further 3 s that
  // never come.
  ASSERT_TRUE(clock->waitForTimedWaiters(1));
  clock->advance(2999ms);
  EXPECT_EQ(clock->timedWaiters(), 1u) << "still waiting before the 3 s are up";
  clock->advance(1ms);
  const ReadResult result = read.finish();
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.output, bytes({OP_NONE}));
}

TEST_F(ClientTableTest, PendingReadWakesForAnEventPostedWhileItWaits) {
  ASSERT_EQ(addHdIdProcess(kProcessA), 0);
  PendingRead read(kProcessA);
  ASSERT_TRUE(clock->waitForTimedWaiters(1));
  postBusListChanged();
  // No clock advance: the read must see the event without its time-out.
  EXPECT_EQ(read.finish().output, bytes({OP_MBUS_UPDATE_BUS_LIST}));
}

TEST_F(ClientTableTest, PostsRacingReadsAreNeverMissed) {
  // Reads and posts interleave freely; every posted event reaches a read before any 3 s time-out (the
  // clock never moves), whatever the order in which the read looks and the post sets the event.
  ASSERT_EQ(addHdIdProcess(kProcessA), 0);
  constexpr int kRounds = 200;
  std::thread poster([] {
    for (int i = 0; i < kRounds; ++i) {
      // The round number travels as the address, so the reader can tell a lost, doubled or
      // reordered event from the right one.
      postDeviceListChanged(static_cast<ULONG>(i));
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    const ReadResult result = readEvent(kProcessA);
    ASSERT_EQ(result.output.size(), 13u);
    ULONG ip;
    // Copied with memcpy because offset 9 is not aligned for a ULONG.
    std::memcpy(&ip, result.output.data() + 9, 4);
    EXPECT_EQ(ip, static_cast<ULONG>(i));
  }
  poster.join();
}

TEST_F(ClientTableTest, ClientExitFailsThePendingReadOfThatClient) {
  PendingRead read(kProcessA);
  // The waiting read has registered the process by now, so the exit finds a client to remove.
  ASSERT_TRUE(clock->waitForTimedWaiters(1));
  handleClientExit(kProcessA);
  const ReadResult result = read.finish();
  EXPECT_EQ(result.status, STATUS_PROCESS_IS_TERMINATING);
  EXPECT_TRUE(result.output.empty());
  EXPECT_TRUE(log.contains("MasterBus::_handleAbort() called! Stop every operation"));
  // The read had set this to 1; the client's exit takes it back to 0.
  EXPECT_EQ(uiActive, 0);
}

TEST_F(ClientTableTest, AbortAllFailsEveryPendingReadAndEmptiesTheTable) {
  PendingRead a(kProcessA);
  PendingRead b(kProcessB);
  // Waits for both reads, since one that registered after the abort would be left waiting with the
  // clock standing still.
  ASSERT_TRUE(clock->waitForTimedWaiters(2));
  handleAbortAll();
  EXPECT_EQ(a.finish().status, STATUS_PROCESS_IS_TERMINATING);
  EXPECT_EQ(b.finish().status, STATUS_PROCESS_IS_TERMINATING);
  EXPECT_EQ(addHdIdProcess(kProcessB), 0) << "every slot was freed";
}

TEST_F(ClientTableTest, RemovingAnUnknownClientIsLoggedOnly) {
  removeHdIdProcess(kProcessA);
  EXPECT_TRUE(log.contains("hdIdTable.cxx: error process not exist."));
}

// A client receives what is posted from its registration on, even before its first read. The value
// 1 is posted while only A is registered, so A reads 1, 2 and the bus list, and B reads 2 and the
// bus list.
TEST_F(ClientTableTest, TwoClientsEachReceiveEveryEventPostedAfterTheirFirstRead) {
  ASSERT_EQ(addHdIdProcess(kProcessA), 0);
  postDeviceListChanged(1);  // before B registered
  ASSERT_EQ(addHdIdProcess(kProcessB), 1);
  postDeviceListChanged(2);
  postBusListChanged();

  // The address is stored little-endian, so the small numbers posted here sit in its first byte.
  EXPECT_EQ(readEvent(kProcessA).output[9], 1);
  EXPECT_EQ(readEvent(kProcessA).output[9], 2);
  EXPECT_EQ(readEvent(kProcessA).output, bytes({OP_MBUS_UPDATE_BUS_LIST}));
  EXPECT_EQ(readEvent(kProcessB).output[9], 2);
  EXPECT_EQ(readEvent(kProcessB).output, bytes({OP_MBUS_UPDATE_BUS_LIST}));
}

// Removing A discards the two events queued for it. B then gets the same slot 0 and must find it
// empty, so its read runs into the time-out.
TEST_F(ClientTableTest, AReusedSlotNeverHandsTheNewClientTheOldClientsEvents) {
  ASSERT_EQ(addHdIdProcess(kProcessA), 0);
  postDeviceListChanged(1);
  postBusListChanged();
  removeHdIdProcess(kProcessA);
  ASSERT_EQ(addHdIdProcess(kProcessB), 0) << "B takes A's slot";

  PendingRead read(kProcessB);
  ASSERT_TRUE(clock->waitForTimedWaiters(1));
  clock->advance(3s);
  EXPECT_EQ(read.finish().output, bytes({OP_NONE}));
}

// A's read is still waiting on slot 0 when the slot passes to B and an event arrives. Whenever its
// thread wakes, before or after B's registration, it has to notice that the slot is no longer A's,
// end with an error and leave event 7 to B.
TEST_F(ClientTableTest, AReadOfARemovedClientDoesNotTakeTheEventsOfItsSlotsNextClient) {
  PendingRead old(kProcessA);
  ASSERT_TRUE(clock->waitForTimedWaiters(1));
  removeHdIdProcess(kProcessA);
  ASSERT_EQ(addHdIdProcess(kProcessB), 0);
  postDeviceListChanged(7);
  EXPECT_EQ(old.finish().status, STATUS_PROCESS_IS_TERMINATING);
  const ReadResult fresh = readEvent(kProcessB);
  ASSERT_EQ(fresh.output.size(), 13u);
  EXPECT_EQ(fresh.output[9], 7);
}

TEST_F(ClientTableTest, APayloadLessEventAlreadyQueuedIsNotQueuedAgain) {
  ASSERT_EQ(addHdIdProcess(kProcessA), 0);
  for (int i = 0; i < 100; ++i) postBusListChanged();
  postIpUpdateEvent();
  postIpUpdateEvent();
  postDeviceListChanged(3);
  postDeviceListChanged(3);  // events with a payload are all kept
  // The first bus-list event is still queued, so this one is dropped and the earlier one keeps its
  // place. Of 105 posts four events remain: bus list, IP update and the two device lists.
  postBusListChanged();

  EXPECT_EQ(readEvent(kProcessA).output, bytes({OP_MBUS_UPDATE_BUS_LIST}));
  EXPECT_EQ(readEvent(kProcessA).output, bytes({OP_MBUS_UPDATE_IP}));
  EXPECT_EQ(readEvent(kProcessA).output[0], OP_UBUS_UPDATE_DEVICE_LIST);
  EXPECT_EQ(readEvent(kProcessA).output[0], OP_UBUS_UPDATE_DEVICE_LIST);
  PendingRead read(kProcessA);
  ASSERT_TRUE(clock->waitForTimedWaiters(1));
  clock->advance(3s);
  EXPECT_EQ(read.finish().output, bytes({OP_NONE}));
}

// The layout checked is the op at 0, two single bytes at 1 and 2, two addresses at 3 and 7, the
// name length at 11, the name from 15 and then a 64-byte device block. Without the op and the name
// that makes 1 + 1 + 4 + 4 + 4 + 64 = 78 bytes, so the totals are 143 for the cut name and 81 for
// "pc".
TEST_F(ClientTableTest, RequestToUseEventCarriesItsFieldsAndCutsALongName) {
  ASSERT_EQ(addHdIdProcess(kProcessA), 0);
  const std::string longName(200, 'h');
  UCHAR devices[kRequestToUseDeviceBlockSize];
  // Distinct values, so a block copied from a shifted position would not compare equal.
  for (size_t i = 0; i < sizeof devices; ++i) devices[i] = static_cast<UCHAR>(i);
  postRequestToUseDevice(11, 5, kernel::ipv4(10, 0, 0, 2), kernel::ipv4(10, 0, 0, 3), longName.data(),
                         static_cast<ULONG>(longName.size()), devices);
  // A null device block must arrive as 64 zero bytes; the event keeps its full length.
  postRequestToUseDevice(1, 6, kernel::ipv4(10, 0, 0, 2), 0, "pc", 2, nullptr);

  const ReadResult many = readEvent(kProcessA);
  ASSERT_EQ(many.output.size(), 1u + 78 + 64);
  EXPECT_EQ(many.output[0], OP_UBUS_REQUEST_TO_USE_DEVICE);
  EXPECT_EQ(many.output[1], 11);
  EXPECT_EQ(many.output[2], 5);
  EXPECT_EQ(std::vector<uint8_t>(many.output.begin() + 3, many.output.begin() + 11),
            bytes({10, 0, 0, 2, 10, 0, 0, 3}));
  // The length field holds the 64 characters kept, not the 200 passed in, so a reader can use it
  // to find the device block.
  EXPECT_EQ(std::vector<uint8_t>(many.output.begin() + 11, many.output.begin() + 15), bytes({64, 0, 0, 0}));
  EXPECT_EQ(std::string(many.output.begin() + 15, many.output.begin() + 79), std::string(64, 'h'));
  EXPECT_EQ(std::memcmp(many.output.data() + 79, devices, sizeof devices), 0);

  const ReadResult one = readEvent(kProcessA);
  ASSERT_EQ(one.output.size(), 1u + 78 + 2);
  EXPECT_EQ(std::string(one.output.begin() + 15, one.output.begin() + 17), "pc");
  EXPECT_EQ(std::vector<uint8_t>(one.output.begin() + 17, one.output.end()), std::vector<uint8_t>(64, 0));
}

TEST_F(ClientTableTest, TheTableHoldsTwoHundredFiftySixClients) {
  for (ULONG i = 0; i < kHdIdSlots; ++i) ASSERT_EQ(addHdIdProcess(10000 + i), static_cast<int>(i));
  EXPECT_EQ(addHdIdProcess(10000), 0) << "a registered process keeps its slot";
  // With every slot taken the read cannot register its process and fails at once instead of
  // waiting.
  const ReadResult result = readEvent(kProcessA);
  EXPECT_EQ(result.status, STATUS_PROCESS_IS_TERMINATING);
  EXPECT_TRUE(log.contains("hdIdTable.cxx: error table full."));
}

TEST_F(ClientTableTest, OutOfMemoryWhilePostingLosesTheEventForTheRemainingClientsOnly) {
  ASSERT_EQ(addHdIdProcess(kProcessA), 0);
  ASSERT_EQ(addHdIdProcess(kProcessB), 1);
  // Only the next allocation fails, yet neither client gets the bus-list event: a post that runs
  // out of memory gives up for the clients not yet served, and A is the first of them. The
  // following post works normally.
  kernel::poolFailNext(1);
  postBusListChanged();
  EXPECT_TRUE(log.contains("broadcastEventToHd"));
  postIpUpdateEvent();
  EXPECT_EQ(readEvent(kProcessA).output, bytes({OP_MBUS_UPDATE_IP}));
  EXPECT_EQ(readEvent(kProcessB).output, bytes({OP_MBUS_UPDATE_IP}));
}

// A read that returns at once (an event is waiting), so that it only marks the client alive.
void readOnce(ULONG process) {
  // The process must already be registered, or the event would miss it and the read would wait on
  // a clock that stands still. The post reaches the other clients too, so they keep an unread
  // event.
  postDeviceListChanged(0);
  EXPECT_EQ(readEvent(process).status, STATUS_SUCCESS);
}

// Each pass uses up the sign of life left by a read. Both clients have one at the first pass; only
// B reads again before the second, so A in slot 0 is removed, and that removal also runs the abort
// that clears uiActive.
TEST_F(ClientTableTest, TheSweepRemovesAClientThatStartedNoReadSinceThePreviousPassAndAbortsAll) {
  ASSERT_EQ(addHdIdProcess(kProcessA), 0);
  ASSERT_EQ(addHdIdProcess(kProcessB), 1);
  readOnce(kProcessA);
  readOnce(kProcessB);
  InterlockedExchange(&uiActive, 1);

  sweepCrashedClients();  // both read since the start: both stay
  readOnce(kProcessB);
  EXPECT_FALSE(log.contains("die"));

  sweepCrashedClients();  // A read nothing since the previous pass
  EXPECT_TRUE(log.contains("checkCrashedHDthread: HD:0 die"));
  EXPECT_FALSE(log.contains("HD:1 die"));
  EXPECT_TRUE(log.contains("MasterBus::_handleAbort() called! Stop every operation"));
  EXPECT_EQ(uiActive, 0);
  // B is asked first on purpose of the check: slot 0 is free by now, so a B that had been removed
  // would get 0 instead of 1.
  EXPECT_EQ(addHdIdProcess(kProcessB), 1) << "B keeps its slot";
  EXPECT_EQ(addHdIdProcess(kProcessA), 0) << "A was removed and registers afresh";
}

// A read that waits longer than a sweep period keeps its client, however the passes fall; its end
// counts as a sign of life too, so the client goes only at the second pass after its last read ended.
TEST_F(ClientTableTest, AReadInProgressKeepsItsClientAndTheRemovalFollowsTheLastReadsEnd) {
  PendingRead read(kProcessA);
  ASSERT_TRUE(clock->waitForTimedWaiters(1));
  InterlockedExchange(&uiActive, 1);
  for (int pass = 0; pass < 3; ++pass) sweepCrashedClients();
  EXPECT_FALSE(log.contains("die")) << "swept while its read was pending";

  clock->advance(3s);
  EXPECT_EQ(read.finish().output, bytes({OP_NONE}));
  sweepCrashedClients();
  EXPECT_FALSE(log.contains("die")) << "the read's end marks the client alive";
  sweepCrashedClients();
  EXPECT_TRUE(log.contains("checkCrashedHDthread: HD:0 die"));
  EXPECT_EQ(uiActive, 0);
}

TEST_F(ClientTableTest, TheSweepThreadRemovesAClientWithinTwoPeriodsAndEndsOnTheStopEvent) {
  HANDLE handle;
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, &checkCrashedHDthread,
                                 nullptr),
            STATUS_SUCCESS);
  PVOID thread = nullptr;
  // Takes a reference to the thread object itself, so the handle can be closed and the thread
  // still be waited for at the end.
  ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr),
            STATUS_SUCCESS);
  ZwClose(handle);

  ASSERT_EQ(addHdIdProcess(kProcessA), 0);
  readOnce(kProcessA);
  ASSERT_TRUE(clock->waitForTimedWaiters(1));
  clock->advance(3s);
  // The sweep thread must be back in its timed wait before the clock moves again; otherwise the
  // second 3 s could pass unnoticed and the second sweep would never come.
  ASSERT_TRUE(clock->waitForTimedWaiters(1));
  EXPECT_FALSE(log.contains("die"));
  clock->advance(3s);
  // Waits for the line instead of checking once, because the sweep runs on its own thread after
  // the clock has moved.
  EXPECT_TRUE(log.waitFor("checkCrashedHDthread: HD:0 die"));

  KeSetEvent(&gMasterBusStopEvent, 0, FALSE_B);
  // Waits without a time limit for the thread to end, so that it no longer uses the clock and the
  // table when the fixture takes them down.
  KeWaitForSingleObject(thread, Executive, KernelMode, FALSE_B, nullptr);
  ObDereferenceObject(thread);
}

}  // namespace
