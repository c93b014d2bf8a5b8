#include "platform/kernel/wdf_dispatch_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/kernel/debug_print.h"
#include "tests/wdf/test_driver.h"

namespace {

using kernel::wdf::DispatchPool;
using wdf_test::Signal;

// Polls (real time, bounded) for what other threads bring about; nothing here measures time.
template <typename Condition>
bool eventually(Condition condition) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(DispatchPool, ThreadsThatFindNoWorkForTheIdleLimitEndAndNewWorkStartsOneAgain) {
  DispatchPool pool;
  pool.setIdleLimit(std::chrono::milliseconds(0));
  Signal release;
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.post([&] {
      release.wait();
      ++ran;
    }));
  }
  EXPECT_EQ(pool.threadCount(), 3u) << "busy threads are never waited for";
  release.set();
  EXPECT_TRUE(eventually([&] { return ran == 3 && pool.threadCount() == 0; }));

  ASSERT_TRUE(pool.post([&] { ++ran; }));
  EXPECT_TRUE(eventually([&] { return ran == 4; }));
  pool.shutdown();
  EXPECT_EQ(pool.threadCount(), 0u);
}

TEST(DispatchPool, AThreadThatCannotStartFailsThePostAndThePoolGoesOn) {
  kernel::DebugPrintCapture log;
  DispatchPool pool;
  std::atomic<int> ran{0};
  DispatchPool::failNextThreadStarts(1);
  EXPECT_FALSE(pool.post([&] { ++ran; }));
  EXPECT_TRUE(log.contains("dispatch pool: cannot start a thread"));
  ASSERT_TRUE(pool.post([&] { ++ran; }));
  EXPECT_TRUE(eventually([&] { return ran == 1; }));
  pool.shutdown();
  EXPECT_EQ(ran, 1) << "the refused task never ran";
}

}  // namespace
