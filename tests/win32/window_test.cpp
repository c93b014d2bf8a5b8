/*
 * Checks windows used as message queues: posting, peeking, blocking reads, destruction, and
 * attaching one window to another that is told of its posts. A message may carry a pointer to a
 * record in lParam, so the tests pin down who owns that record when a post fails or a window is
 * destroyed with messages left. Blocked readers are observed through a manual clock before the
 * test posts or destroys.
 */
#include "platform/win32/window.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "platform/win32/clock.h"
#include "platform/win32/waitable_object.h"
#include "platform/win32/win32_error.h"

namespace {

constexpr UINT WM_USER_RESULT = WM_USER + 1;

TEST(Window, MessagesArriveInOrderAndAreReadFromTheHandle) {
  HWND window = win32::createWindow();
  ASSERT_TRUE(IsWindow(window));
  MSG message{};
  EXPECT_FALSE(PeekMessageW(&message, window, 0, 0, PM_REMOVE));
  ASSERT_TRUE(PostMessageW(window, WM_USER_RESULT, 1, 10));
  ASSERT_TRUE(PostMessageW(window, WM_USER + 16, 2, 20));
  // PM_NOREMOVE leaves the message in place, so the next peek has to return the same one with its
  // wParam 1 and lParam 10.
  ASSERT_TRUE(PeekMessageW(&message, window, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(message.message, WM_USER_RESULT);
  ASSERT_TRUE(PeekMessageW(&message, window, 0, 0, PM_REMOVE));
  EXPECT_EQ(message.hwnd, window);
  EXPECT_EQ(message.wParam, 1u);
  EXPECT_EQ(message.lParam, 10);
  ASSERT_EQ(GetMessageW(&message, window, 0, 0), TRUE);
  EXPECT_EQ(message.message, WM_USER + 16u);
  ASSERT_TRUE(PostMessageW(window, WM_QUIT, 0, 0));
  // GetMessageW has three outcomes despite its BOOL type: nonzero for a message, 0 for WM_QUIT and
  // -1 for an error. A plain truth test would take -1 for a message.
  EXPECT_EQ(GetMessageW(&message, window, 0, 0), 0);
  EXPECT_TRUE(DestroyWindow(window));
}

TEST(Window, PostingToADestroyedHandleFailsSoTheSenderKeepsItsRecord) {
  HWND window = win32::createWindow();
  ASSERT_TRUE(DestroyWindow(window));
  auto record = std::make_unique<int>(7);
  // The raw pointer travels in lParam, and ownership passes to the receiver just when the post
  // succeeds. On failure the unique_ptr still frees the record; on success it has to be released
  // to prevent a double free.
  if (!PostMessageW(window, WM_USER_RESULT, 0, reinterpret_cast<LPARAM>(record.get()))) {
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  } else {
    record.release();
    ADD_FAILURE() << "posted to a destroyed window";
  }
  EXPECT_FALSE(IsWindow(window));
  EXPECT_FALSE(DestroyWindow(window));
  MSG message{};
  // PeekMessageW gives FALSE both for an empty queue and for a dead window; GetMessageW tells the
  // dead window apart with -1.
  EXPECT_FALSE(PeekMessageW(&message, window, 0, 0, PM_REMOVE));
  EXPECT_EQ(GetMessageW(&message, window, 0, 0), -1);
}

TEST(Window, AReaderBlockedInGetMessageWakesForAPostOrForDestruction) {
  win32::ScopedManualClock clock;
  HWND window = win32::createWindow();
  MSG message{};
  // -2 is none of the results GetMessageW is expected to give, so a call that did not store its
  // result shows up.
  BOOL first = -2;
  BOOL second = -2;
  std::thread reader([&] {
    first = GetMessageW(&message, window, 0, 0);
    second = GetMessageW(&message, window, 0, 0);
  });
  ASSERT_TRUE(clock->waitForWaiters(1));
  ASSERT_TRUE(PostMessageW(window, WM_USER_RESULT, 3, 0));
  ASSERT_TRUE(clock->waitForWaiters(1));
  ASSERT_TRUE(DestroyWindow(window));
  reader.join();
  EXPECT_EQ(first, TRUE);
  EXPECT_EQ(second, -1);
}

TEST(Window, PostsFromManyThreadsAllArriveEachInItsSendersOrder) {
  HWND window = win32::createWindow();
  constexpr int kSenders = 4;
  constexpr int kEach = 250;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([window, s] {
      for (int i = 0; i < kEach; ++i) PostMessageW(window, WM_USER_RESULT, static_cast<WPARAM>(s), i);
    });
  }
  // The next lParam expected from each sender, indexed by the sender number in wParam. Messages of
  // different senders may interleave freely, but a sender's own numbers have to run 0, 1, 2 up to
  // 249.
  int next[kSenders] = {};
  MSG message{};
  // Reads while the senders are still posting; GetMessageW blocks when the queue is empty, so the
  // loop ends after exactly 4 * 250 = 1000 messages.
  for (int n = 0; n < kSenders * kEach; ++n) {
    ASSERT_EQ(GetMessageW(&message, window, 0, 0), TRUE);
    EXPECT_EQ(message.lParam, next[message.wParam]++);
  }
  // Joined before the window is destroyed, so no post meets a dead handle.
  for (auto& t : senders) t.join();
  DestroyWindow(window);
}

TEST(Window, AWindowOfAQueueAnnouncesEachPostThereAndHandsBackWhatIsLeftWhenDestroyed) {
  constexpr UINT kToken = WM_USER + 100;
  HWND queue = win32::createWindow();
  HWND window = win32::createWindow();
  HWND gone = win32::createWindow();
  ASSERT_TRUE(DestroyWindow(gone));
  // Attaching is refused when either side is already destroyed.
  EXPECT_FALSE(win32::attachToQueue(window, gone, kToken));
  EXPECT_FALSE(win32::attachToQueue(gone, queue, kToken));
  ASSERT_TRUE(win32::attachToQueue(window, queue, kToken));
  ASSERT_TRUE(PostMessageW(window, WM_USER_RESULT, 1, 10));
  ASSERT_TRUE(PostMessageW(window, WM_USER_RESULT, 2, 20));
  MSG token{};
  ASSERT_EQ(GetMessageW(&token, queue, 0, 0), TRUE);
  EXPECT_EQ(token.message, kToken);
  // The token names the window that has mail; the message itself stays in that window's own queue
  // and is read from there.
  EXPECT_EQ(token.lParam, reinterpret_cast<LPARAM>(window));
  MSG message{};
  // A message waiting is seen at once, whatever the deadline; an empty queue waits for the deadline.
  EXPECT_TRUE(win32::waitForMessage(window, 0));
  HWND empty = win32::createWindow();
  EXPECT_FALSE(win32::waitForMessage(empty, 0));
  // The time-out is reported through the last error, which separates it from the destroyed-window
  // case at the end.
  EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
  DestroyWindow(empty);
  ASSERT_TRUE(PeekMessageW(&message, window, 0, 0, PM_REMOVE));
  EXPECT_EQ(message.wParam, 1u);
  // Two messages were posted and the first was removed, so one is handed back, with lParam 20. The
  // caller can then free whatever record a message carries.
  std::vector<MSG> left = win32::destroyWindowTakingMessages(window);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].lParam, 20);
  EXPECT_FALSE(IsWindow(window));
  // An empty list can also mean that the window had no messages; the last error tells that the
  // handle was already dead.
  EXPECT_TRUE(win32::destroyWindowTakingMessages(window).empty());
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  // Once the queue is gone a post to its window fails, so the sender keeps its record.
  HWND orphan = win32::createWindow();
  ASSERT_TRUE(win32::attachToQueue(orphan, queue, kToken));
  ASSERT_TRUE(DestroyWindow(queue));
  EXPECT_FALSE(PostMessageW(orphan, WM_USER_RESULT, 0, 0));
  MSG none{};
  // The orphan itself is still alive here. The refused post must not stay in its queue, or the
  // record would have two owners.
  EXPECT_FALSE(PeekMessageW(&none, orphan, 0, 0, PM_REMOVE));
  DestroyWindow(orphan);
  // Even without a deadline, waiting on a destroyed window returns instead of blocking.
  EXPECT_FALSE(win32::waitForMessage(orphan, win32::kNoDeadline));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

}  // namespace
