#include "platform/mfc/controls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A parent that notes every WM_COMMAND and WM_NOTIFY its controls send, as "id:code".
class Parent : public CWnd {
 public:
  Parent() {
    OnMessage(WM_COMMAND, [this](WPARAM w, LPARAM) {
      log.push_back(std::to_string(LOWORD(w)) + ":" + std::to_string(HIWORD(w)));
      return 0;
    });
    OnMessage(WM_NOTIFY, [this](WPARAM, LPARAM l) -> LRESULT {
      auto& header = *reinterpret_cast<NMHDR*>(l);
      log.push_back(std::to_string(header.idFrom) + ":" + std::to_string(static_cast<int>(header.code)));
      return header.code == TCN_SELCHANGING && refuseTabChange ? 1 : 0;
    });
  }
  std::vector<std::string> log;
  bool refuseTabChange = false;
};

class ControlsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(parent.Create("dialog", RECT{0, 0, 400, 300}, nullptr, 0)); }
  void TearDown() override { parent.DestroyWindow(); }
  void post(CWnd& control, UINT message, WPARAM w = 0) {
    ASSERT_TRUE(control.PostMessage(message, w, 0));
    thread.PumpPending();
  }
  void typeInto(CWnd& control, const std::u32string& text) {
    for (char32_t c : text) control.PostMessage(WM_CHAR, c, 0);
    thread.PumpPending();
  }
  CWinThread thread;
  Parent parent;
};

