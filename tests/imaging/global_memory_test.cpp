/*
 * Checks the GlobalAlloc family of calls: blocks start zeroed, locks are counted, and bad handles
 * are refused with the right last error. Live blocks are counted relative to the start of a test,
 * so blocks that others hold do not matter.
 */
#include "platform/imaging/global_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/win32/win32_error.h"

namespace {

TEST(GlobalMemory, BlockIsZeroedAndKeepsItsAddressWhileLockedTwice) {
  size_t before = imaging::liveGlobalBlocks();
  HGLOBAL block = GlobalAlloc(GHND, 6);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(imaging::liveGlobalBlocks(), before + 1);
  EXPECT_EQ(GlobalSize(block), 6u);
  auto* first = static_cast<unsigned char*>(GlobalLock(block));
  ASSERT_NE(first, nullptr);
  // A moveable block's handle is never the address of its bytes.
  EXPECT_NE(static_cast<void*>(first), block);
  EXPECT_EQ(std::vector<unsigned char>(first, first + 6), std::vector<unsigned char>(6, 0));
  first[5] = 0x7E;
  auto* second = static_cast<unsigned char*>(GlobalLock(block));
  EXPECT_EQ(second, first);

  // GlobalUnlock returns FALSE both when the last lock goes and when there was none. Only the last
  // error tells them apart: ERROR_SUCCESS for the first, ERROR_NOT_LOCKED for the second.
  EXPECT_TRUE(GlobalUnlock(block));  // one lock left
  EXPECT_FALSE(GlobalUnlock(block));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_FALSE(GlobalUnlock(block));
  EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);

  // The byte written earlier survives the unlocking. The lock taken here is still held when the
  // block is freed, and the free must succeed all the same.
  EXPECT_EQ(static_cast<unsigned char*>(GlobalLock(block))[5], 0x7E);
  EXPECT_EQ(GlobalFree(block), nullptr);
  EXPECT_EQ(imaging::liveGlobalBlocks(), before);
}

TEST(GlobalMemory, FreedOrForeignHandlesAreRefused) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 16);
  ASSERT_EQ(GlobalFree(block), nullptr);
  // A freed handle, a null one and a number that was never a handle.
  const HGLOBAL bad[] = {block, nullptr, reinterpret_cast<HGLOBAL>(uintptr_t{0x4444})};
  for (HGLOBAL handle : bad) {
    SCOPED_TRACE(reinterpret_cast<uintptr_t>(handle));
    EXPECT_EQ(GlobalLock(handle), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(GlobalUnlock(handle));
    EXPECT_EQ(GlobalSize(handle), 0u);
    // A failed free returns the handle it was given. For null that looks like success, so the last
    // error is checked too.
    EXPECT_EQ(GlobalFree(handle), handle);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
}

TEST(GlobalMemory, AllocationFailures) {
  EXPECT_EQ(GlobalAlloc(GHND, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(GlobalAlloc(GHND, kGlobalAllocLimit + 1), nullptr);
  // Affects one allocation only; the second one below must succeed.
  imaging::failNextGlobalAlloc();
  EXPECT_EQ(GlobalAlloc(GHND, 8), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  HGLOBAL next = GlobalAlloc(GHND, 8);
  EXPECT_NE(next, nullptr);
  GlobalFree(next);
}

// Locks taken and given back on several threads at once balance out; allocations race freely.
TEST(GlobalMemory, LocksFromSeveralThreadsBalance) {
  HGLOBAL shared = GlobalAlloc(GHND, 4);
  ASSERT_NE(shared, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([shared] {
      for (int i = 0; i < 500; ++i) {
        EXPECT_NE(GlobalLock(shared), nullptr);
        GlobalUnlock(shared);
        HGLOBAL own = GlobalAlloc(GHND, 8);
        EXPECT_EQ(GlobalFree(own), nullptr);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // If every lock was given back, the count is zero and one more unlock fails.
  EXPECT_FALSE(GlobalUnlock(shared));
  EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
  GlobalFree(shared);
}

}  // namespace
