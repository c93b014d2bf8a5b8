/*
 * Opens message boxes with nobody at the screen and checks their buttons, result, size and
 * position, and how text is measured. MessageBox does not return until the box is closed, so a
 * test first queues a step on ScriptedUser; that step runs while the box is open, reads its
 * controls and presses a button. What it captures by reference is compared after MessageBox has
 * returned.
 */
#include "platform/mfc/message_box.h"

#include "platform/mfc/controls.h"
#include "platform/mfc/screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

TEST(MessageBox, ShowsItsTextAndButtonsAndReturnsThePressedOne) {
  struct Case {
    UINT type;
    UINT press;  // 0: nobody answers
    int result;
    std::vector<UINT> buttons;
  };
  // The last row queues no answer: the box then ends with IDCANCEL, although OK is its one button.
  const Case cases[] = {{MB_OK, IDOK, IDOK, {IDOK}},
                        {MB_OKCANCEL, IDCANCEL, IDCANCEL, {IDOK, IDCANCEL}},
                        {MB_YESNO, IDNO, IDNO, {IDYES, IDNO}},
                        {MB_YESNO, IDYES, IDYES, {IDYES, IDNO}},
                        {MB_OK, 0, IDCANCEL, {IDOK}}};
  CWinThread thread;
  CWnd owner;
  ASSERT_TRUE(owner.Create("owner", RECT{0, 0, 200, 100}, nullptr, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ScriptedUser user;
    std::string text;
    std::vector<UINT> buttons;
    if (c.press != 0) {
      user.then([&](CDialog& box) {
        text = box.GetDlgItem(kMessageBoxTextId)->GetWindowText();
        for (UINT id : {IDOK, IDCANCEL, IDYES, IDNO}) {
          if (box.GetDlgItem(id) != nullptr) buttons.push_back(id);
        }
        // The owner is disabled while the box is open and enabled again once MessageBox returns,
        // which the end of the loop checks.
        EXPECT_FALSE(owner.IsWindowEnabled());
        ScriptedUser::press(c.press)(box);
      });
    }
    EXPECT_EQ(MessageBox(&owner, "Name is empty !", "Caption", c.type), c.result);
    EXPECT_EQ(user.shown(), std::vector<std::string>{"Caption"});
    if (c.press != 0) {
      EXPECT_EQ(text, "Name is empty !");
      // The table lists the ids in ascending order, IDOK 1, IDCANCEL 2, IDYES 6 and IDNO 7, so the
      // found ones are sorted the same way.
      std::sort(buttons.begin(), buttons.end());
      EXPECT_EQ(buttons, c.buttons);
    }
    EXPECT_TRUE(owner.IsWindowEnabled());
  }
}

TEST(MessageBox, IsSizedToItsTextAndCentredOnItsOwner) {
  struct Case {
    const char* text;
    UINT type;
    bool ownerShown;
    int lines;  // of the headless estimate's 15 pixels
  };
  const std::string longText =
      "The password is wrong or the administrator is not known to the server. Please check both and log in "
      "again; the server keeps the device for another user until then.";
  const Case cases[] = {
      {"Name is empty !", MB_OK, true, 1},
      {longText.c_str(), MB_OKCANCEL, true, 3},
      {"First line\nSecond line", MB_YESNO, false, 2},
  };
  CWinThread thread;
  CWnd owner;
  ASSERT_TRUE(owner.Create("owner", RECT{300, 200, 900, 600}, nullptr, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The flag turns into 1 or 0, which are SW_SHOWNORMAL and SW_HIDE.
    owner.ShowWindow(c.ownerShown);
    ScriptedUser user;
    RECT box{}, text{};
    std::vector<RECT> buttons;
    user.then([&](CDialog& dialog) {
      box = dialog.GetWindowRect();
      text = dialog.GetDlgItem(kMessageBoxTextId)->GetWindowRect();
      for (UINT id : {IDOK, IDCANCEL, IDYES, IDNO})
        if (CWnd* button = dialog.GetDlgItem(id)) buttons.push_back(button->GetWindowRect());
      ScriptedUser::press(IDCANCEL)(dialog);
    });
    MessageBox(&owner, c.text, "Login", c.type);
    // The whole text is shown: its lines, none wider than the wrap width, inside the box.
    EXPECT_EQ(text.Height(), c.lines * 15);
    EXPECT_LE(text.Width(), 420);
    EXPECT_GE(text.Width(), mfc::MeasureText(c.text, 420).width);
    EXPECT_LE(text.right, box.Width());
    // The buttons in one row below the text, inside the box.
    ASSERT_EQ(buttons.size(), (c.type & MB_TYPEMASK) == MB_OK ? 1u : 2u);
    for (const RECT& b : buttons) {
      EXPECT_GT(b.top, text.bottom);
      EXPECT_EQ(b.top, buttons.front().top);
      EXPECT_LE(b.right, box.Width());
      EXPECT_GE(b.left, 0);
    }
    // Centred on the owner when it is shown, else on the work area.
    RECT area{};
    SystemParametersInfo(SPI_GETWORKAREA, 0, &area, 0);
    const RECT around = c.ownerShown ? owner.GetWindowRect() : area;
    // Halving whole numbers can lose a half, hence the tolerance of 1; the shown owner's centre is
    // (300 + 900) / 2 = 600 across.
    EXPECT_NEAR((box.left + box.right) / 2, (around.left + around.right) / 2, 1);
    EXPECT_NEAR((box.top + box.bottom) / 2, (around.top + around.bottom) / 2, 1);
  }
}

TEST(MessageBox, HeadlessMeasureWrapsBetweenWords) {
  struct Case {
    const char* text;
    int wrap;
    int width;
    int height;
  };
  const Case cases[] = {
      {"abc", 0, 18, 15},       {"abc def", 0, 42, 15},
      {"abc def", 30, 18, 30},  {"abcdefgh ij", 30, 48, 30},      // a long word stands alone
      {"ab\ncd ef", 0, 30, 30}, {"\xc3\xa4\xc3\xb6", 0, 12, 15},  // two characters of two bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const mfc::TextExtent extent = mfc::MeasureText(c.text, c.wrap);
    EXPECT_EQ(extent.width, c.width);
    EXPECT_EQ(extent.height, c.height);
  }
}

}  // namespace
