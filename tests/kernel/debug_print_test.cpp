#include "platform/kernel/debug_print.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(DebugPrintTest, CapturesFormattedLinesWithoutTheTrailingNewline) {
  kernel::DebugPrintCapture capture;
  DbgPrint("TcpBus connect failed %08X\n", 0xC0000236u);
  DbgPrint("An Un-Existed Device?!\ndevNO=%d len=%d master=%s\n", 3, 4, "host");
  DbgPrint("no newline %s", "here");

  const std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "TcpBus connect failed C0000236");
  EXPECT_EQ(lines[1], "An Un-Existed Device?!\ndevNO=3 len=4 master=host");
  EXPECT_EQ(lines[2], "no newline here");
  EXPECT_TRUE(capture.contains("devNO=3"));
  EXPECT_EQ(capture.count("e"), 3u);
  EXPECT_FALSE(capture.contains("absent"));
}

TEST(DebugPrintTest, EveryLiveCaptureSeesLinesPrintedWhileItLives) {
  kernel::DebugPrintCapture outer;
  DbgPrint("before\n");
  {
    kernel::DebugPrintCapture inner;
    DbgPrint("during\n");
    EXPECT_EQ(inner.lines(), std::vector<std::string>{"during"});
  }
  DbgPrint("after\n");
  EXPECT_EQ(outer.lines(), (std::vector<std::string>{"before", "during", "after"}));
}

TEST(DebugPrintTest, LinesFromManyThreadsArriveWholeAndCanBeAwaited) {
  kernel::setDebugPrintToStderr(false);
  kernel::DebugPrintCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) DbgPrint("thread %d line %d\n", t, i);
      DbgPrint("thread %d done\n", t);
    });
  }
  EXPECT_TRUE(capture.waitFor(" done", 4));
  for (std::thread& thread : threads) thread.join();
  kernel::setDebugPrintToStderr(true);

  EXPECT_EQ(capture.lines().size(), 404u);
  EXPECT_EQ(capture.count("thread 2 line "), 100u);
  EXPECT_EQ(capture.count("thread 3 line 99"), 1u);
}

}  // namespace
