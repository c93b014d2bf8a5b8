#include "driver/ring_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include "platform/kernel/clock.h"

namespace {

using namespace std::chrono_literals;

class Ring {
 public:
  explicit Ring(ULONG size) : block_(size) {
    KeInitializeEvent(&stop_, NotificationEvent, FALSE_B);
    ringbufInit(&ring_, &stop_, block_.data(), size);
  }
  RingBuffer* operator->() { return &ring_; }
  RingBuffer* get() { return &ring_; }
  KEVENT* stop() { return &stop_; }
  ULONG offset(const UCHAR* p) const { return static_cast<ULONG>(p - block_.data()); }
  const std::vector<UCHAR>& block() const { return block_; }

 private:
  std::vector<UCHAR> block_;
  KEVENT stop_;
  RingBuffer ring_;
};

std::vector<UCHAR> bytes(ULONG n, UCHAR first) {
  std::vector<UCHAR> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

LARGE_INTEGER relativeMs(LONGLONG ms) {
  LARGE_INTEGER t;
  t.QuadPart = -ms * 10'000;
  return t;
}

TEST(RingBuffer, WriteWrapsAroundTheEnd) {
  Ring ring(16);
  std::vector<UCHAR> scratch(12);
  ASSERT_EQ(ringbufWrite(ring.get(), scratch.data(), 12), 12u);
  ASSERT_EQ(ringbufRead(ring.get(), scratch.data(), 12), 12u);

  const auto data = bytes(10, 100);
  EXPECT_EQ(ringbufWrite(ring.get(), data.data(), 10), 10u);
  // 4 bytes at the end of the block, 6 at its start, write position at byte 6.
  EXPECT_EQ(ring.offset(ring->writePos), 6u);
  EXPECT_EQ(ring.block()[12], 100);
  EXPECT_EQ(ring.block()[15], 103);
  EXPECT_EQ(ring.block()[0], 104);
  EXPECT_EQ(ring.block()[5], 109);
  EXPECT_EQ(ring->used, 10u);
  EXPECT_EQ(ring->free, 6u);

  std::vector<UCHAR> out(16);
  EXPECT_EQ(ringbufRead(ring.get(), out.data(), 16), 10u);
  out.resize(10);
  EXPECT_EQ(out, data);
  EXPECT_EQ(ring.offset(ring->readPos), 6u);
}

// In place: a reservation is all or nothing and is given as the two pieces it wraps into; its bytes are
// readable only once committed, and a peeked span survives an emptying until it is consumed.
TEST(RingBuffer, ReserveAndPeekGiveThePiecesInPlace) {
  Ring ring(16);
  std::vector<UCHAR> scratch(12);
  ASSERT_EQ(ringbufWrite(ring.get(), scratch.data(), 12), 12u);
  ASSERT_EQ(ringbufRead(ring.get(), scratch.data(), 12), 12u);

  RingSpan span;
  EXPECT_FALSE(ringbufReserve(ring.get(), 17, &span)) << "more than the ring holds";
  EXPECT_EQ(ring->writeInFlight, 0u);
  ASSERT_TRUE(ringbufReserve(ring.get(), 10, &span));
  EXPECT_EQ(ring.offset(span.first), 12u);
  EXPECT_EQ(span.firstLength, 4u);
  EXPECT_EQ(ring.offset(span.second), 0u);
  EXPECT_EQ(span.secondLength, 6u);
  const auto data = bytes(10, 100);
  std::memcpy(span.first, data.data(), 4);
  std::memcpy(span.second, data.data() + 4, 6);
  EXPECT_EQ(ring->used, 0u) << "nothing readable before the commit";
  ringbufCommit(ring.get(), 10);
  EXPECT_EQ(ring->used, 10u);
  EXPECT_FALSE(ringbufReserve(ring.get(), 7, &span)) << "6 bytes free";

  RingSpan read;
  ASSERT_EQ(ringbufPeek(ring.get(), 16, &read), 10u);
  EXPECT_EQ(read.first, ring->base + 12);
  EXPECT_EQ(read.firstLength, 4u);
  EXPECT_EQ(read.secondLength, 6u);
  // An emptying while the bytes are out leaves them where they are.
  ringbufReset(ring.get());
  std::vector<UCHAR> out(read.first, read.first + read.firstLength);
  out.insert(out.end(), read.second, read.second + read.secondLength);
  EXPECT_EQ(out, data);
  ringbufConsume(ring.get(), 10);
  EXPECT_EQ(ring->used, 0u);
  EXPECT_EQ(ring->free, 16u);
  EXPECT_EQ(ringbufPeek(ring.get(), 16, &read), 0u);
  EXPECT_EQ(read.firstLength + read.secondLength, 0u);
}

TEST(RingBuffer, CountsAreClampedToSpaceAndContent) {
  Ring ring(8);
  const auto data = bytes(20, 0);
  EXPECT_EQ(ringbufWrite(ring.get(), data.data(), 20), 8u);
  EXPECT_EQ(ringbufWrite(ring.get(), data.data(), 1), 0u);
  std::vector<UCHAR> out(20);
  EXPECT_EQ(ringbufRead(ring.get(), out.data(), 3), 3u);
  EXPECT_EQ(ringbufRead(ring.get(), out.data(), 20), 5u);
  EXPECT_EQ(ringbufRead(ring.get(), out.data(), 20), 0u);
}

TEST(RingBuffer, WaitSwitchOffNeverBlocks) {
  Ring ring(4);
  UCHAR b[4] = {1, 2, 3, 4};
  EXPECT_EQ(ringbufWaitRead(ring.get(), b, 4, false, nullptr), 0u);  // empty
  ASSERT_EQ(ringbufWaitWrite(ring.get(), b, 4, false, nullptr), 4u);
  EXPECT_EQ(ringbufWaitWrite(ring.get(), b, 1, false, nullptr), 0u);  // full
}

TEST(RingBuffer, FullRingWriterWaitsUntilReaderFreesSpace) {
  Ring ring(4);
  UCHAR b[4] = {1, 2, 3, 4};
  ASSERT_EQ(ringbufWrite(ring.get(), b, 4), 4u);
  std::atomic<ULONG> written{99};
  std::thread writer([&] { written = ringbufWaitWrite(ring.get(), b, 2, true, nullptr); });
  UCHAR out[2];
  // Give the writer the chance to block; the outcome is the same either way.
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ringbufWaitRead(ring.get(), out, 2, true, nullptr), 2u);
  writer.join();
  EXPECT_EQ(written.load(), 2u);
  EXPECT_EQ(ring->used, 4u);
}

TEST(RingBuffer, WaitsEndWithZeroOnStopOrTimeOut) {
  kernel::ScopedManualClock clock;
  Ring ring(4);
  UCHAR b[4] = {};
  ASSERT_EQ(ringbufWrite(ring.get(), b, 4), 4u);

  std::atomic<ULONG> timedOut{99};
  const LARGE_INTEGER timeout = relativeMs(500);
  std::thread writer([&] { timedOut = ringbufWaitWrite(ring.get(), b, 1, true, &timeout); });
  ASSERT_TRUE(clock->waitForTimedWaiters(1));
  clock->advance(499ms);
  EXPECT_EQ(timedOut.load(), 99u);
  clock->advance(1ms);
  writer.join();
  EXPECT_EQ(timedOut.load(), 0u);

  Ring empty(4);
  std::atomic<ULONG> stopped{99};
  std::thread reader([&] { stopped = ringbufWaitRead(empty.get(), b, 4, true, nullptr); });
  ASSERT_TRUE(clock->waitForWaiters(1));
  KeSetEvent(empty.stop(), 0, FALSE_B);
  reader.join();
  EXPECT_EQ(stopped.load(), 0u);
}

TEST(RingBuffer, ClearLetsAWaitingWriterContinue) {
  kernel::ScopedManualClock clock;
  Ring ring(8);
  const auto data = bytes(8, 1);
  ASSERT_EQ(ringbufWrite(ring.get(), data.data(), 8), 8u);
  std::atomic<ULONG> written{99};
  std::thread writer([&] { written = ringbufWaitWrite(ring.get(), data.data(), 3, true, nullptr); });
  ASSERT_TRUE(clock->waitForWaiters(1));
  ringbufClear(ring.get());
  writer.join();
  EXPECT_EQ(written.load(), 3u);
  std::vector<UCHAR> out(8);
  EXPECT_EQ(ringbufRead(ring.get(), out.data(), 8), 3u);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[2], 3);
}

