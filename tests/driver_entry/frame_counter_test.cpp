#include "driver/frame_counter.h"

#include <gtest/gtest.h>

#include <chrono>

#include "driver/master_bus.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/debug_print.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/object_manager.h"
#include "platform/kernel/system_thread.h"

namespace {

using std::chrono::milliseconds;

TEST(FrameCounterTest, CountsMillisecondsSinceStartTruncatedTo32Bits) {
  kernel::ScopedManualClock clock;
  EXPECT_EQ(updateFrameCounter(), 0u);
  clock->advance(std::chrono::microseconds(1999));
  EXPECT_EQ(updateFrameCounter(), 1u);
  clock->advance(std::chrono::hours(1));
  EXPECT_EQ(updateFrameCounter(), 3'600'001u);
  EXPECT_EQ(currentFrameCounter(), 3'600'001u);
  // 2^32 ms later the counter has wrapped to where it was.
  clock->advance(milliseconds(4'294'967'296LL));
  EXPECT_EQ(updateFrameCounter(), 3'600'001u);
}

TEST(FrameCounterTest, ThreadUpdatesEveryMillisecondUntilTheStopEvent) {
  kernel::ScopedManualClock clock;
  kernel::DebugPrintCapture log;
  clock->advance(milliseconds(500));
  updateFrameCounter();
  KeInitializeEvent(&gMasterBusStopEvent, NotificationEvent, FALSE_B);
  HANDLE handle = nullptr;
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, _frameCountingThread,
                                 nullptr),
            STATUS_SUCCESS);
  PVOID thread = nullptr;
  ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr),
            STATUS_SUCCESS);
  ZwClose(handle);

  ASSERT_TRUE(clock->waitForTimedWaiters(1));
  EXPECT_EQ(currentFrameCounter(), 500u);  // nothing before the first millisecond ran out
  clock->advance(milliseconds(1));
  // The thread updates, then waits again.
  ASSERT_TRUE(clock->waitForTimedWaiters(1));
  EXPECT_EQ(currentFrameCounter(), 501u);
  clock->advance(milliseconds(7));
  ASSERT_TRUE(clock->waitForTimedWaiters(1));
  EXPECT_EQ(currentFrameCounter(), 508u);

  KeSetEvent(&gMasterBusStopEvent, 0, FALSE_B);
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE_B, nullptr), STATUS_SUCCESS);
  ObDereferenceObject(thread);
  EXPECT_EQ(log.count("_frameCountingThread exit"), 1u);
  EXPECT_EQ(currentFrameCounter(), 508u);
}

}  // namespace
