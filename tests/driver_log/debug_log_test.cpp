#include "driver/debug_log.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/kernel/debug_print.h"
#include "platform/kernel/pool.h"

namespace {

TEST(DebugLog, FormatsOneLine) {
  kernel::DebugPrintCapture capture;
  printd("TcpBus connect failed %08X", 0xC0000236u);
  EXPECT_TRUE(capture.contains("TcpBus connect failed C0000236"));
}

TEST(DebugLog, LongMessageIsCutNotRefused) {
  kernel::DebugPrintCapture capture;
  const std::string longText(3000, 'x');
  printd("%s", longText.c_str());
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::string(kDebugLineMax, 'x'));
}

TEST(DebugLog, LineIsDroppedWithoutMemoryAndNothingLeaks) {
  kernel::poolResetAccounting();
  kernel::DebugPrintCapture capture;
  kernel::poolFailNext(1);
  printd("first");
  kernel::poolFailAfter(1);  // the second block of the line fails
  printd("second");
  kernel::poolClearFailures();
  printd("third");
  EXPECT_FALSE(capture.contains("first"));
  EXPECT_FALSE(capture.contains("second"));
  EXPECT_TRUE(capture.contains("third"));
  EXPECT_EQ(kernel::poolUsage().blocks, 0u) << kernel::poolLeakReport();
}

}  // namespace
