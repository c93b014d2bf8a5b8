#include "platform/mfc/message_box.h"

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
        EXPECT_FALSE(owner.IsWindowEnabled());
        ScriptedUser::press(c.press)(box);
      });
    }
    EXPECT_EQ(MessageBox(&owner, "Name is empty !", "Caption", c.type), c.result);
    EXPECT_EQ(user.shown(), std::vector<std::string>{"Caption"});
    if (c.press != 0) {
      EXPECT_EQ(text, "Name is empty !");
      std::sort(buttons.begin(), buttons.end());
      EXPECT_EQ(buttons, c.buttons);
    }
    EXPECT_TRUE(owner.IsWindowEnabled());
  }
}

}  // namespace