TEST_F(ControlsTest, ButtonsByKind) {
  struct Case {
    const char* name;
    DWORD style;
    bool checkedAfterTwoClicks;
    size_t notifications;
  };
  const Case cases[] = {
      {"push button", BS_PUSHBUTTON, false, 2},
      {"automatic check box toggles", BS_AUTOCHECKBOX, false, 2},
      {"plain check box leaves it to the program", BS_CHECKBOX, false, 2},
      {"automatic radio button stays checked", BS_AUTORADIOBUTTON, true, 2},
      {"group box is not a button to press", BS_GROUPBOX, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parent.log.clear();
    CButton button;
    ASSERT_TRUE(button.Create("x", RECT{0, 0, 50, 14}, &parent, 100, c.style));
    post(button, BM_CLICK);
    if (c.style == BS_AUTOCHECKBOX) {
      EXPECT_TRUE(button.GetCheck());
    }
    post(button, BM_CLICK);
    EXPECT_EQ(button.GetCheck() != 0, c.checkedAfterTwoClicks);
    EXPECT_EQ(parent.log, std::vector<std::string>(c.notifications, "100:0"));
    button.EnableWindow(FALSE);
    post(button, BM_CLICK);
    EXPECT_EQ(parent.log.size(), c.notifications);
    button.DestroyWindow();
  }
}

TEST_F(ControlsTest, RadioGroupsEndAtTheNextGroupStart) {
  CButton a, b, c, d;
  ASSERT_TRUE(a.Create("a", RECT{}, &parent, 1, BS_AUTORADIOBUTTON | WS_GROUP));
  ASSERT_TRUE(b.Create("b", RECT{}, &parent, 2, BS_AUTORADIOBUTTON));
  ASSERT_TRUE(c.Create("c", RECT{}, &parent, 3, BS_AUTORADIOBUTTON | WS_GROUP));
  ASSERT_TRUE(d.Create("d", RECT{}, &parent, 4, BS_AUTORADIOBUTTON));
  parent.CheckRadioButton(1, 2, 1);
  parent.CheckRadioButton(3, 4, 3);
  b.Click();
  EXPECT_EQ(parent.GetCheckedRadioButton(1, 2), 2u);
  EXPECT_EQ(parent.GetCheckedRadioButton(3, 4), 3u);
  d.Click();
  EXPECT_EQ(parent.GetCheckedRadioButton(1, 4), 2u);
  EXPECT_EQ(parent.GetCheckedRadioButton(3, 4), 4u);
  parent.CheckRadioButton(1, 4, 0);
  EXPECT_EQ(parent.GetCheckedRadioButton(1, 4), 0u);
  EXPECT_EQ(CWnd::GetFocus(), &d);
  for (CButton* button : {&a, &b, &c, &d}) button->DestroyWindow();
}

TEST_F(ControlsTest, EditTakesTypedCharactersWithinItsLimit) {
  CEdit edit;
  ASSERT_TRUE(edit.Create("", RECT{}, &parent, 1002, 0));
  edit.SetLimitText(4);
  typeInto(edit, U"h\u00e9\u20ac\U0001F600xy");
  EXPECT_EQ(edit.GetWindowText(), "h\u00e9\u20ac\U0001F600");
  // Control characters are not text; backspace takes whole characters.
  typeInto(edit, U"\t\x1b\x7f\b\b");
  EXPECT_EQ(edit.GetWindowText(), "h\u00e9");
  EXPECT_EQ(parent.log, std::vector<std::string>(6, "1002:768"));
  // A program's text is not cut by the limit and sends nothing.
  edit.SetWindowText("longer than four");
  EXPECT_EQ(edit.GetWindowText(), "longer than four");
  EXPECT_EQ(parent.log.size(), 6u);

  struct Case {
    const char* name;
    DWORD style;
    bool enabled;
    std::string after;
  };
  const Case cases[] = {
      {"read-only", ES_READONLY, true, ""},
      {"disabled", 0, false, ""},
      {"digits only", ES_NUMBER, true, "12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CEdit other;
    ASSERT_TRUE(other.Create("", RECT{}, &parent, 9, c.style));
    other.EnableWindow(c.enabled);
    typeInto(other, U"1a2");
    EXPECT_EQ(other.GetWindowText(), c.after);
    other.DestroyWindow();
  }
  edit.DestroyWindow();
}

// The caret and the selection: keys move and extend them, typing and deleting work on them, in
// characters (the euro sign is three bytes).
TEST_F(ControlsTest, EditCaretAndSelection) {
  CEdit edit;
  ASSERT_TRUE(edit.Create("", RECT{}, &parent, 1002, 0));
  constexpr WPARAM kShiftUp = 0x1000;
  struct Step {
    const char* name;
    std::vector<WPARAM> keys;  // WM_KEYDOWN, or WM_CHAR for a printable character or backspace
    std::string text;
    int start, end, caret;
  };
  edit.SetWindowText("a€bc");
  const Step steps[] = {
      {"a program's text leaves the caret at its end", {}, "a€bc", 4, 4, 4},
      {"typing at the end", {'d'}, "a€bcd", 5, 5, 5},
      {"home, then typing at the start", {VK_HOME, 'x'}, "xa€bcd", 1, 1, 1},
      {"right over the three-byte character, then delete", {VK_RIGHT, VK_DELETE}, "xabcd", 2, 2, 2},
      {"shift+right selects", {VK_SHIFT, VK_RIGHT, VK_RIGHT, kShiftUp}, "xabcd", 2, 4, 4},
      {"typing replaces the selection", {'Z'}, "xaZd", 3, 3, 3},
      {"shift+home selects backwards; backspace removes it",
       {VK_SHIFT, VK_HOME, kShiftUp, '\b'},
       "d",
       0,
       0,
       0},
      {"backspace at the start and delete at the end do nothing", {'\b', VK_END, VK_DELETE}, "d", 1, 1, 1},
      {"left past the start stays there", {VK_LEFT, VK_LEFT}, "d", 0, 0, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    for (WPARAM key : step.keys) {
      if (key == kShiftUp)
        edit.PostMessage(WM_KEYUP, VK_SHIFT, 0);
      else if (key == '\b' || (key >= 'a' && key <= 'z') || key == 'Z')
        edit.PostMessage(WM_CHAR, key, 0);
      else
        edit.PostMessage(WM_KEYDOWN, key, 0);
    }
    thread.PumpPending();
    EXPECT_EQ(edit.GetWindowText(), step.text);
    int start = -1, end = -1;
    edit.GetSel(start, end);
    EXPECT_EQ(start, step.start);
    EXPECT_EQ(end, step.end);
    EXPECT_EQ(edit.GetCaret(), step.caret);
  }
  // EM_SETSEL from a renderer: -1 as the end is the text's end, -1 as the anchor no selection.
  edit.SetWindowText("hello");
  post(edit, EM_SETSEL, 1);  // lParam 0: from 1 back to 0
  int start = -1, end = -1;
  edit.GetSel(start, end);
  EXPECT_EQ((std::pair{start, end}), (std::pair{0, 1}));
  EXPECT_EQ(edit.GetCaret(), 0);
  edit.SetSel(2, -1);
  edit.GetSel(start, end);
  EXPECT_EQ((std::pair{start, end}), (std::pair{2, 5}));
  edit.SetSel(-1, 3);
  edit.GetSel(start, end);
  EXPECT_EQ((std::pair{start, end}), (std::pair{3, 3}));
  // A read-only edit moves its caret but keeps its text.
  edit.SetReadOnly(TRUE);
  post(edit, WM_KEYDOWN, VK_DELETE);
  post(edit, WM_KEYDOWN, VK_HOME);
  EXPECT_EQ(edit.GetWindowText(), "hello");
  EXPECT_EQ(edit.GetCaret(), 0);
  edit.DestroyWindow();
}

TEST_F(ControlsTest, PasswordEditShowsOnlyItsCharacter) {
  CEdit password;
  ASSERT_TRUE(password.Create("", RECT{}, &parent, 1077, 0));
  typeInto(password, U"pa\u00df");
  EXPECT_EQ(password.GetDisplayText(), "pa\u00df");
  password.SetPasswordChar(U'*');
  EXPECT_EQ(password.GetDisplayText(), "***");
  EXPECT_EQ(password.GetWindowText(), "pa\u00df");
  EXPECT_TRUE(password.GetStyle() & ES_PASSWORD);
  password.SetPasswordChar(0);
  EXPECT_EQ(password.GetDisplayText(), "pa\u00df");
  password.DestroyWindow();
}

TEST_F(ControlsTest, DropListComboBox) {
  CComboBox combo;
  ASSERT_TRUE(combo.Create("", RECT{}, &parent, 1053, CBS_DROPDOWNLIST | CBS_SORT));
  EXPECT_EQ(combo.AddString("English"), 0);
  EXPECT_EQ(combo.AddString("deutsch"), 0);
  EXPECT_EQ(combo.AddString("Français"), 2);
  EXPECT_EQ(combo.AddString("english"), 2);  // after its equal, ignoring case
  EXPECT_EQ(combo.SetItemData(3, 42), 0);
  EXPECT_EQ(combo.GetCurSel(), CB_ERR);
  EXPECT_EQ(combo.GetWindowText(), "");
  EXPECT_EQ(combo.SetCurSel(3), 3);
  EXPECT_EQ(combo.GetWindowText(), "Français");
  EXPECT_EQ(combo.GetItemData(3), 42u);
  std::string text = "unchanged";
  EXPECT_EQ(combo.GetLBText(4, text), CB_ERR);
  EXPECT_EQ(text, "unchanged");
  EXPECT_EQ(combo.GetLBText(1, text), 7);
  EXPECT_EQ(text, "English");
  EXPECT_EQ(combo.FindStringExact(-1, "ENGLISH"), 1);
  EXPECT_EQ(combo.FindStringExact(1, "english"), 2);
  EXPECT_EQ(combo.FindStringExact(-1, "Eng"), CB_ERR);
  EXPECT_EQ(combo.GetItemData(-1), static_cast<DWORD_PTR>(CB_ERR));

  // Deleting an entry above the selection keeps the same entry selected.
  EXPECT_EQ(combo.DeleteString(0), 3);
  EXPECT_EQ(combo.GetCurSel(), 2);
  EXPECT_EQ(combo.DeleteString(7), CB_ERR);
  // Out of range clears the selection.
  EXPECT_EQ(combo.SetCurSel(9), CB_ERR);
  EXPECT_EQ(combo.GetCurSel(), CB_ERR);
  EXPECT_TRUE(parent.log.empty());

  // A person's pick notifies once per change.
  post(combo, kInputSelect, 1);
  post(combo, kInputSelect, 1);
  post(combo, kInputSelect, 5);
  EXPECT_EQ(combo.GetCurSel(), 1);
  EXPECT_EQ(parent.log, std::vector<std::string>{"1053:1"});
  combo.ResetContent();
  EXPECT_EQ(combo.GetCount(), 0);
  EXPECT_EQ(combo.GetCurSel(), CB_ERR);
  combo.DestroyWindow();
}

TEST_F(ControlsTest, TabControl) {
  CTabCtrl tab;
  ASSERT_TRUE(tab.Create("", RECT{10, 10, 310, 210}, &parent, 1080, 0));
  EXPECT_EQ(tab.GetCurSel(), -1);
  EXPECT_EQ(tab.InsertItem(5, "General"), 0);
  EXPECT_EQ(tab.GetCurSel(), 0);
  EXPECT_EQ(tab.InsertItem(0, "A"), 0);
  EXPECT_EQ(tab.GetCurSel(), 1);  // still "General"
  EXPECT_EQ(tab.InsertItem(-1, "bad"), -1);
  RECT first{}, second{};
  ASSERT_TRUE(tab.GetItemRect(0, &first));
  ASSERT_TRUE(tab.GetItemRect(1, &second));
  EXPECT_EQ(first, (RECT{2, 2, 42, 22}));
  EXPECT_EQ(second, (RECT{42, 2, 42 + 12 + 7 * 7, 22}));
  EXPECT_FALSE(tab.GetItemRect(2, &first));
  RECT area = tab.GetClientRect();
  tab.AdjustRect(FALSE, &area);
  EXPECT_EQ(area, (RECT{2, 24, 298, 198}));
  tab.AdjustRect(TRUE, &area);
  EXPECT_EQ(area, tab.GetClientRect());

  EXPECT_EQ(tab.SetCurSel(0), 1);
  EXPECT_EQ(tab.SetCurSel(2), -1);
  EXPECT_TRUE(parent.log.empty());
  const std::string changing = "1080:" + std::to_string(static_cast<int>(TCN_SELCHANGING));
  const std::string changed = "1080:" + std::to_string(static_cast<int>(TCN_SELCHANGE));
  post(tab, kInputSelect, 1);
  EXPECT_EQ(tab.GetCurSel(), 1);
  EXPECT_EQ(parent.log, (std::vector<std::string>{changing, changed}));
  parent.log.clear();
  parent.refuseTabChange = true;
  post(tab, kInputSelect, 0);
  EXPECT_EQ(tab.GetCurSel(), 1);
  EXPECT_EQ(parent.log, std::vector<std::string>{changing});
  EXPECT_TRUE(tab.DeleteItem(1));
  EXPECT_EQ(tab.GetCurSel(), -1);
  tab.DestroyWindow();
}

TEST_F(ControlsTest, IpAddressTextAndFields) {
  struct Case {
    const char* text;
    const char* shown;
    bool blank;
  };
  const Case cases[] = {
      {"192.168.1.20", "192.168.1.20", false},
      {"0.0.0.0", "0.0.0.0", false},
      {"", "0.0.0.0", true},
      {"256.1.1.1", "0.0.0.0", true},
      {"1.2.3", "0.0.0.0", true},
      {"1.2.3.4.5", "0.0.0.0", true},
      {"1..3.4", "0.0.0.0", true},
      {"01.2.3.4", "1.2.3.4", false},
      {"1.2.3.-4", "0.0.0.0", true},
      {"1.2.3.4 ", "0.0.0.0", true},
  };
  CIPAddressCtrl ip;
  ASSERT_TRUE(ip.Create("", RECT{}, &parent, 1090, 0));
  EXPECT_TRUE(ip.IsBlank());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ip.SetWindowText(c.text);
    EXPECT_EQ(ip.GetWindowText(), c.shown);
    EXPECT_EQ(ip.IsBlank() != 0, c.blank);
  }
  ip.SetAddress(0xC0A80114);
  EXPECT_EQ(ip.GetWindowText(), "192.168.1.20");
  DWORD address = 0;
  EXPECT_EQ(ip.GetAddress(address), 4);
  EXPECT_EQ(address, 0xC0A80114u);
  ip.ClearAddress();
  BYTE f[4] = {9, 9, 9, 9};
  EXPECT_EQ(ip.GetAddress(f[0], f[1], f[2], f[3]), 0);
  EXPECT_EQ(f[0] + f[1] + f[2] + f[3], 0);
  ip.DestroyWindow();
}

// A key in a typed text: WM_KEYDOWN with the code, in place of a character's WM_CHAR.
constexpr char32_t key(WPARAM code) {
  return 0xE000 + static_cast<char32_t>(code);
}

TEST_F(ControlsTest, IpAddressTypingAndKeysEditTheNumberWithTheCaret) {
  constexpr char32_t kLeft = key(VK_LEFT), kRight = key(VK_RIGHT), kDelete = key(VK_DELETE),
                     kEnd = key(VK_END), kHome = key(VK_HOME);
  struct Case {
    const char* before;  // the address shown when the focus arrives
    int clickField;      // -1: no click, the focus alone (the first number selected)
    int clickCaret;
    std::u32string typed;
    const char* shown;
    int filled;
  };
  const Case cases[] = {
      {"", -1, 0, U"10.0.0.1", "10.0.0.1", 4},
      {"", -1, 0, U"192168001020", "192.168.1.20", 4},  // a full number moves on by itself
      {"", -1, 0, U"999.1", "99.1.0.0", 2},             // a digit that would pass 255 is refused
      {"", -1, 0, U"1.2\b\b\b7", "7.0.0.0", 1},          // backspace goes back into the previous number
      {"", -1, 0, U"1x.2", "1.2.0.0", 2},
      // Typed over an address: a dot right after a number filled itself is the move already made.
      {"192.168.1.20", -1, 0, U"255.255.255.0", "255.255.255.0", 4},
      {"10.1.2.3", -1, 0, U"255.255.0.0", "255.255.0.0", 4},
      {"10.1.2.3", -1, 0, U"255..7", "255.7.2.3", 4},
      {"10.1.2.3", -1, 0, U"12.7", "12.7.2.3", 4},
      // A click puts the caret in the number clicked; typing edits that number only.
      {"127.0.9.57", 3, 2, U"\b6", "127.0.9.56", 4},
      {"127.0.9.57", 3, 2, U"6", "127.0.9.57", 4},   // 576 is refused
      {"127.0.9.57", 0, 3, U"5", "127.5.9.57", 4},   // at a full number's end the digit starts the next
      {"127.0.9.57", 3, 0, U"\b4", "127.0.4.57", 4},  // backspace across the dot takes the 9
      {"127.0.9.57", 2, 0, {kDelete}, "127.0.0.57", 3},
      {"127.0.9.57", 2, 1, {kDelete}, "127.0.9.57", 4},  // Delete stays in its number
      {"127.0.9.57", 0, 3, {kRight, U'1'}, "127.10.9.57", 4},
      {"127.0.9.57", 1, 0, {kLeft, U'\b'}, "12.0.9.57", 4},
      {"127.0.9.57", 3, 2, {kLeft, kLeft, kLeft, U'3'}, "127.0.93.57", 4},
      {"127.0.9.57", 0, 1, {kEnd, U'\b', kHome, U'1'}, "112.0.9.57", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " <- " + std::to_string(c.clickField) + ":" +
                 std::to_string(c.clickCaret) + " " + std::string(c.typed.begin(), c.typed.end()));
    CIPAddressCtrl ip;
    ASSERT_TRUE(ip.Create(c.before, RECT{}, &parent, 1091, 0));
    ip.SetFocus();
    if (c.clickField >= 0) ip.PostMessage(kInputFieldCaret, static_cast<WPARAM>(c.clickField), c.clickCaret);
    for (char32_t ch : c.typed) {
      if (ch >= 0xE000)
        ip.PostMessage(WM_KEYDOWN, ch - 0xE000, 0);
      else
        ip.PostMessage(WM_CHAR, ch, 0);
    }
    thread.PumpPending();
    EXPECT_EQ(ip.GetWindowText(), c.shown);
    DWORD address = 0;
    EXPECT_EQ(ip.GetAddress(address), c.filled);
    ip.DestroyWindow();
  }
}

TEST_F(ControlsTest, IpAddressTellsItsParentOfEachChangeAndIgnoresThePersonWhenDisabled) {
  CIPAddressCtrl ip;
  ASSERT_TRUE(ip.Create("10.1.2.3", RECT{}, &parent, 1090, 0));
  ip.SetFocus();
  int start = -1, end = -1;
  ip.GetFieldSel(start, end);
  EXPECT_EQ(ip.GetCurrentField(), 0);
  EXPECT_EQ(start, 0);
  EXPECT_EQ(end, 2);
  typeInto(ip, U"1.");
  EXPECT_EQ(parent.log, std::vector<std::string>{"1090:768"});
  EXPECT_EQ(ip.GetCurrentField(), 1);
  ip.EnableWindow(FALSE);
  typeInto(ip, U"9");
  post(ip, kInputFieldCaret, 3);
  EXPECT_EQ(ip.GetWindowText(), "1.1.2.3");
  ip.DestroyWindow();
}

TEST_F(ControlsTest, ProgressStaysInItsRangeAndStepsRoundIt) {
  CProgressCtrl progress;
  ASSERT_TRUE(progress.Create("", RECT{}, &parent, 1028, 0));
  int lower = -1, upper = -1;
  progress.GetRange(lower, upper);
  EXPECT_EQ(lower, 0);
  EXPECT_EQ(upper, 100);
  EXPECT_EQ(progress.GetStep(), 10);
  progress.SetRange(0, 101);
  EXPECT_EQ(progress.SetStep(0), 10);
  EXPECT_EQ(progress.SetPos(50), 0);
  EXPECT_EQ(progress.StepIt(), 50);
  EXPECT_EQ(progress.GetPos(), 50);
  EXPECT_EQ(progress.SetPos(500), 50);
  EXPECT_EQ(progress.GetPos(), 101);
  progress.SetPos(-3);
  EXPECT_EQ(progress.GetPos(), 0);
  progress.SetStep(30);
  progress.SetPos(90);
  progress.StepIt();  // 120 is past 101: it starts over from the bottom
  EXPECT_EQ(progress.GetPos(), 19);
  progress.SetRange(20, 40);
  EXPECT_EQ(progress.GetPos(), 20);
  progress.OffsetPos(100);
  EXPECT_EQ(progress.GetPos(), 40);
  progress.DestroyWindow();
}

TEST_F(ControlsTest, StaticKeepsItsPictureHandles) {
  CStatic picture;
  ASSERT_TRUE(picture.Create("", RECT{}, &parent, 1095, SS_BITMAP));
  auto* first = reinterpret_cast<HBITMAP>(uintptr_t{0x10});
  auto* second = reinterpret_cast<HBITMAP>(uintptr_t{0x20});
  EXPECT_EQ(picture.SetBitmap(first), nullptr);
  EXPECT_EQ(picture.SetBitmap(second), first);
  EXPECT_EQ(picture.GetBitmap(), second);
  auto* icon = reinterpret_cast<HICON>(uintptr_t{0x30});
  EXPECT_EQ(picture.SetIcon(icon), nullptr);
  EXPECT_EQ(picture.GetIcon(), icon);
  picture.DestroyWindow();
}

}  // namespace
