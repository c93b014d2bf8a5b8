// The periodic schedule: interrupt queue heads reached through the frame list, iTDs and siTDs, and the
// frames walked after a gap.
#include "tests/kext_walker/walker_fixture.h"

namespace walker_test {
namespace {

// The type of a link's target sits in the link's low bits. For an iTD it is 0, so adding it
// changes nothing and only tells the reader what is linked.
constexpr uint32_t kTypeItd = 0;
// An iTD keeps a status in each slot's top bits, so the kActive of qTDs and siTDs does not apply
// to it.
constexpr uint32_t kItdActive = 1u << 31;
constexpr uint32_t kItdTransactionError = 1u << 28;

// Builds isochronous descriptors in guest memory, laid out as the EHCI controller reads them; the
// tests link them into the frame list themselves.
class PeriodicWalkTest : public WalkerFixture {
 protected:
  // An siTD of `length` bytes at `data` (page 0 with its offset, page 1 the page after it).
  uint32_t sitd(uint32_t usbAddress, uint32_t endpoint, bool in, uint32_t length, uint32_t data,
                uint32_t count = 1, uint32_t position = 0) {
    // Aligned to 32 bytes because the low five bits of a link are not part of the address.
    const uint32_t td = allocate(64, 32);
    for (uint32_t offset = 0; offset < 64; offset += 4) w32(td + offset, 0);
    w32(td + 0x00, kTerminate);
    // Bit 31 is the direction, set for IN; below it come the port and hub of the split
    // transaction, then endpoint and device address.
    w32(td + 0x04, (in ? 1u << 31 : 0u) | (1u << 24) | (2u << 16) | (endpoint << 8) | usbAddress);
    w32(td + 0x0C, (length << 16) | kActive);
    w32(td + 0x10, data);
    // The low bits of the second page pointer hold the transaction count in bits 0 to 2 and the
    // position in bits 3 and 4: count 4 at position 1 gives 0xC.
    w32(td + 0x14, ((data & ~0xFFFu) + 0x1000) | (position << 3) | count);
    w32(td + 0x18, kTerminate);
    return td;
  }

  struct Slot {
    bool active;
    uint32_t length;
    uint32_t page;
    uint32_t offset;
  };
  // An iTD whose seven pages follow one another from `pages`.
  uint32_t itd(uint32_t usbAddress, uint32_t endpoint, bool in, uint32_t maxPacket, uint32_t pages,
               const std::vector<Slot>& slots) {
    const uint32_t td = allocate(96, 32);
    for (uint32_t offset = 0; offset < 96; offset += 4) w32(td + offset, 0);
    w32(td + 0x00, kTerminate);
    for (size_t i = 0; i < slots.size(); ++i) {
      const Slot& s = slots[i];
      // Active in bit 31, length from bit 16, page from bit 12, offset below. The slot {false, 50,
      // 2, 0} becomes 0x00322000.
      w32(td + 4 + 4 * static_cast<uint32_t>(i),
          (s.active ? kItdActive : 0u) | (s.length << 16) | (s.page << 12) | s.offset);
    }
    for (uint32_t page = 0; page < 7; ++page) w32(td + 0x24 + 4 * page, pages + page * 0x1000);
    // The first three page pointers also carry the endpoint and address, the direction and packet
    // size, and the transactions per microframe. `pages` must be page-aligned, or its low bits
    // would mix with these fields.
    w32(td + 0x24, r32(td + 0x24) | (endpoint << 8) | usbAddress);
    w32(td + 0x28, r32(td + 0x28) | (in ? 1u << 11 : 0u) | maxPacket);
    w32(td + 0x2C, r32(td + 0x2C) | 1u);
    return td;
  }

