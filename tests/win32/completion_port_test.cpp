/*
 * Checks a completion port used as a plain packet queue: what is posted comes out in order with
 * its byte count, key and OVERLAPPED pointer, and a wait ends with a packet, a timeout or the
 * closing of the port. Each test opens its own port and posts or waits from one or more threads.
 * The tests of blocked waits use a manual clock to learn that the waiters are asleep before they
 * move time or close the port.
 */
#include "platform/win32/completion_port.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/win32/clock.h"
#include "platform/win32/failure_injection.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/waitable_object.h"
#include "platform/win32/win32_error.h"

namespace {

// INVALID_HANDLE_VALUE with no existing port asks for a new port bound to no file. Returns null on
// failure.
HANDLE newPort() {
  return CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 2);
}

TEST(CompletionPort, PacketsComeOutInPostingOrderWithTheirFields) {
  HANDLE port = newPort();
  ASSERT_NE(port, nullptr);
  OVERLAPPED overlapped{};
  // The values differ per packet: key 3 carries 30 bytes and is the only one with an OVERLAPPED
  // pointer.
  for (ULONG_PTR key = 1; key <= 5; ++key)
    ASSERT_TRUE(PostQueuedCompletionStatus(port, static_cast<DWORD>(key * 10), key,
                                           key == 3 ? &overlapped : nullptr));
  for (ULONG_PTR expected = 1; expected <= 5; ++expected) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* got = nullptr;
    ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &got, 0));
    EXPECT_EQ(key, expected);
    EXPECT_EQ(bytes, expected * 10);
    EXPECT_EQ(got, expected == 3 ? &overlapped : nullptr);
  }
  CloseHandle(port);
}

TEST(CompletionPort, EachProducersPacketsKeepTheirOrderAndNoneIsLost) {
  HANDLE port = newPort();
  constexpr int kProducers = 3;
  constexpr int kEach = 500;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([port, p] {
      for (int i = 0; i < kEach; ++i) PostQueuedCompletionStatus(port, static_cast<DWORD>(i), p, nullptr);
    });
  }
  // The key names the producer and the byte count is its sequence number, so next[key] is the
  // number due from that producer. Packets of different producers may interleave freely.
  int next[kProducers] = {};
  for (int n = 0; n < kProducers * kEach; ++n) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, INFINITE));
    ASSERT_LT(key, static_cast<ULONG_PTR>(kProducers));
    EXPECT_EQ(bytes, static_cast<DWORD>(next[key]++));
  }
  for (auto& t : producers) t.join();
  CloseHandle(port);
}

TEST(CompletionPort, AWaitTimesOutOnTheClock) {
  win32::ScopedManualClock clock;
  HANDLE port = newPort();
  BOOL result = TRUE;
  DWORD error = 0;
  std::thread waiter([&] {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    // A non-null start value shows that the timeout clears the pointer. It is only compared, not
    // dereferenced.
    OVERLAPPED* overlapped = reinterpret_cast<OVERLAPPED*>(uintptr_t{16});
    result = GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, 200);
    // The last error belongs to the calling thread, so it has to be read here and not after the
    // join.
    error = GetLastError();
    EXPECT_EQ(overlapped, nullptr);
  });
  // Time may move only once the waiter is registered; otherwise its 200 ms would start after the
  // advance and not run out.
  ASSERT_TRUE(clock->waitForTimedWaiters(1));
  clock->advance(std::chrono::milliseconds(200));
  waiter.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(error, WAIT_TIMEOUT);
  CloseHandle(port);
}

TEST(CompletionPort, ClosingThePortFailsEveryWaiterAndLaterPosts) {
  win32::ScopedManualClock clock;
  HANDLE port = newPort();
  std::vector<std::thread> waiters;
  std::vector<DWORD> errors(2);
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&, i] {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* overlapped = nullptr;
      EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, INFINITE));
      // Each thread writes its own element, so no lock is needed.
      errors[i] = GetLastError();
    });
  }
  // Both threads must be asleep first, or the close would not be tested as a wake-up.
  ASSERT_TRUE(clock->waitForWaiters(2));
  ASSERT_TRUE(CloseHandle(port));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(errors, (std::vector<DWORD>{ERROR_ABANDONED_WAIT_0, ERROR_ABANDONED_WAIT_0}));
  EXPECT_FALSE(PostQueuedCompletionStatus(port, 0, 1, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(CompletionPort, OnlyUnboundPortsAndInjectedFailures) {
  HANDLE port = newPort();
  EXPECT_EQ(CreateIoCompletionPort(INVALID_HANDLE_VALUE, port, 0, 1), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  // Armed after the first port exists, so that the failure hits the newPort call below.
  win32::failNext(win32::FailurePoint::CreateIoCompletionPort);
  EXPECT_EQ(newPort(), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  CloseHandle(port);
}

}  // namespace
