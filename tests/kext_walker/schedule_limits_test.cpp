// Schedules a driver should never build, and memory that cannot be reached: the walker neither hangs nor
// reads or writes outside what it was given, and a later queue head is still served.
#include "platform/iokit/io_memory.h"
#include "tests/kext_walker/walker_fixture.h"

namespace walker_test {
namespace {

constexpr uint32_t kOutside = 0xFFFFF000;  // beyond the arena

class ScheduleLimitsTest : public WalkerFixture {
 protected:
  // A bulk IN queue head with one transfer queued: the later queue head that must still be served.
  uint32_t servedLater(uint32_t endpoint) {
    const uint32_t qh = queueHead(9, endpoint);
    enqueue(qh, {qtd(kPidIn, 64, buffer(64))});
    return qh;
  }
  size_t bulkCallsTo(uint32_t endpointId) {
    size_t n = 0;
    for (const BulkCall& call : recorded().bulk) n += call.endpointId == endpointId ? 1 : 0;
    return n;
  }
};

TEST_F(ScheduleLimitsTest, AnActiveQtdWhoseNextIsUnfinishedLeavesItsQueueHeadForThePass) {
  struct Case {
    const char* name;
    bool selfPointing;
  };
  for (const Case& c : {Case{"terminated next", false}, Case{"next pointing at itself", true}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const uint32_t broken = queueHead(3, 1);
    const uint32_t td = qtd(kPidIn, 64, buffer(64));
    w32(broken + 0x10, td);
    w32(td, c.selfPointing ? td : kTerminate);
    asyncRing({broken, servedLater(2)});
    walkAsync();
    walkAsync();
    EXPECT_EQ(bulkCallsTo(0x81), 0u);
    EXPECT_EQ(bulkCallsTo(0x82), 1u);
    // Once the driver has linked it, it goes out.
    w32(td, qtd(kPidOut, 0, 0, false));
    walkAsync();
    EXPECT_EQ(bulkCallsTo(0x81), 1u);
  }
}

TEST_F(ScheduleLimitsTest, EveryQueueHeadOfALongRingIsServedInOnePass) {
  std::vector<uint32_t> qhs;
  for (uint32_t endpoint = 1; endpoint <= 15; ++endpoint) qhs.push_back(servedLater(endpoint));
  asyncRing(qhs);
  walkAsync();
  EXPECT_EQ(recorded().bulk.size(), 15u);
}

TEST_F(ScheduleLimitsTest, AHorizontalCycleThatMissesTheHeadEndsTheWalk) {
  const uint32_t head = servedLater(1);
  const uint32_t a = servedLater(2);
  const uint32_t b = servedLater(3);
  asyncRing({head, a, b});
  w32(b, a | kTypeQh);  // head -> a -> b -> a ...
  walkAsync();
  EXPECT_EQ(recorded().bulk.size(), 3u);
  IOLockLock(gAsyncListLock);
  EXPECT_EQ(findQueueHead(head, 9, 0x85), 0u);
  EXPECT_EQ(findQueueHead(head, 9, 0x83), b);
  IOLockUnlock(gAsyncListLock);
}

TEST_F(ScheduleLimitsTest, StructuresOutsideMemoryAreSkipped) {
  // A ring head outside memory: nothing is read.
  setRegister(kRegAsyncListAddr, kOutside);
  setRegister(kRegUsbCmd, blockRead(kRegUsbCmd) | (1u << 5));
  walkAsync();
  EXPECT_TRUE(recorded().bulk.empty());

  // A link out of memory ends the walk after the queue heads before it.
  const uint32_t first = servedLater(1);
  asyncRing({first});
  w32(first, kOutside | kTypeQh);
  walkAsync();
  EXPECT_EQ(recorded().bulk.size(), 1u);

  // A qTD outside memory is never loaded; one whose buffer is outside is ended halted, not sent.
  const uint32_t qh = queueHead(3, 2);
  w32(qh + 0x10, kOutside);
  const uint32_t qh2 = queueHead(3, 4);
  const uint32_t out = qtd(kPidOut, 64, kOutside);
  enqueue(qh2, {out});
  asyncRing({qh, qh2});
  walkAsync();
  EXPECT_EQ(token(out) & (kActive | kHalted | kTransactionError), kHalted | kTransactionError);
  EXPECT_EQ(bulkCallsTo(0x04), 0u);

  // An IN buffer outside memory: nothing is asked for that could not be written.
  const uint32_t qh3 = queueHead(3, 5);
  const uint32_t in = qtd(kPidIn, 64, kOutside);
  enqueue(qh3, {in});
  asyncRing({qh3});
  walkAsync();
  EXPECT_EQ(bulkCallsTo(0x85), 0u);
  EXPECT_EQ(token(in) & (kActive | kHalted), kHalted);
}

TEST_F(ScheduleLimitsTest, AnInBufferLostBeforeTheCompletionTakesNoDataAndEndsHalted) {
  const uint32_t qh = queueHead(3, 5);
  const uint32_t in = qtd(kPidIn, 64, buffer(64));
  enqueue(qh, {in});
  asyncRing({qh});
  walkAsync();
  ASSERT_EQ(bulkCallsTo(0x85), 1u);
  w32(qh + 0x1C, kOutside);  // the overlay's page 0, as a confused driver might leave it
  finish(3, 0x85, pattern(64, 1), 64, 0);
  EXPECT_EQ(token(in) & (kActive | kHalted), kHalted);
  EXPECT_EQ(remaining(in), 64u);
}

TEST_F(ScheduleLimitsTest, LengthsBeyondAQtdsPagesAreRefused) {
  struct Case {
    const char* name;
    uint32_t pid;
    uint32_t length;
    uint32_t offset;
  };
  const std::vector<Case> cases = {
      {"OUT longer than five pages", kPidOut, 0x7FFF, 0},
      {"OUT five pages from an offset", kPidOut, 20480, 16},
      {"IN longer than five pages", kPidIn, 0x5001, 0},
      {"control OUT stage longer than its pages", kPidSetup, 0x6000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.pid == kPidSetup) {
      const uint32_t qh = queueHead(3, 0);
      asyncRing({qh});
      const Control transfer = controlTransfer(qh, {0x21, 0x09, 0, 0, 0, 0, 0, 0x60}, false, c.length);
      walkAsync();
      EXPECT_TRUE(recorded().control.empty());
      EXPECT_EQ(token(transfer.data) & (kActive | kHalted), kHalted);
      continue;
    }
    const uint32_t qh = queueHead(3, 2);
    asyncRing({qh});
    const uint32_t td = qtd(c.pid, c.length, buffer(20480, c.offset));
    enqueue(qh, {td});
    walkAsync();
    EXPECT_TRUE(recorded().bulk.empty());
    EXPECT_EQ(token(td) & (kActive | kHalted), kHalted);
  }
}

TEST_F(ScheduleLimitsTest, ASetupWithoutAReachableStageEndsHalted) {
  const uint32_t qh = queueHead(3, 0);
  asyncRing({qh});
  const Control transfer = controlTransfer(qh, {0x80, 0x06, 0, 1, 0, 0, 0x12, 0}, true, 18);
  w32(transfer.setup, kOutside);
  walkAsync();
  EXPECT_TRUE(recorded().control.empty());
  EXPECT_EQ(token(transfer.setup) & (kActive | kHalted), kHalted);
  EXPECT_EQ(current(qh), 0u);
  EXPECT_GE(interruptCount(), 1u);
}

TEST_F(ScheduleLimitsTest, AWalkWithoutMappingsDoesNothingAndTheNextOneCatchesUp) {
  const uint32_t qh = servedLater(1);
  asyncRing({qh});
  {
    iokit::ScopedAllocationFailure failing(0);
    walkAsync();
  }
  EXPECT_TRUE(recorded().bulk.empty());
  walkAsync();
  EXPECT_EQ(recorded().bulk.size(), 1u);
}

}  // namespace
}  // namespace walker_test
