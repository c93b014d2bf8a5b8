/*
 * Drives the print notice window through posted messages: a posted text record shows it near the
 * screen's lower right corner, a close message hides it, and a record still queued at the end goes
 * with the window. A post takes effect only when the thread pumps, so each check comes after
 * PumpPending.
 */
#include "hubdesk/ui/print_notice.h"

#include <gtest/gtest.h>

#include "hubdesk/ui/print_listener.h"
#include "platform/mfc/screen.h"
#include "platform/mfc/wnd.h"

namespace {

std::string textOf(const CWnd& window, UINT id) {
  const CWnd* item = window.GetDlgItem(id);
  return item != nullptr ? item->GetWindowText() : "<none>";
}

TEST(PrintNotice, ShowsPostedTextsInTheCornerAndHidesOnClose) {
  mfc::ResetScreen();
  CWinThread thread;
  CPrintNotice notice;
  ASSERT_TRUE(notice.CreateModeless());
  const RECT before = notice.GetWindowRect();
  EXPECT_FALSE(notice.IsWindowVisible());

  ASSERT_TRUE(PostMessageW(notice.GetSafeHwnd(), WM_USER_SHOW_PRINT_NOTICE, 0,
                           reinterpret_cast<LPARAM>(new PrintNoticeTexts{"first", "second\nline"})));
  thread.PumpPending();
  EXPECT_TRUE(notice.IsWindowVisible());
  EXPECT_EQ(textOf(notice, IDC_MSG_FIRST), "first");
  EXPECT_EQ(textOf(notice, IDC_MSG_SECOND), "second\nline");
  const RECT shown = notice.GetWindowRect();
  // The corner lies 250 in from the right and bottom edges whatever the window's size; showing it
  // moves it without resizing.
  EXPECT_EQ(shown.left, mfc::kHeadlessScreenWidth - 250);
  EXPECT_EQ(shown.top, mfc::kHeadlessScreenHeight - 250);
  EXPECT_EQ(shown.right - shown.left, before.right - before.left);
  EXPECT_EQ(shown.bottom - shown.top, before.bottom - before.top);
  // Above the person's other windows, and raised.
  EXPECT_TRUE(notice.IsTopmost());
  EXPECT_EQ(GetForegroundWindow(), notice.GetSafeHwnd());

  ASSERT_TRUE(PostMessageW(notice.GetSafeHwnd(), WM_USER_CLOSE_MESSAGE_BOX, 0, 0));
  thread.PumpPending();
  EXPECT_FALSE(notice.IsWindowVisible());

  // A notice still queued when the window goes is freed with it.
  ASSERT_TRUE(PostMessageW(notice.GetSafeHwnd(), WM_USER_SHOW_PRINT_NOTICE, 0,
                           reinterpret_cast<LPARAM>(new PrintNoticeTexts{"late", ""})));
  notice.DestroyWindow();
}

}  // namespace
