#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <set>

#include "platform/kernel/clock.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/kernel_time.h"
#include "platform/kernel/random.h"

using namespace std::chrono_literals;

namespace {

constexpr LONGLONG kUnixEpochAsSystemTime = 116'444'736'000'000'000;

TEST(KernelTimeTest, TimeQueriesMoveTogetherWithTheManualClock) {
  kernel::ScopedManualClock clock;
  LARGE_INTEGER frequency, systemBefore, systemAfter, ticks;
  const LONGLONG counterBefore = KeQueryPerformanceCounter(&frequency).QuadPart;
  KeQuerySystemTime(&systemBefore);
  EXPECT_EQ(frequency.QuadPart, 10'000'000);
  EXPECT_EQ(systemBefore.QuadPart, kUnixEpochAsSystemTime + 1'704'067'200LL * 10'000'000);  // 2024-01-01

  clock->advance(1s);
  EXPECT_EQ(KeQueryPerformanceCounter(nullptr).QuadPart - counterBefore, 10'000'000);
  KeQuerySystemTime(&systemAfter);
  EXPECT_EQ(systemAfter.QuadPart - systemBefore.QuadPart, 10'000'000);
  KeQueryTickCount(&ticks);
  EXPECT_EQ(ticks.QuadPart, clock->interruptTime() / KeQueryTimeIncrement());
  EXPECT_EQ(ticks.QuadPart, 64);  // 1 s in 15.625 ms ticks

  // Milliseconds since start, the way a frame counter derives them.
  EXPECT_EQ(KeQueryPerformanceCounter(nullptr).QuadPart / (frequency.QuadPart / 1000), 1000);
  EXPECT_EQ(ExSetTimerResolution(10'000, true), 10'000u);
}

TEST(KernelTimeTest, RealSystemTimeIsTheWallClock) {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  const LONGLONG unixSeconds = (now.QuadPart - kUnixEpochAsSystemTime) / 10'000'000;
  EXPECT_NEAR(static_cast<double>(unixSeconds), static_cast<double>(std::time(nullptr)), 60.0);
}

TEST(RandomTest, RtlRandomExStaysInTheDocumentedRangeAndIgnoresTheSeedForItsValue) {
  std::set<ULONG> seen;
  for (int i = 0; i < 1000; ++i) {
    ULONG seed = 42;  // the same seed every time must not give the same number
    const ULONG value = RtlRandomEx(&seed);
    EXPECT_LT(value, static_cast<ULONG>(MAXLONG));
    EXPECT_EQ(seed, value);
    seen.insert(value);
  }
  EXPECT_GT(seen.size(), 990u);

  unsigned char buffer[64] = {};
  kernel::randomFill(buffer, sizeof buffer);
  unsigned char zero[64] = {};
  EXPECT_NE(std::memcmp(buffer, zero, sizeof buffer), 0);
}

TEST(InterlockedTest, ReturnValuesFollowThePlatform) {
  volatile LONG value = 5;
  EXPECT_EQ(InterlockedIncrement(&value), 6);
  EXPECT_EQ(InterlockedDecrement(&value), 5);
  EXPECT_EQ(InterlockedExchange(&value, 1), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&value, 10), 1);
  EXPECT_EQ(InterlockedCompareExchange(&value, 3, 7), 11);  // no match: unchanged
  EXPECT_EQ(value, 11);
  EXPECT_EQ(InterlockedCompareExchange(&value, 3, 11), 11);
  EXPECT_EQ(value, 3);
  EXPECT_EQ(InterlockedOr(&value, 0x10), 3);
  EXPECT_EQ(InterlockedAnd(&value, 0x12), 0x13);
  EXPECT_EQ(value, 0x12);
}

}  // namespace