TEST(RingBuffer, ResetEmptiesToTheBase) {
  Ring ring(8);
  const auto data = bytes(5, 1);
  ringbufWrite(ring.get(), data.data(), 5);
  ringbufReset(ring.get());
  EXPECT_EQ(ring->used, 0u);
  EXPECT_EQ(ring->free, 8u);
  EXPECT_EQ(ring->readPos, ring->base);
  EXPECT_EQ(ring->writePos, ring->base);
}

// One writer streams 32-bit counters, emptying the ring now and then as the isochronous path does
// when it falls behind; the reader must only ever see counters in rising order. A clear that moved
// memory under the reader's copy would show up as a torn or repeated value.
TEST(RingBuffer, ConcurrentStreamSurvivesClears) {
  Ring ring(16384);
  constexpr uint32_t kWords = 400'000;
  constexpr uint32_t kBatch = 64;  // words per write
  std::atomic<bool> done{false};
  std::thread writer([&] {
    uint32_t next = 1;
    unsigned failures = 0;
    std::vector<UCHAR> batch(kBatch * 4);
    while (next <= kWords) {
      const uint32_t words = std::min(kBatch, kWords - next + 1);
      for (uint32_t i = 0; i < words; ++i) {
        const uint32_t value = next + i;
        std::memcpy(batch.data() + 4 * i, &value, 4);
      }
      const ULONG n = ringbufWrite(ring.get(), batch.data(), words * 4);
      if (n != 0) {
        next += n / 4;
        KeSetEvent(&ring->dataEvent, 0, FALSE_B);
      } else if (++failures % 4 == 0) {
        ringbufClear(ring.get());
      } else {
        std::this_thread::yield();
      }
    }
    done = true;
  });

  uint32_t last = 0;
  uint64_t seen = 0;
  std::vector<UCHAR> out(16384);
  const LARGE_INTEGER shortWait = relativeMs(1);
  for (;;) {
    const ULONG n = ringbufWaitRead(ring.get(), out.data(), static_cast<ULONG>(out.size()), true, &shortWait);
    ASSERT_EQ(n % 4, 0u);
    for (ULONG i = 0; i < n; i += 4) {
      uint32_t value;
      std::memcpy(&value, out.data() + i, 4);
      ASSERT_GT(value, last);
      ASSERT_LE(value, kWords);
      last = value;
      ++seen;
    }
    if (n == 0 && done) {
      if (ringbufRead(ring.get(), out.data(), 4) == 0) break;
    }
  }
  writer.join();
  EXPECT_GT(seen, 0u);
  EXPECT_EQ(ring->used + ring->free, ring->size);
}

}  // namespace
