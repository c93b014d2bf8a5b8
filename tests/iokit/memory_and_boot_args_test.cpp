#include <gtest/gtest.h>

#include <cstring>

#include "platform/iokit/io_lock.h"
#include "platform/iokit/io_log.h"
#include "platform/iokit/io_memory.h"
#include "platform/iokit/kernel_thread.h"
#include "platform/iokit/mach_semaphore.h"

namespace {

TEST(KernelMemory, EveryAllocationPathCanBeToldToFail) {
  // The first argument is how many allocations still succeed, the second how many fail after that.
  // With 0 as the second, failures go on for as long as the object lives.
  iokit::ScopedAllocationFailure failure(1, 0);
  void* first = IOMalloc(16);
  ASSERT_NE(first, nullptr);
  // The last byte is read to show that the memory comes zeroed over its full size.
  EXPECT_EQ(static_cast<unsigned char*>(first)[15], 0);
  IOFree(first, 16);
  EXPECT_EQ(IOMalloc(16), nullptr);
  EXPECT_EQ(IOLockAlloc(), nullptr);
  EXPECT_EQ(IOSimpleLockAlloc(), nullptr);
  semaphore_t sem = nullptr;
  EXPECT_EQ(semaphore_create(current_task(), &sem, SYNC_POLICY_FIFO, 0), KERN_RESOURCE_SHORTAGE);
  thread_t thread = nullptr;
  EXPECT_EQ(kernel_thread_start([](void*, int) {}, nullptr, &thread), KERN_RESOURCE_SHORTAGE);
}

TEST(KernelMemory, ACountedFailureEndsAfterItsCount) {
  {
    // No success first, then one failure, after which allocation works again inside the same
    // scope.
    iokit::ScopedAllocationFailure failure(0, 1);
    EXPECT_EQ(IOMalloc(8), nullptr);
    void* second = IOMalloc(8);
    EXPECT_NE(second, nullptr);
    IOFree(second, 8);
  }
  IOLock* lock = IOLockAlloc();
  ASSERT_NE(lock, nullptr);
  IOLockFree(lock);
}

TEST(BootArguments, FindNumbersTextAndBareNames) {
  iokit::setBootArgs("tethradebug=1 name=qudsorvelle -v verbose port=0x4e25");
  int32_t number = 0;
  EXPECT_TRUE(PE_parse_boot_argn("tethradebug", &number, sizeof number));
  EXPECT_EQ(number, 1);
  EXPECT_TRUE(PE_parse_boot_argn("port", &number, sizeof number));
  EXPECT_EQ(number, 0x4e25);
  // A name without a value counts as a flag and stores 1.
  EXPECT_TRUE(PE_parse_boot_argn("verbose", &number, sizeof number));
  EXPECT_EQ(number, 1);
  // Room for four characters and the terminator, so the longer value is cut to "quds".
  char text[5];
  EXPECT_TRUE(PE_parse_boot_argn("name", text, sizeof text));
  EXPECT_STREQ(text, "quds");
  EXPECT_FALSE(PE_parse_boot_argn("missing", &number, sizeof number));
  iokit::setBootArgs("");
}

TEST(KernelLog, CapturesWholeLines) {
  iokit::setIOLogToStderr(false);
  iokit::IOLogCapture capture;
  IOLog("%s:version %d.%02d\n", "ov_uds_tethra_controller", 2, 51);
  // The captured line has no newline, and %02d pads the minor number to two digits.
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"ov_uds_tethra_controller:version 2.51"});
  iokit::setIOLogToStderr(true);
}

TEST(RandomSource, ATestSourceReplacesTheSystemOne) {
  iokit::setRandomSource([](void* buffer, size_t size) { std::memset(buffer, 0xAB, size); });
  unsigned char bytes[4] = {};
  read_random(bytes, sizeof bytes);
  EXPECT_EQ(bytes[3], 0xAB);
  // The replacement must not stay in force for later tests.
  iokit::setRandomSource(nullptr);
}

}  // namespace