  uint32_t slotWord(uint32_t td, uint32_t slot) const { return r32(td + 4 + 4 * slot); }
};

TEST_F(PeriodicWalkTest, AnInterruptQueueHeadIsReachedThroughTheFrameListAndCompletedThere) {
  const uint32_t list = frameList();
  const uint32_t qh = queueHead(4, 1);
  // The frame list leads here directly, so the queue head ends its frame's chain instead of
  // closing a ring.
  w32(qh, kTerminate);
  // Every eighth frame holds the queue head, as for an endpoint polled every 8 ms.
  for (uint32_t i = 0; i < 1024; i += 8) w32(list + 4 * i, qh | kTypeQh);
  const uint32_t data = buffer(8);
  const uint32_t td = qtd(kPidIn, 8, data);
  enqueue(qh, {td});

  setFrame(14);  // the first walk takes frames 10 to 14: none of them holds the queue head
  walkPeriodic();
  EXPECT_TRUE(recorded().bulk.empty());
  // Frames 15 and 16 are new since the last walk, and 16 is a multiple of 8.
  setFrame(16);
  walkPeriodic();
  ASSERT_EQ(recorded().bulk.size(), 1u);
  EXPECT_EQ(recorded().bulk[0].endpointId, 0x81u);
  EXPECT_EQ(recorded().bulk[0].length, 8u);
  // Set for a transfer found through the frame list; the asynchronous walk passes 0.
  EXPECT_EQ(recorded().bulk[0].interruptFlag, 1);

  const std::vector<uint8_t> report = {0x02, 0x00, 0x04};
  finish(4, 0x81, report, 3, 0, 1);
  EXPECT_EQ(token(td) & (kActive | kHalted), 0u);
  // 8 bytes of room less the 3 of the report.
  EXPECT_EQ(remaining(td), 5u);
  EXPECT_EQ(bytesAt(data, 3), report);
  EXPECT_EQ((r32(td + 0x0C + 8) >> 5) & 0x7Fu, 3u) << "page 2 carries the length";
}

TEST_F(PeriodicWalkTest, FramesAfterAGapAreAllWalkedWrappingAt1024) {
  const uint32_t list = frameList();
  // Frames 1015 and 4 lie just outside what is walked; their bytes 0xF7 and 0x04 must not turn up.
  for (uint32_t frame : {1015u, 1016u, 1017u, 1018u, 1019u, 1020u, 1021u, 1022u, 1023u, 0u, 1u, 2u, 3u, 4u}) {
    const uint32_t data = buffer(1);
    fill(data, {static_cast<uint8_t>(frame)});
    w32(list + 4 * frame, sitd(2, 3, false, 1, data) | kTypeSitd);
  }
  setFrame(1020);
  walkPeriodic();
  setFrame(1020);  // the same frame again: nothing new
  walkPeriodic();
  setFrame(3);
  walkPeriodic();
  std::vector<uint8_t> frames;
  for (const IsocCall& call : recorded().isoc) {
    // Four bytes of header and the one data byte, which is the low byte of its frame number.
    ASSERT_EQ(call.packets.size(), 5u);
    frames.push_back(call.packets[4]);
  }
  // The first walk takes the current frame and the four before it, 1016 to 1020, or 0xF8 to 0xFC.
  // The last one goes on from 1021, past 1023 to 0, and ends at 3.
  EXPECT_EQ(frames,
            (std::vector<uint8_t>{0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF, 0x00, 0x01, 0x02, 0x03}));
}

TEST_F(PeriodicWalkTest, AnSitdOutIsCollectedAcrossItsPageAndCompletedAsAControllerWould) {
  struct Case {
    const char* name;
    bool in;
    uint32_t offset, length, count, position;
    uint32_t newOffset, newCount, newPosition;
    bool pageSelect;
  };
  // In the first row 4000 + 192 passes the page end and leaves offset 96 on page 1. The count
  // drops by one per row; a begin (1) turns into a middle (2) while three parts remain and into an
  // end (3) when one does.
  const std::vector<Case> cases = {
      {"OUT across the page, begin of four", false, 4000, 192, 4, 1, 96, 3, 2, true},
      {"OUT within the page, begin of two", false, 100, 188, 2, 1, 288, 1, 3, false},
      {"OUT all", false, 0, 1023, 1, 0, 1023, 0, 0, false},
      {"IN", true, 0, 64, 1, 0, 64, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const uint32_t list = frameList();
    const uint32_t data = buffer(c.length, c.offset);
    const std::vector<uint8_t> bytes = pattern(c.length, 5);
    fill(data, bytes);
    const uint32_t td = sitd(6, 2, c.in, c.length, data, c.count, c.position);
    w32(list + 4 * 4, td | kTypeSitd);
    setFrame(4);
    walkPeriodic();
    if (c.in) {
      // An IN siTD sends nothing to the server, yet its state advances and it interrupts like the
      // OUT ones.
      EXPECT_TRUE(recorded().isoc.empty());
    } else {
      ASSERT_EQ(recorded().isoc.size(), 1u);
      const IsocCall& call = recorded().isoc[0];
      EXPECT_EQ(call.endpointId, 2u);
      EXPECT_EQ(call.packetCount, 1u);
      // Each packet starts with its length in four bytes, low byte first: 1023 is 0xFF, 0x03, 0,
      // 0.
      std::vector<uint8_t> expected = {static_cast<uint8_t>(c.length), static_cast<uint8_t>(c.length >> 8), 0,
                                       0};
      expected.insert(expected.end(), bytes.begin(), bytes.end());
      EXPECT_EQ(call.packets, expected);
    }
    const uint32_t state = r32(td + 0x0C);
    EXPECT_EQ(state & kActive, 0u);
    EXPECT_EQ((state >> 16) & 0x3FFu, 0u);
    EXPECT_EQ((state >> 30) & 1u, c.pageSelect ? 1u : 0u);
    EXPECT_EQ(r32(td + 0x10) & 0xFFFu, c.newOffset);
    EXPECT_EQ(r32(td + 0x14) & 7u, c.newCount);
    EXPECT_EQ((r32(td + 0x14) >> 3) & 3u, c.newPosition);
    EXPECT_EQ(interruptCount(), 1u);
  }
}

TEST_F(PeriodicWalkTest, AnItdOutCollectsItsSlotsAndRefusesOnesOutOfBounds) {
  const uint32_t list = frameList();
  const uint32_t pages = buffer(7 * 4096);
  const std::vector<uint8_t> bytes = pattern(7 * 4096, 3);
  fill(pages, bytes);
  const uint32_t td = itd(5, 1, false, 200, pages,
                          {
                              {true, 100, 0, 0},     // collected
                              {true, 0, 0, 0},       // empty: given back
                              {true, 200, 0, 4000},  // across pages 0 and 1
                              {true, 300, 1, 0},     // longer than the packet size: refused
                              {false, 50, 2, 0},     // not active: left alone
                              {true, 50, 6, 4090},   // would run past page 6: refused
                          });
  w32(list + 4 * 2, td | kTypeItd);
  setFrame(2);
  walkPeriodic();
  ASSERT_EQ(recorded().isoc.size(), 1u);
  const IsocCall& call = recorded().isoc[0];
  EXPECT_EQ(call.usbAddress, 5u);
  EXPECT_EQ(call.endpointId, 1u);
  // Only the slots of 100 and 200 bytes go out, joined into one call.
  EXPECT_EQ(call.packetCount, 2u);
  std::vector<uint8_t> expected = {100, 0, 0, 0};
  expected.insert(expected.end(), bytes.begin(), bytes.begin() + 100);
  expected.insert(expected.end(), {200, 0, 0, 0});
  expected.insert(expected.end(), bytes.begin() + 4000, bytes.begin() + 4200);
  EXPECT_EQ(call.packets, expected);
  EXPECT_EQ(call.totalLength, expected.size());

  EXPECT_EQ(slotWord(td, 0) & (kItdActive | kItdTransactionError), 0u);
  EXPECT_EQ(slotWord(td, 0) & 0x7FFFu, 100u) << "offset advanced";
  EXPECT_EQ(slotWord(td, 1) & kItdActive, 0u);
  EXPECT_EQ(slotWord(td, 2) & (kItdActive | kItdTransactionError), 0u);
  // 4000 + 200 = 4200, which is 104 bytes into page 1.
  EXPECT_EQ(slotWord(td, 2) & 0x7FFFu, (1u << 12) | 104u) << "page 1, offset past the bytes read there";
  EXPECT_EQ(slotWord(td, 3) & (kItdActive | kItdTransactionError), kItdTransactionError);
  // The whole word is compared, since an inactive slot must not change in a single bit.
  EXPECT_EQ(slotWord(td, 4), (50u << 16) | (2u << 12));
  EXPECT_EQ(slotWord(td, 5) & (kItdActive | kItdTransactionError), kItdTransactionError);
  // One for each of the five active slots, the empty and the refused ones included.
  EXPECT_EQ(interruptCount(), 5u);
}

TEST_F(PeriodicWalkTest, AnItdInIsGivenBackWithoutDataOrInterrupt) {
  const uint32_t list = frameList();
  const uint32_t td = itd(5, 1, true, 200, buffer(7 * 4096), {{true, 200, 0, 0}, {true, 200, 0, 200}});
  w32(list + 4 * 2, td | kTypeItd);
  setFrame(2);
  walkPeriodic();
  EXPECT_TRUE(recorded().isoc.empty());
  EXPECT_EQ(slotWord(td, 0) & kItdActive, 0u);
  EXPECT_EQ(slotWord(td, 1) & kItdActive, 0u);
  // Unlike an IN siTD, an IN iTD is given back silently.
  EXPECT_EQ(interruptCount(), 0u);
}

TEST_F(PeriodicWalkTest, AFramesChainRunsItsDescriptorsThenItsQueueHeadsAndEndsAtACycle) {
  const uint32_t list = frameList();
  const uint32_t pages = buffer(7 * 4096);
  const uint32_t first = itd(5, 1, false, 64, pages, {{true, 10, 0, 0}});
  const uint32_t second = itd(5, 2, false, 64, pages, {{true, 20, 0, 0}});
  const uint32_t split = sitd(6, 3, false, 30, buffer(30));
  const uint32_t qh = queueHead(4, 1);
  w32(qh, kTerminate);
  enqueue(qh, {qtd(kPidIn, 8, buffer(8))});
  // Links the chain in the order in which the events are expected: two iTDs, the siTD, then the
  // queue head.
  w32(first, second | kTypeItd);
  w32(second, split | kTypeSitd);
  w32(split, qh | kTypeQh);
  w32(list + 4 * 9, first | kTypeItd);
  setFrame(9);
  walkPeriodic();
  EXPECT_EQ(recorded().events, (std::vector<std::string>{"isoc 01", "isoc 02", "isoc 03", "bulk 81"}));

  // A chain that comes back to itself ends at the repeat.
  const uint32_t third = itd(5, 4, false, 64, pages, {{true, 10, 0, 0}});
  const uint32_t fourth = itd(5, 5, false, 64, pages, {{true, 10, 0, 0}});
  w32(third, fourth | kTypeItd);
  w32(fourth, third | kTypeItd);
  w32(list + 4 * 10, third | kTypeItd);
  setFrame(10);
  walkPeriodic();
  // Three calls from frame 9 and one each from `third` and `fourth`; the link back to `third` ends
  // the walk of that frame.
  EXPECT_EQ(recorded().isoc.size(), 5u);
}

}  // namespace
}  // namespace walker_test
