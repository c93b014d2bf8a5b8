#include "platform/mfc/dialog.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

constexpr UINT WM_USER_NOTE = WM_USER + 1;
constexpr UINT WM_USER_OPEN = WM_USER + 2;
constexpr UINT WM_USER_DESTROY_OWNER = WM_USER + 3;
constexpr UINT IDC_APPLY = 1010;

// The main window: notes what reaches it and opens dialogs from its handlers.
class MainWnd : public CWnd {
 public:
  using CWnd::OnMessage;
  MainWnd() {
    OnMessage(WM_USER_NOTE, [this](WPARAM w, LPARAM) {
      log.push_back("main:" + std::to_string(w));
      return 0;
    });
  }
  std::vector<std::string> log;
};

// A dialog whose Apply button ends it with a code of its own.
class ApplyDialog : public CDialog {
 public:
  using CWnd::OnMessage;
  explicit ApplyDialog(CWnd* owner, std::string title = "Apply") : CDialog(owner) {
    SetWindowText(title);
    OnCommand(IDC_APPLY, [this] { EndDialog(7); });
  }
  BOOL initialised = FALSE;

 protected:
  BOOL OnInitDialog() override {
    initialised = TRUE;
    return TRUE;
  }
};

TEST(ModalDialog, ButtonsEndTheDialogWithTheirCodeWhileOtherWindowsKeepTheirMessages) {
  struct Case {
    const char* name;
    UINT button;
    intptr_t result;
  };
  const Case cases[] = {{"ok", IDOK, IDOK}, {"cancel", IDCANCEL, IDCANCEL}, {"own button", IDC_APPLY, 7}};
  CWinThread thread;
  MainWnd main;
  ASSERT_TRUE(main.Create("main", RECT{0, 0, 600, 350}, nullptr, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    main.log.clear();
    ScriptedUser user;
    ApplyDialog dialog(&main);
    user.then([&](CDialog& d) {
      EXPECT_FALSE(main.IsWindowEnabled());
      // Posted from another thread, the owner's message is dispatched by the dialog's loop.
      std::thread([&] { PostMessageW(main.GetSafeHwnd(), WM_USER_NOTE, 1, 0); }).join();
      ScriptedUser::press(c.button)(d);
    });
    EXPECT_EQ(dialog.DoModal(), c.result);
    EXPECT_TRUE(dialog.initialised);
    EXPECT_EQ(dialog.GetSafeHwnd(), nullptr);
    EXPECT_TRUE(main.IsWindowEnabled());
    EXPECT_EQ(main.log, std::vector<std::string>{"main:1"});
    EXPECT_EQ(user.shown(), std::vector<std::string>{"Apply"});
  }
  main.DestroyWindow();
}

TEST(ModalDialog, NestedDialogsEndInnerFirstAndAnUnexpectedDialogIsCancelled) {
  CWinThread thread;
  MainWnd main;
  ASSERT_TRUE(main.Create("main", RECT{}, nullptr, 0));
  ScriptedUser user;
  ApplyDialog outer(&main, "Outer");
  intptr_t inner = 0;
  outer.OnMessage(WM_USER_OPEN, [&](WPARAM, LPARAM) {
    ApplyDialog dialog(&outer, "Inner");
    inner = dialog.DoModal();
    // Still in the outer loop: its own button ends it now.
    outer.PostMessage(WM_COMMAND, MAKEWPARAM(IDC_APPLY, BN_CLICKED));
    return 0;
  });
  user.then([](CDialog& d) { d.PostMessage(WM_USER_OPEN); }).then(ScriptedUser::press(IDOK));
  EXPECT_EQ(outer.DoModal(), 7);
  EXPECT_EQ(inner, IDOK);
  // No step left: the dialog is cancelled at once.
  ApplyDialog unexpected(&main, "Unexpected");
  EXPECT_EQ(unexpected.DoModal(), IDCANCEL);
  EXPECT_EQ(user.shown(), (std::vector<std::string>{"Outer", "Inner", "Unexpected"}));
  main.DestroyWindow();
}

TEST(ModalDialog, TheLoopEndsWhenTheOwnerGoesOrTheThreadQuits) {
  CWinThread thread;
  ScriptedUser user;
  {
    MainWnd owner;
    ASSERT_TRUE(owner.Create("main", RECT{}, nullptr, 0));
    owner.OnMessage(WM_USER_DESTROY_OWNER, [&](WPARAM, LPARAM) {
      owner.DestroyWindow();
      return 0;
    });
    ApplyDialog dialog(&owner);
    user.then([&](CDialog&) { owner.PostMessage(WM_USER_DESTROY_OWNER); });
    EXPECT_EQ(dialog.DoModal(), -1);
    EXPECT_EQ(dialog.GetSafeHwnd(), nullptr);
    EXPECT_EQ(owner.GetSafeHwnd(), nullptr);
  }
  MainWnd main;
  ASSERT_TRUE(main.Create("main", RECT{}, nullptr, 0));
  ApplyDialog dialog(&main);
  user.then([](CDialog&) { PostQuitMessage(3); });
  EXPECT_EQ(dialog.DoModal(), -1);
  EXPECT_TRUE(main.IsWindowEnabled());
  // The outer loop sees the quit as well.
  EXPECT_EQ(thread.Run(), 3);
  main.DestroyWindow();
}

// A dialog that refuses its creation is never shown.
TEST(ModalDialog, ARefusedDialogReturnsMinusOne) {
  CWinThread thread;
  ScriptedUser user;
  ApplyDialog dialog(nullptr);
  dialog.OnMessage(WM_CREATE, [](WPARAM, LPARAM) -> LRESULT { return -1; });
  EXPECT_EQ(dialog.DoModal(), -1);
  EXPECT_TRUE(user.shown().empty());
}

}  // namespace
