/*
 * Drives the notification area through Shell_NotifyIconW and checks what it remembers of an icon
 * and where its mouse messages go. An icon is known by its window and id together. tray::mouse
 * posts the icon's callback message to the window, so the handler of TrayWnd sees it once the
 * thread is pumped.
 */
#include "platform/mfc/tray.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/mfc/wnd.h"

namespace {

constexpr UINT WM_USER_TRAY = WM_USER + 9;
constexpr UINT kIconId = 1;

class TrayWnd : public CWnd {
 public:
  TrayWnd() {
    OnMessage(WM_USER_TRAY, [this](WPARAM id, LPARAM mouse) {
      seen.push_back({static_cast<UINT>(id), static_cast<UINT>(mouse)});
      return 0;
    });
  }
  std::vector<std::pair<UINT, UINT>> seen;
};

// The structure starts zeroed, which ends a shorter tip; tip must fit in the 128 characters of
// szTip.
NOTIFYICONDATAW record(HWND window, UINT flags, const std::u16string& tip) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = kIconId;
  data.uFlags = flags;
  data.uCallbackMessage = WM_USER_TRAY;
  data.hIcon = reinterpret_cast<HICON>(0x40);
  std::copy(tip.begin(), tip.end(), data.szTip);
  return data;
}

TEST(TrayIcon, AddModifyDeleteKeepTheIconsStateAndTheMouseReachesTheWindow) {
  CWinThread thread;
  TrayWnd wnd;
  ASSERT_TRUE(wnd.Create("main", RECT{}, nullptr, 0));
  HWND window = wnd.GetSafeHwnd();
  NOTIFYICONDATAW data = record(window, NIF_MESSAGE | NIF_ICON | NIF_TIP, u"Hub Desk");
  // Changing or deleting needs an icon added before, and a second NIM_ADD for the same window and
  // id is refused.
  EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &data));
  EXPECT_FALSE(Shell_NotifyIconW(NIM_DELETE, &data));
  ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
  EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &data));
  auto icon = tray::find(window, kIconId);
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->tip, u"Hub Desk");
  EXPECT_EQ(icon->callbackMessage, WM_USER_TRAY);
  // Only the flagged fields change; a tip filling the whole field stops at its end.
  NOTIFYICONDATAW tip = record(window, NIF_TIP, u"");
  std::fill(std::begin(tip.szTip), std::end(tip.szTip), u'x');
  // NIF_MESSAGE is not among the flags, so this 0 is ignored and the callback message stays.
  tip.uCallbackMessage = 0;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &tip));
  icon = tray::find(window, kIconId);
  EXPECT_EQ(icon->tip, std::u16string(128, u'x'));
  EXPECT_EQ(icon->callbackMessage, WM_USER_TRAY);

  ASSERT_TRUE(tray::mouse(window, kIconId, WM_LBUTTONDBLCLK));
  ASSERT_TRUE(tray::mouse(window, kIconId, WM_RBUTTONDOWN));
  EXPECT_FALSE(tray::mouse(window, kIconId + 1, WM_RBUTTONDOWN));
  EXPECT_EQ(thread.PumpPending(), 2);
  EXPECT_EQ(wnd.seen,
            (std::vector<std::pair<UINT, UINT>>{{kIconId, WM_LBUTTONDBLCLK}, {kIconId, WM_RBUTTONDOWN}}));

  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
  EXPECT_TRUE(tray::icons().empty());
  // An icon left behind by a window that is gone disappears when the mouse touches it.
  ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
  wnd.DestroyWindow();
  EXPECT_FALSE(tray::mouse(window, kIconId, WM_LBUTTONDBLCLK));
  EXPECT_TRUE(tray::icons().empty());
  // The handle no longer names a window, so the icon is not added.
  EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &data));
}

}  // namespace
