// The asynchronous schedule: control and bulk transfers handed over and completed, the server's statuses,
// completions longer than their qTD, one qTD in flight per queue head, a cancel by deactivation, and the
// poller's walks between frames after a completion.
#include <chrono>

#include "tests/kext_walker/walker_fixture.h"

namespace walker_test {
namespace {

using std::chrono::milliseconds;

// Adds nothing to the fixture; it only gives these tests a suite of their own, apart from the
// poller's.
class AsyncWalkTest : public WalkerFixture {};

// One row of a control transfer: its setup packet, the room in the driver's data stage and what
// the answer brings. An answer shorter than the room is a short transfer, not an error.
struct ControlCase {
  const char* name;
  std::vector<uint8_t> setup;
  bool in;
  uint32_t stageLength;   // the data stage's room (0: no data stage)
  uint32_t answerLength;  // what the completion carries
};

TEST_F(AsyncWalkTest, ControlTransfersGoOutWithTheirSetupAndComeBackThroughTheirStages) {
  // The last two bytes of each setup are the requested length, low byte first, and agree with
  // stageLength: 0x40 is 64, 0x20 is 32, 0x0A is 10.
  const std::vector<ControlCase> cases = {
      {"device descriptor, short", {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x40, 0x00}, true, 64, 18},
      {"configuration, exact", {0x80, 0x06, 0x00, 0x02, 0x00, 0x00, 0x20, 0x00}, true, 32, 32},
      {"set feature, no data", {0x00, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, false, 0, 0},
      {"class OUT with data", {0x21, 0x09, 0x00, 0x02, 0x00, 0x00, 0x0A, 0x00}, false, 10, 10},
  };
  for (const ControlCase& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest sets a fixture up once per test, so each row rebuilds it by hand. Without this the
    // calls recorded for the row before would still be there, and the check for exactly one call
    // would fail from the second row on.
    TearDown();
    SetUp();
    const uint32_t qh = queueHead(5, 0);
    asyncRing({qh});
    const Control transfer = controlTransfer(qh, c.setup, c.in, c.stageLength);
    const std::vector<uint8_t> outData = pattern(c.stageLength, 0x30);
    if (!c.in && c.stageLength > 0) fill(transfer.buffer, outData);

    walkAsync();
    // The SETUP is retired at once, with nothing left and no error; the next stage is current.
    EXPECT_EQ(token(transfer.setup) & (kActive | kHalted), 0u);
    EXPECT_EQ(remaining(transfer.setup), 0u);
    // Without a data stage the queue head moves from the SETUP straight to the status stage.
    EXPECT_EQ(current(qh), c.stageLength > 0 ? transfer.data : transfer.status);
    ASSERT_EQ(recorded().control.size(), 1u);
    const ControlCall& call = recorded().control[0];
    EXPECT_EQ(call.usbAddress, 5u);
    EXPECT_EQ(call.setup, c.setup);
    EXPECT_EQ(call.length, c.stageLength);
    // Only an OUT data stage has bytes to send along; an IN stage passes just the length it has
    // room for.
    EXPECT_EQ(call.hadData, !c.in && c.stageLength > 0);
    if (call.hadData) {
      EXPECT_EQ(call.data, outData);
    }
    EXPECT_GE(interruptCount(), 1u);

    // Walked again before the answer: nothing new goes out.
    walkAsync();
    EXPECT_EQ(recorded().control.size(), 1u);

    const std::vector<uint8_t> answer = c.in ? pattern(c.answerLength, 0x90) : std::vector<uint8_t>{};
    // Completions are matched by endpoint id, whose bit 7 means IN: 0x80 is endpoint 0 answering
    // with data, 0x00 the same endpoint for OUT and for requests without data.
    finish(5, c.in ? 0x80 : 0x00, answer, c.answerLength, 0);
    if (c.stageLength > 0) {
      EXPECT_EQ(token(transfer.data) & (kActive | kHalted), 0u);
      // The token holds the bytes still missing: the short device descriptor leaves 64 - 18 = 46,
      // the exact configuration leaves 0.
      EXPECT_EQ(remaining(transfer.data), c.stageLength - c.answerLength);
      if (c.in) {
        EXPECT_EQ(bytesAt(transfer.buffer, c.answerLength), answer);
      }
    }
    // The same completion also retires the status stage; no answer of its own ever comes for it.
    EXPECT_EQ(token(transfer.status) & (kActive | kHalted), 0u);
    EXPECT_EQ(remaining(transfer.status), 0u);
    // The walker's marks never reach the driver's qTDs.
    EXPECT_EQ(r32(transfer.status + 0x1C) & 3u, 0u);
  }
}

struct BulkCase {
  const char* name;
  bool in;
  uint32_t length;
  uint32_t offset;
};

TEST_F(AsyncWalkTest, BulkTransfersOfOneToFivePagesCarryTheirBytes) {
  // The rows differ in the pages they touch: 4096 bytes at offset 100 end at 4196 and need two,
  // 16384 at 2000 end at 18384 and need all five. 20480 bytes fit only from offset 0, since five
  // pages hold exactly that much.
  const std::vector<BulkCase> cases = {
      {"IN one page", true, 512, 0},       {"IN offset across a page", true, 4096, 100},
      {"IN five pages", true, 20480, 0},   {"IN offset, four pages and more", true, 16384, 2000},
      {"OUT one page", false, 512, 0},     {"OUT offset across a page", false, 4096, 3000},
      {"OUT five pages", false, 20480, 0}, {"OUT offset, four pages and more", false, 16000, 4000},
      {"OUT zero length", false, 0, 0},
  };
  for (const BulkCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const uint32_t endpoint = 2;
    const uint32_t qh = queueHead(7, endpoint);
    asyncRing({qh});
    const uint32_t data = buffer(c.length, c.offset);
    const std::vector<uint8_t> bytes = pattern(c.length, static_cast<uint8_t>(c.length));
    if (!c.in) fill(data, bytes);
    const uint32_t td = qtd(c.in ? kPidIn : kPidOut, c.length, data);
    enqueue(qh, {td});

    walkAsync();
    ASSERT_EQ(recorded().bulk.size(), 1u);
    const BulkCall& call = recorded().bulk[0];
    // Endpoint 2 is known as 0x82 for IN and as 0x02 for OUT; the completion below must use the
    // same id to find this queue head.
    const uint32_t endpointId = endpoint | (c.in ? 0x80u : 0u);
    EXPECT_EQ(call.endpointId, endpointId);
    EXPECT_EQ(call.length, c.length);
    EXPECT_EQ(call.interruptFlag, 0);
    if (!c.in) {
      EXPECT_EQ(call.data, bytes);
    }
    // The mark sits on the queue head while its qTD is out and is gone after the completion, which
    // frees the queue head for the next hand-over.
    EXPECT_EQ(marks(qh), kSubmittedMark);

    finish(7, endpointId, c.in ? bytes : std::vector<uint8_t>{}, c.length, 0);
    EXPECT_EQ(token(td) & (kActive | kHalted), 0u);
    // A bulk qTD ends with the transaction error bit set even on success. Failure shows in the
    // halted bit, which the line above requires to be clear.
    EXPECT_NE(token(td) & kTransactionError, 0u);
    EXPECT_EQ(remaining(td), 0u);
    if (c.in) {
      EXPECT_EQ(bytesAt(data, c.length), bytes);
    }
    EXPECT_EQ(marks(qh), 0u);
  }
}

TEST_F(AsyncWalkTest, AShortBulkInLeavesTheRestAtThePageZeroOffset) {
  const uint32_t qh = queueHead(3, 1);
  asyncRing({qh});
  const uint32_t data = buffer(512, 0x120);
  const uint32_t td = qtd(kPidIn, 512, data);
  enqueue(qh, {td});
  walkAsync();
  const size_t before = interruptCount();
  const std::vector<uint8_t> answer = pattern(100, 1);
  finish(3, 0x81, answer, 100, 0);
  // 512 bytes of room less the 100 that came.
  EXPECT_EQ(remaining(td), 412u);
  EXPECT_EQ(token(td) & (kActive | kHalted | kTransactionError), kTransactionError);
  EXPECT_EQ(bytesAt(data, 100), answer);
  // The bytes behind the answer keep their initial zeros, so the copy stops at the completion's
  // length and not at the qTD's.
  EXPECT_EQ(bytesAt(data + 100, 4), std::vector<uint8_t>(4, 0));
  EXPECT_EQ(interruptCount(), before + 1);
}

// One row of a server status and the bits it must leave behind. A bulk row uses only expectedBits,
// a control row without data only statusStageBits.
struct StatusCase {
  const char* name;
  enum { kBulkIn, kControlDataIn, kControlNoData } kind;
  int32_t status;
  uint32_t expectedBits;  // of the stage that carries the status (the data stage, else the status stage)
  uint32_t statusStageBits;
};

TEST_F(AsyncWalkTest, EveryFailingServerStatusEndsTheTransferHalted) {
  // A stall gives halted alone, while any other failure in the rows adds the transaction error
  // bit. With a data stage, both it and the status stage end with the same bits.
  const std::vector<StatusCase> cases = {
      {"bulk stall", StatusCase::kBulkIn, kServerStallStatus, kHalted, 0},
      {"bulk other failure", StatusCase::kBulkIn, -71, kHalted | kTransactionError, 0},
      {"bulk success", StatusCase::kBulkIn, 0, kTransactionError, 0},
      {"control data stall", StatusCase::kControlDataIn, kServerStallStatus, kHalted, kHalted},
      {"control data failure", StatusCase::kControlDataIn, -1, kHalted | kTransactionError,
       kHalted | kTransactionError},
      {"control success", StatusCase::kControlDataIn, 0, kTransactionError, kTransactionError},
      {"hub refusal on a status stage", StatusCase::kControlNoData, kPipeStalledCode, 0, kHalted},
      {"device stall without data stage", StatusCase::kControlNoData, kServerStallStatus, 0, kHalted},
      {"no data stage, success", StatusCase::kControlNoData, 0, 0, kTransactionError},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // Comparing all four bits at once also catches a bit that should not be there, such as babble
    // on a plain stall.
    const uint32_t statusMask = kActive | kHalted | kBabble | kTransactionError;
    if (c.kind == StatusCase::kBulkIn) {
      const uint32_t qh = queueHead(4, 3);
      asyncRing({qh});
      const uint32_t td = qtd(kPidIn, 64, buffer(64));
      enqueue(qh, {td});
      walkAsync();
      finish(4, 0x83, {}, 0, c.status);
      EXPECT_EQ(token(td) & statusMask, c.expectedBits);
      EXPECT_EQ(marks(qh), 0u);
      continue;
    }
    const uint32_t qh = queueHead(4, 0);
    asyncRing({qh});
    const bool withData = c.kind == StatusCase::kControlDataIn;
    const Control transfer =
        controlTransfer(qh, {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00}, true, withData ? 18 : 0);
    walkAsync();
    // The failure arrives with no bytes and length 0. Its endpoint id follows the data stage: 0x80
    // when there is one to read, else 0x00.
    finish(4, withData ? 0x80 : 0x00, {}, 0, c.status);
    if (withData) {
      EXPECT_EQ(token(transfer.data) & statusMask, c.expectedBits);
    }
    EXPECT_EQ(token(transfer.status) & statusMask, c.statusStageBits);
  }
}

TEST_F(AsyncWalkTest, ACompletionLongerThanItsQtdCopiesWhatFitsAndReportsBabble) {
  const uint32_t qh = queueHead(6, 1);
  asyncRing({qh});
  const uint32_t data = buffer(512);
  // Four known bytes directly behind the qTD's room show whether the copy runs past its end.
  const uint32_t guard = data + 512;
  fill(guard, {0xEE, 0xEE, 0xEE, 0xEE});
  const uint32_t td = qtd(kPidIn, 512, data);
  enqueue(qh, {td});
  walkAsync();
  const std::vector<uint8_t> answer = pattern(600, 9);
  finish(6, 0x81, answer, 600, 0);
  // 600 bytes answer a qTD of 512: the first 512 are stored, 88 are dropped, and the count of
  // missing bytes stops at 0 instead of wrapping below it.
  EXPECT_EQ(remaining(td), 0u);
  EXPECT_EQ(token(td) & (kActive | kHalted | kBabble), kHalted | kBabble);
  EXPECT_EQ(bytesAt(data, 512), std::vector<uint8_t>(answer.begin(), answer.begin() + 512));
  EXPECT_EQ(bytesAt(guard, 4), std::vector<uint8_t>(4, 0xEE));

  // A control transfer without a data stage answered with data: the status stage babbles.
  const uint32_t control = queueHead(8, 0);
  asyncRing({qh, control});
  const Control transfer =
      controlTransfer(control, {0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, false, 0);
  walkAsync();
  // Eight bytes arrive for a transfer that has room for none, so there is no data stage to hold
  // the error and the status stage takes it.
  finish(8, 0x80, pattern(8, 1), 8, 0);
  EXPECT_EQ(token(transfer.status) & (kActive | kHalted | kBabble), kHalted | kBabble);
  EXPECT_EQ(remaining(transfer.status), 0u);
}

TEST_F(AsyncWalkTest, OneQtdPerQueueHeadIsInFlightAndTheNextGoesOutOnCompletion) {
  const uint32_t qh = queueHead(2, 1);
  asyncRing({qh});
  const uint32_t first = qtd(kPidIn, 512, buffer(512));
  const uint32_t second = qtd(kPidIn, 512, buffer(512));
  enqueue(qh, {first, second});
  walkAsync();
  // A second walk with the first qTD still out must neither send it again nor go on to the second.
  walkAsync();
  ASSERT_EQ(recorded().bulk.size(), 1u);
  finish(2, 0x81, pattern(512, 2), 512, 0);
  // The completion walked the list at once: the second qTD is out without waiting for a frame.
  ASSERT_EQ(recorded().bulk.size(), 2u);
  EXPECT_EQ(current(qh), second);
  EXPECT_EQ(token(first) & kActive, 0u);
  EXPECT_NE(token(second) & kActive, 0u);
}

// Keeps a queue growing while it is being walked, as a running host driver does. A test first sets
// dummy_ to the dummy that ends its queue, then calls append for each transfer.
class PollerStepTest : public WalkerFixture {
 protected:
  // Writes a transfer into `dummy_` as the host driver does: a fresh dummy behind it, the token last.
  uint32_t append(uint32_t pid, uint32_t length, uint32_t data, uint32_t status = kActive) {
    // The old dummy becomes the transfer, so the queue head and the qTD before it already point at
    // the right place and need no change.
    const uint32_t transfer = dummy_;
    const uint32_t next = qtd(kPidOut, 0, 0, false);
    for (uint32_t page = 0; page < 5; ++page) w32(transfer + 0x0C + 4 * page, data + page * 4096);
    w32(transfer + 0x04, kTerminate);
    w32(transfer, next);
    // The length goes into the bits from 16 up, the error counter of 3 into bits 10 and 11, the
    // PID into bits 8 and 9, the status into the low byte. Setting the active bit releases the qTD
    // to the walker, so links and pages must be in place before.
    w32(transfer + 0x08, (length << 16) | (3u << 10) | (pid << 8) | status);
    dummy_ = next;
    return transfer;
  }
  // Address of the inactive qTD at the end of the queue now being filled; a test with several
  // queues swaps it before each append.
  uint32_t dummy_ = 0;
};

struct StepCase {
  const char* name;
  uint32_t status;  // the token of the transfer queued after the completion
  bool unlinked;    // its queue head taken out of the ring before the step
  bool idle;        // no completion for many frames before the step
  bool served;
};

TEST_F(PollerStepTest, AStepAfterACompletionServesTheNextTransferButNeverACancelledOne) {
  const std::vector<StepCase> cases = {
      {"active, just after a completion", kActive, false, false, true},
      {"taken back before the step", 0, false, false, false},
      {"halted", kHalted, false, false, false},
      {"queue head unlinked", kActive, true, false, false},
      {"idle: left to the next frame", kActive, false, true, false},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const uint32_t qh = queueHead(2, 1);
    const uint32_t other = queueHead(2, 2);
    // With no qTDs given, enqueue hands back the queue's dummy, which the first append then fills.
    dummy_ = enqueue(qh, {});
    enqueue(other, {});
    // `other` comes first so that the unlinked row can take `qh` out by making `other` point to
    // itself; a walk from there no longer reaches it.
    asyncRing({other, qh});
    const uint32_t first = append(kPidIn, 512, buffer(512));
    walkAsync();
    ASSERT_EQ(recorded().bulk.size(), 1u);
    finish(2, 0x81, pattern(512, 1), 512, 0);
    ASSERT_EQ(token(first) & kActive, 0u);

    // The driver heard of the completion and queues the next transfer after the completion's walk.
    if (c.unlinked) w32(other, other | kTypeQh);
    // The status comes from the row: 0 or halted stands for a transfer that the driver has taken
    // back before the poller sees it.
    const uint32_t second = append(kPidIn, 512, buffer(512), c.status);
    // A high idle count stands for a long time without a completion, when a step leaves the
    // asynchronous list alone.
    if (c.idle) gIdleCnt = 1000;
    checkMemoryStep(0);
    EXPECT_EQ(recorded().bulk.size(), c.served ? 2u : 1u);
    // Both sides are compared as booleans, so a row that is not served also proves that the queue
    // head did not move on to the new qTD.
    EXPECT_EQ(current(qh) == second, c.served);
    if (!c.served) {
      EXPECT_EQ(marks(qh), 0u);
    }
    // The first qTD was completed and the second never went out or is still wanted, so no row has
    // anything to cancel.
    EXPECT_TRUE(recorded().cancel.empty());
  }
}

TEST_F(PollerStepTest, QtdsLinkedBehindOneAnotherGoOutOneAtATimeInOrderPerEndpoint) {
  // Two endpoints with six qTDs queued on each, answered as the server would: each completion's walk
  // hands over the endpoint's next qTD, never two of one endpoint at once.
  const uint32_t in = queueHead(4, 1);
  const uint32_t out = queueHead(4, 2);
  // Each queue has its own dummy, kept here and lent to dummy_ around the appends, so that the two
  // lists grow side by side.
  uint32_t inDummy = enqueue(in, {});
  uint32_t outDummy = enqueue(out, {});
  asyncRing({in, out});
  std::vector<uint32_t> inQtds, outQtds;
  for (uint32_t i = 0; i < 6; ++i) {
    dummy_ = inDummy;
    inQtds.push_back(append(kPidIn, 64, buffer(64)));
    inDummy = dummy_;
    const uint32_t data = buffer(64);
    fill(data, pattern(64, static_cast<uint8_t>(i)));
    dummy_ = outDummy;
    outQtds.push_back(append(kPidOut, 64, data));
    outDummy = dummy_;
  }
  walkAsync();
  size_t answered = 0;
  // Answering makes the list of calls grow, so its size is read anew each round. The limit of 12,
  // two endpoints with six qTDs each, ends the loop even if a qTD were sent again and again.
  while (answered < recorded().bulk.size() && answered < 12) {
    // A copy, because finish can add to the vector and would leave a reference into it dangling.
    const BulkCall call = recorded().bulk[answered++];
    // Never two requests of one endpoint outstanding: what is out is the endpoint's oldest active qTD.
    uint32_t outstanding = 0;
    // Calls from `answered` on have no answer yet. One of them for this same endpoint would be a
    // second request in flight beside the one about to be answered.
    for (size_t i = answered; i < recorded().bulk.size(); ++i)
      outstanding += recorded().bulk[i].endpointId == call.endpointId ? 1u : 0u;
    EXPECT_EQ(outstanding, 0u) << "call " << answered;
    finish(4, call.endpointId, pattern(64, static_cast<uint8_t>(answered)), 64, 0);
  }
  ASSERT_EQ(recorded().bulk.size(), 12u);
  std::vector<std::vector<uint8_t>> outData;
  for (const BulkCall& call : recorded().bulk)
    if (call.endpointId == 0x02) outData.push_back(call.data);
  ASSERT_EQ(outData.size(), 6u);
  for (uint32_t i = 0; i < 6; ++i) {
    // Each OUT buffer was filled with its index as seed, so equal bytes at position i prove that
    // the order was kept.
    EXPECT_EQ(outData[i], pattern(64, static_cast<uint8_t>(i))) << "OUT " << i;
    EXPECT_EQ(token(inQtds[i]) & (kActive | kHalted), 0u);
    EXPECT_EQ(token(outQtds[i]) & (kActive | kHalted), 0u);
  }
}

TEST_F(AsyncWalkTest, ALocalAnswerDuringTheHandOverCompletesTheTransfer) {
  const uint32_t qh = queueHead(9, 2);
  asyncRing({qh});
  const uint32_t first = qtd(kPidOut, 64, buffer(64));
  const uint32_t second = qtd(kPidOut, 64, buffer(64));
  enqueue(qh, {first, second});
  // Answers from inside the hand-over, before the walk that made the call has returned. The walker
  // must have its mark in place by then, or the completion would find nothing in flight.
  recorded().onBulk = [](const BulkCall& call) {
    finishTransfer(call.usbAddress, call.endpointId, nullptr, call.length, 0, 0);
  };
  walkAsync();
  EXPECT_EQ(token(first) & kActive, 0u);
  EXPECT_EQ(remaining(first), 0u);
  // The completion came inside the walk: the next transfer waits for the next walk.
  EXPECT_EQ(marks(qh), 0u);
  EXPECT_EQ(recorded().bulk.size(), 1u);
  walkAsync();
  EXPECT_EQ(token(second) & kActive, 0u);
  EXPECT_EQ(recorded().bulk.size(), 2u);
}

TEST_F(AsyncWalkTest, AControlTransferAnsweredDuringTheHandOverEndsInTheSameWalk) {
  const uint32_t qh = queueHead(0, 0);
  asyncRing({qh});
  const Control transfer = controlTransfer(qh, {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x40, 0x00}, true, 64);
  const std::vector<uint8_t> descriptor = pattern(18, 0x12);
  // Here the answer comes while the SETUP is being handed over, so one walk has to retire all
  // three stages.
  recorded().onControl = [&](const ControlCall& call) {
    finishTransfer(call.usbAddress, 0x80, descriptor.data(), 18, 0, 0);
  };
  walkAsync();
  EXPECT_EQ(token(transfer.data) & (kActive | kHalted), 0u);
  // 64 bytes of room less the 18 of the descriptor.
  EXPECT_EQ(remaining(transfer.data), 46u);
  EXPECT_EQ(bytesAt(transfer.buffer, 18), descriptor);
  EXPECT_EQ(token(transfer.status) & (kActive | kHalted), 0u);
  walkAsync();
  // A further walk finds the finished transfer and must not send its SETUP again.
  EXPECT_EQ(recorded().control.size(), 1u);
}

TEST_F(AsyncWalkTest, ADeactivatedSubmittedQtdIsCancelledOnceAndBeforeTheNextGoesOut) {
  // Nothing queued behind it: one cancel however often the queue head is walked.
  const uint32_t qh = queueHead(3, 1);
  const uint32_t first = qtd(kPidIn, 512, buffer(512));
  enqueue(qh, {first});
  // The next transfer already queued behind it: the cancel goes out before it.
  const uint32_t qh2 = queueHead(3, 2);
  const uint32_t a = qtd(kPidIn, 64, buffer(64));
  const uint32_t b = qtd(kPidIn, 64, buffer(64));
  enqueue(qh2, {a, b});
  asyncRing({qh, qh2});
  walkAsync();
  deactivate(qh);
  deactivate(qh2);
  // The first of these two walks sends both cancels, and `b` right after the one for `a`; the
  // second must add nothing.
  walkAsync();
  walkAsync();
  // On endpoint 0x82 the cancel stands before the new bulk call. The other way round, a cancel by
  // endpoint could hit the new transfer.
  EXPECT_EQ(recorded().events,
            (std::vector<std::string>{"bulk 81", "bulk 82", "cancel 81", "cancel 82", "bulk 82"}));
  EXPECT_EQ(current(qh2), b);
  EXPECT_EQ(marks(qh2), kSubmittedMark);
  // Without a successor the queue head stays on the deactivated qTD and keeps both marks, which
  // record that its cancel is already out. `qh2` has moved on and carries only the mark for `b`.
  EXPECT_EQ(marks(qh), kSubmittedMark | kCancelSentMark);
}

TEST_F(AsyncWalkTest, AnIdleQueueHeadReInterruptsAfterHalfASecond) {
  const uint32_t qh = queueHead(2, 1);
  asyncRing({qh});
  const uint32_t td = qtd(kPidIn, 64, buffer(64));
  enqueue(qh, {td});
  walkAsync();
  finish(2, 0x81, pattern(64, 0), 64, 0);
  // Counted after the completion's own interrupt, so that only the repeated ones show up below.
  const size_t after = interruptCount();
  (*clock_)->advance(milliseconds(400));
  walkAsync();
  EXPECT_EQ(interruptCount(), after);
  (*clock_)->advance(milliseconds(100));
  walkAsync();
  // 400 + 100 ms reach the half second exactly, and that is enough. The walk after it adds none,
  // as the wait has started over.
  EXPECT_EQ(interruptCount(), after + 1);
  walkAsync();
  EXPECT_EQ(interruptCount(), after + 1);
}

TEST_F(AsyncWalkTest, ACompletionForNoQueueHeadChangesNothing) {
  const uint32_t qh = queueHead(2, 1);
  asyncRing({qh});
  const uint32_t td = qtd(kPidIn, 64, buffer(64));
  enqueue(qh, {td});
  walkAsync();
  const size_t before = interruptCount();
  finish(2, 0x01, {}, 64, 0);   // OUT: the queue head's transfer is IN
  finish(12, 0x81, {}, 64, 0);  // nobody at that address
  // Address, endpoint and direction must all match; otherwise the qTD stays active and no
  // interrupt is raised.
  EXPECT_NE(token(td) & kActive, 0u);
  EXPECT_EQ(interruptCount(), before);
}

}  // namespace
}  // namespace walker_test
