/*
 * Checks how dialogs are built from static templates and how keys, focus and modal results behave
 * once they run. A ScriptedUser step queued with then() runs while DoModal is still looping, so a
 * test sets up its steps first, calls DoModal, and checks the dialog from inside the step. The
 * fixture's key() and type() post messages to whichever window has the focus and pump them at
 * once, which lets a step act as a person at the keyboard. Modeless tests call Create instead and
 * pump the thread themselves.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/mfc/controls.h"
#include "platform/mfc/dialog.h"
#include "platform/mfc/list_ctrl.h"

namespace {

constexpr UINT IDC_NAME = 1002;
constexpr UINT IDC_PASSWORD = 1077;
constexpr UINT IDC_DHCP = 1087;
constexpr UINT IDC_STATIC_IP = 1088;
constexpr UINT IDC_ADDRESS = 1090;
constexpr UINT IDC_NOTICE = 1107;
constexpr UINT IDC_RESTORE = 1093;
constexpr UINT IDC_TAB = 1080;

// A login-like dialog: two edits, a hidden notice, the standard buttons.
const DialogTemplate kLogin{
    "Login",
    0,
    0,
    0,
    235,
    90,
    {
        {ControlKind::Static, 1078, "Administrator:", SS_RIGHT, 7, 10, 60, 10},
        {ControlKind::Edit, IDC_NAME, "", WS_TABSTOP, 70, 8, 100, 14},
        {ControlKind::Edit, IDC_PASSWORD, "", ES_PASSWORD | WS_TABSTOP, 70, 26, 100, 14},
        {ControlKind::Static, IDC_NOTICE, "Static", SS_CENTER, 7, 50, 160, 10, true},
        {ControlKind::Button, IDOK, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 178, 8, 50, 14},
        {ControlKind::Button, IDCANCEL, "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 178, 26, 50, 14},
    },
};

// A configuration dialog with a restore button as its default and a page in its tab control.
const DialogTemplate kConfig{
    "Configuration",
    WS_VISIBLE,
    0,
    0,
    330,
    268,
    {
        {ControlKind::Tab, IDC_TAB, "", WS_TABSTOP, 7, 7, 316, 230},
        {ControlKind::Button, IDC_RESTORE, "Restore", BS_DEFPUSHBUTTON | WS_TABSTOP, 160, 245, 50, 14},
        {ControlKind::Button, IDOK, "Apply", BS_PUSHBUTTON | WS_TABSTOP, 215, 245, 50, 14},
        {ControlKind::Button, IDCANCEL, "Close", BS_PUSHBUTTON | WS_TABSTOP, 270, 245, 50, 14},
    },
};

// A borderless child page that is placed inside the tab control of kConfig. WS_GROUP on the first
// radio button opens the group that the second one joins, so checking either clears the other.
// IDC_NAME is also used in kLogin; ids need to be unique only within one dialog.
const DialogTemplate kPage{
    "",
    WS_CHILD,
    0,
    0,
    301,
    198,
    {
        {ControlKind::Edit, IDC_NAME, "", WS_TABSTOP, 10, 10, 100, 14},
        {ControlKind::Button, IDC_DHCP, "DHCP", BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 10, 40, 60, 10},
        {ControlKind::Button, IDC_STATIC_IP, "Static IP", BS_AUTORADIOBUTTON, 10, 55, 60, 10},
        {ControlKind::IPAddress, IDC_ADDRESS, "", WS_TABSTOP, 80, 55, 100, 14},
    },
};

// Horizontal units scale by 6/4 and vertical ones by 13/8, as the first case shows with 4 by 8
// becoming 6 by 13. The right and bottom edges are x + cx and y + cy scaled: for x 7 and cx 50, 57
// * 6 / 4 = 85.5, which rounds to 86.
TEST(DialogUnits, MapToPixelsWithTheFixedBaseUnits) {
  struct Case {
    int x, y, cx, cy;
    RECT pixels;
  };
  const Case cases[] = {
      {0, 0, 4, 8, RECT{0, 0, 6, 13}},
      {7, 7, 50, 14, RECT{11, 11, 86, 34}},    // 10.5 -> 11, 11.375 -> 11, 85.5 -> 86, 34.125 -> 34
      {1, 1, 0, 0, RECT{2, 2, 2, 2}},          // halves round away from zero: 1.5 -> 2, 1.625 -> 2
      {-1, -1, 1, 1, RECT{-2, -2, 0, 0}},      // and the same below zero
      {0, 0, 330, 268, RECT{0, 0, 495, 436}},  // 435.5 -> 436
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + "," + std::to_string(c.cx) + "," +
                 std::to_string(c.cy));
    EXPECT_EQ(DialogUnitsToPixels(c.x, c.y, c.cx, c.cy), c.pixels);
    // MapDialogRect takes edges instead of a size and rewrites the rectangle in place; both routes
    // must give the same pixels.
    RECT mapped{c.x, c.y, c.x + c.cx, c.y + c.cy};
    MapDialogRect(mapped);
    EXPECT_EQ(mapped, c.pixels);
  }
}

class LoginDialog : public CDialog {
 public:
  // Binding happens before any window exists. When the template is turned into controls, the row
  // with this id attaches to the member instead of to an object the dialog makes itself.
  explicit LoginDialog(CWnd* owner) : CDialog(kLogin, owner) { BindControl(IDC_PASSWORD, password); }
  CEdit password;
  bool nameWasThere = false;

 protected:
  BOOL OnInitDialog() override {
    // The controls exist when the dialog initialises.
    nameWasThere = GetDlgItemAs<CEdit>(IDC_NAME) != nullptr;
    // Replaces the template's title "Login". The scripted user later reports "Log in", so the
    // title is noted only after this handler has run.
    SetWindowText("Log in");
    return TRUE;
  }
};

class TemplateTest : public ::testing::Test {
 protected:
  // Every dialog here uses this window as its owner, so it must exist before a test body starts.
  void SetUp() override { ASSERT_TRUE(main.Create("main", RECT{0, 0, 600, 350}, nullptr, 0)); }
  void TearDown() override { main.DestroyWindow(); }
  // Returns after the key has been handled. A failed ASSERT leaves only this helper, not the step
  // that called it.
  void key(WPARAM vk) {
    CWnd* target = CWnd::GetFocus();
    ASSERT_NE(target, nullptr);
    ASSERT_TRUE(target->PostMessage(WM_KEYDOWN, vk, 0));
    thread.PumpPending();
  }
  // Posts the key press and its character as a pair, because nothing here derives WM_CHAR from
  // WM_KEYDOWN. The target is read once, so the whole text goes to the window that had the focus
  // at the start, even if a key moves it.
  void type(const std::string& text) {
    CWnd* target = CWnd::GetFocus();
    ASSERT_NE(target, nullptr);
    for (char c : text) {
      target->PostMessage(WM_KEYDOWN, static_cast<WPARAM>(c), 0);
      target->PostMessage(WM_CHAR, static_cast<WPARAM>(c), 0);
    }
    thread.PumpPending();
  }
  // Declared before main so that it is constructed first and outlives the window that depends on
  // it.
  CWinThread thread;
  CWnd main;
};

TEST_F(TemplateTest, ControlsComeFromTheTableWithTheirClassesStylesAndPixels) {
  ScriptedUser user;
  LoginDialog dialog(&main);
  // The step only runs if the dialog is really shown; the check of user.shown() after DoModal
  // proves that these expectations were reached.
  user.then([&](CDialog& d) {
    EXPECT_TRUE(dialog.nameWasThere);
    // 235 * 6 / 4 = 352.5 rounds to 353, and 90 * 13 / 8 = 146.25 rounds to 146.
    EXPECT_EQ(d.GetWindowRect(), (RECT{0, 0, 353, 146}));
    auto* name = d.GetDlgItemAs<CEdit>(IDC_NAME);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->GetWindowRect(), (RECT{105, 13, 255, 36}));
    // The lookup must return the bound member itself, not a second object for the same control.
    EXPECT_EQ(d.GetDlgItem(IDC_PASSWORD), &dialog.password);
    EXPECT_EQ(dialog.password.GetDisplayText(), "");
    EXPECT_EQ(d.GetDlgItemAs<CStatic>(1078)->GetStyle() & SS_TYPEMASK, SS_RIGHT);
    // The trailing true in this control's template row creates it hidden.
    EXPECT_FALSE(d.GetDlgItem(IDC_NOTICE)->IsWindowVisible());
    EXPECT_EQ(d.GetDlgItemAs<CButton>(IDOK)->GetButtonStyle(), BS_DEFPUSHBUTTON);
    // The dialog is owned by the main window, not one of its children.
    EXPECT_TRUE(main.GetChildren().empty());
    EXPECT_EQ(d.GetOwnerWindow(), &main);
    // OnInitDialog answered TRUE: the first tab stop has the focus.
    EXPECT_EQ(CWnd::GetFocus(), name);
    // press() builds a step, which is called here directly with the current dialog. Without it
    // nothing would end the modal loop.
    ScriptedUser::press(IDCANCEL)(d);
  });
  EXPECT_EQ(dialog.DoModal(), IDCANCEL);
  EXPECT_EQ(user.shown(), std::vector<std::string>{"Log in"});
  // The created controls went with the window; the bound member is back to no window.
  EXPECT_EQ(dialog.password.GetSafeHwnd(), nullptr);
  EXPECT_EQ(CWnd::GetFocus(), nullptr);
}

// The template row for IDC_NAME is an edit but the bound member is a combo box. The mismatch makes
// DoModal return -1 before the dialog is shown, so the scripted user sees nothing.
TEST_F(TemplateTest, ABoundMemberOfTheWrongClassRefusesTheDialog) {
  class Wrong : public CDialog {
   public:
    Wrong() : CDialog(kLogin) { BindControl(IDC_NAME, combo); }
    CComboBox combo;
  } wrong;
  ScriptedUser user;
  EXPECT_EQ(wrong.DoModal(), -1);
  EXPECT_TRUE(user.shown().empty());
}

TEST_F(TemplateTest, EnterEscapeAndTabInATopLevelDialog) {
  // Not a key: Shift's release.
  constexpr WPARAM kShiftUp = 0x1000;
  struct Case {
    const char* name;
    std::vector<WPARAM> keys;
    intptr_t result;
  };
  // Focus starts in the name field: Tab, Tab reaches OK, one more reaches Cancel.
  const Case cases[] = {
      {"enter in an edit presses the default button", {VK_RETURN}, IDOK},
      {"escape cancels", {VK_ESCAPE}, IDCANCEL},
      {"enter on a focused push button presses it", {VK_TAB, VK_TAB, VK_TAB, VK_RETURN}, IDCANCEL},
      {"tab wraps round to the first control", {VK_TAB, VK_TAB, VK_TAB, VK_TAB, VK_RETURN}, IDOK},
      {"shift+tab wraps back round to the last control", {VK_SHIFT, VK_TAB, kShiftUp, VK_RETURN}, IDCANCEL},
      {"shift+tab goes on backwards into the password",
       {VK_SHIFT, VK_TAB, VK_TAB, VK_TAB, kShiftUp, VK_RETURN},
       IDOK},
      {"tab goes forwards again once shift is up",
       {VK_SHIFT, VK_TAB, VK_TAB, kShiftUp, VK_TAB, VK_RETURN},
       IDCANCEL},
  };
  // Tab order is name, password, OK, Cancel. Tracing the last case: Shift+Tab twice goes from name
  // to Cancel and then OK, a plain Tab after the release returns to Cancel, and Enter presses it.
  // With three backward steps the focus lands in the password edit instead, where Enter falls to
  // the default button, OK.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedUser user;
    LoginDialog dialog(&main);
    user.then([&](CDialog&) {
      for (WPARAM vk : c.keys) {
        // key() posts only WM_KEYDOWN, so Shift stays held over the following Tabs until this
        // WM_KEYUP arrives.
        if (vk == kShiftUp) {
          ASSERT_TRUE(CWnd::GetFocus()->PostMessage(WM_KEYUP, VK_SHIFT, 0));
          thread.PumpPending();
        } else {
          key(vk);
        }
      }
    });
    EXPECT_EQ(dialog.DoModal(), c.result);
  }
}

TEST_F(TemplateTest, EnterWithTheDefaultButtonDisabledDoesNothing) {
  ScriptedUser user;
  LoginDialog dialog(&main);
  user.then([&](CDialog& d) {
    d.GetDlgItem(IDOK)->EnableWindow(FALSE);
    key(VK_RETURN);
    // A live window handle shows that Enter did not end the dialog.
    EXPECT_NE(d.GetSafeHwnd(), nullptr);
    // The key's character was taken by the dialog too: the edit stays empty.
    type("\r");
    EXPECT_EQ(d.GetDlgItemText(IDC_NAME), "");
    key(VK_ESCAPE);
  });
  EXPECT_EQ(dialog.DoModal(), IDCANCEL);
}

TEST_F(TemplateTest, TypedTextReachesTheFocusedEditAndAnOverrideCanEatKeys) {
  class Eating : public LoginDialog {
   public:
    using LoginDialog::LoginDialog;
    int keysInName = 0;
    // The count comes before the Escape test, so a swallowed Escape is still counted. Messages for
    // the password edit carry another window handle and are left out, which is why "s3cret" adds
    // nothing.
    BOOL PreTranslateMessage(MSG* message) override {
      if (message->message == WM_KEYDOWN && message->hwnd == GetDlgItem(IDC_NAME)->GetSafeHwnd())
        ++keysInName;
      // Escape is kept from the dialog: it does not close.
      if (message->message == WM_KEYDOWN && message->wParam == VK_ESCAPE) return TRUE;
      return CDialog::PreTranslateMessage(message);
    }
  };
  ScriptedUser user;
  Eating dialog(&main);
  user.then([&](CDialog& d) {
    type("admin");
    key(VK_ESCAPE);
    EXPECT_NE(d.GetSafeHwnd(), nullptr);
    key(VK_TAB);
    type("s3cret");
    // The real text is kept unmasked; only the display text is replaced, with one dot per
    // character.
    EXPECT_EQ(dialog.password.GetWindowText(), "s3cret");
    EXPECT_EQ(dialog.password.GetDisplayText(), "\u25CF\u25CF\u25CF\u25CF\u25CF\u25CF");
    ScriptedUser::press(IDOK)(d);
  });
  EXPECT_EQ(dialog.DoModal(), IDOK);
  // Five letters, Escape and Tab were pressed in the name field.
  EXPECT_EQ(dialog.keysInName, 7);
}

class PageDialog : public CDialog {
 public:
  PageDialog() : CDialog(kPage) {
    OnControl(EN_CHANGE, IDC_NAME, [this] { ++edits; });
    OnCommand(IDC_DHCP, [this] { clicks.push_back(IDC_DHCP); });
    OnCommand(IDC_STATIC_IP, [this] { clicks.push_back(IDC_STATIC_IP); });
  }
  int edits = 0;
  int keys = 0;
  std::vector<UINT> clicks;
  BOOL PreTranslateMessage(MSG* message) override {
    // The base class runs first and its answer is passed on unchanged. Counting afterwards,
    // whatever the answer, means that a key the dialog consumes, such as Enter, still shows up in
    // keys.
    BOOL handled = CDialog::PreTranslateMessage(message);
    if (message->message == WM_KEYDOWN) ++keys;
    return handled;
  }
};

class ConfigDialog : public CDialog {
 public:
  ConfigDialog() : CDialog(kConfig) {
    OnCommand(IDC_RESTORE, [this] { ++restores; });
  }
  int restores = 0;
};

TEST_F(TemplateTest, AModelessDialogWithAChildPageInItsTab) {
  ConfigDialog config;
  ASSERT_TRUE(config.Create(&main));
  EXPECT_TRUE(config.IsWindowVisible());
  PageDialog page;
  // The page's parent is the tab control, not the dialog, so the search for its top-level window
  // has to climb two levels to reach config.
  ASSERT_TRUE(page.Create(config.GetDlgItem(IDC_TAB)));
  EXPECT_EQ(page.GetParent(), config.GetDlgItem(IDC_TAB));
  EXPECT_EQ(page.GetTopLevelParent(), &config);

  // Radio buttons of one group: a click checks one and clears the other, and tells the page.
  page.CheckRadioButton(IDC_DHCP, IDC_STATIC_IP, IDC_DHCP);
  // The click is only queued here; the button states and the page's command change when the pump
  // runs. The earlier CheckRadioButton call sends no command, so clicks holds just the one entry.
  page.GetDlgItem(IDC_STATIC_IP)->PostMessage(BM_CLICK);
  thread.PumpPending();
  EXPECT_EQ(page.GetCheckedRadioButton(IDC_DHCP, IDC_STATIC_IP), IDC_STATIC_IP);
  EXPECT_EQ(page.IsDlgButtonChecked(IDC_DHCP), 0u);
  EXPECT_EQ(page.clicks, std::vector<UINT>{IDC_STATIC_IP});

  // Keys in the page pass its PreTranslateMessage and then the top-level dialog's: Enter presses the
  // configuration dialog's default button, which is Restore.
  page.GetDlgItem(IDC_NAME)->SetFocus();
  type("ab");
  EXPECT_EQ(page.GetDlgItemText(IDC_NAME), "ab");
  EXPECT_EQ(page.edits, 2);
  EXPECT_EQ(page.keys, 2);
  key(VK_RETURN);
  EXPECT_EQ(page.keys, 3);
  EXPECT_EQ(config.restores, 1);
  // With its default button disabled, Enter must neither press another button nor close the
  // dialog.
  config.GetDlgItem(IDC_RESTORE)->EnableWindow(FALSE);
  key(VK_RETURN);
  EXPECT_EQ(config.restores, 1);
  EXPECT_TRUE(config.IsWindowVisible());
  // Escape ends a modeless dialog by hiding it; the focus leaves it.
  key(VK_ESCAPE);
  EXPECT_FALSE(config.IsWindowVisible());
  EXPECT_EQ(CWnd::GetFocus(), nullptr);
  // The owner takes its dialogs with it.
  main.DestroyWindow();
  EXPECT_EQ(config.GetSafeHwnd(), nullptr);
  EXPECT_EQ(page.GetSafeHwnd(), nullptr);
}

// Each focus change adds one entry to the log: gaining it gives "set", and losing it to another
// control, to a hidden parent or to being disabled gives "kill". Three gains and three losses make
// the six entries expected at the end.
TEST_F(TemplateTest, FocusMovesWithMessagesAndIsLostByHiddenOrDisabledWindows) {
  CDialog config(kConfig);
  ASSERT_TRUE(config.Create(&main));
  // Declared before edit, whose handlers hold a reference to it, so the log outlives them.
  std::vector<std::string> log;
  struct Watched : public CEdit {
    explicit Watched(std::vector<std::string>& l) {
      OnMessage(WM_SETFOCUS, [&l](WPARAM, LPARAM) {
        l.push_back("set");
        return 0;
      });
      OnMessage(WM_KILLFOCUS, [&l](WPARAM, LPARAM) {
        l.push_back("kill");
        return 0;
      });
    }
  } edit(log);
  ASSERT_TRUE(edit.Create("", RECT{0, 0, 10, 10}, &config, 7, WS_TABSTOP));
  // SetFocus returns the window that had the focus before, here the tab control, the first tab
  // stop of the template.
  EXPECT_EQ(edit.SetFocus(), config.GetDlgItem(IDC_TAB));
  EXPECT_EQ(CWnd::GetFocus(), &edit);
  config.GetDlgItem(IDOK)->SetFocus();
  edit.SetFocus();
  config.ShowWindow(FALSE);
  EXPECT_EQ(CWnd::GetFocus(), nullptr);
  config.ShowWindow(TRUE);
  edit.SetFocus();
  edit.EnableWindow(FALSE);
  EXPECT_EQ(CWnd::GetFocus(), nullptr);
  EXPECT_EQ(log, (std::vector<std::string>{"set", "kill", "set", "kill", "set", "kill"}));
  edit.DestroyWindow();
}

}  // namespace
