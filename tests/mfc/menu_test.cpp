/*
 * Builds a menu bar with three popups and checks how its entries are changed, found, refused and
 * carried by a window. The fixture's SetUp hands the popups to the bar before a test body runs, so
 * the tests reach them again through GetSubMenu. Calls with MF_BYPOSITION count the entries of one
 * menu from zero, while MF_BYCOMMAND looks for an id down through the popups.
 */
#include "platform/mfc/menu.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/mfc/wnd.h"

namespace {

constexpr UINT ID_EXIT = 32770;
constexpr UINT ID_CONFIGURE = 32772;
constexpr UINT ID_PRINTERS = 32773;
constexpr UINT ID_ABOUT = 32774;
constexpr UINT ID_DOCK_SCAN = 32789;

// A menu bar of three popups, as a main window carries it.
class MenuFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    bar.CreateMenu();
    auto system = std::make_unique<CMenu>();
    system->CreatePopupMenu();
    system->AppendMenu(MF_STRING, ID_EXIT, "Exit");
    auto tools = std::make_unique<CMenu>();
    tools->AppendMenu(MF_STRING, ID_CONFIGURE, "Configure");
    tools->AppendMenu(MF_STRING, ID_PRINTERS, "Printers");
    auto help = std::make_unique<CMenu>();
    help->AppendMenu(MF_STRING, ID_ABOUT, "About");
    // The move gives the popup to the bar, and the local pointer is null from here on.
    ASSERT_TRUE(bar.AppendMenu(std::move(system), "System"));
    ASSERT_TRUE(bar.AppendMenu(std::move(tools), "Tools"));
    ASSERT_TRUE(bar.AppendMenu(std::move(help), "Help"));
  }
  CMenu bar;
};

TEST_F(MenuFixture, TextsChangeByPositionAndAPopupKeepsItsMenu) {
  // Without MF_POPUP the call changes just the text: entry 1 keeps its popup, which GetSubMenu
  // still returns.
  ASSERT_TRUE(bar.ModifyMenu(1, MF_BYPOSITION | MF_STRING, 0, "Werkzeuge"));
  EXPECT_EQ(bar.GetMenuString(1, MF_BYPOSITION), "Werkzeuge");
  CMenu* tools = bar.GetSubMenu(1);
  ASSERT_NE(tools, nullptr);
  // An entry that opens a popup has no command id of its own.
  EXPECT_EQ(bar.GetMenuItemID(1), kNoMenuItem);
  ASSERT_TRUE(tools->ModifyMenu(1, MF_BYPOSITION | MF_STRING, ID_PRINTERS, "Druckerliste"));
  EXPECT_EQ(tools->GetMenuItemID(1), ID_PRINTERS);
  // A third item added once at position 2, its text changed afterwards.
  ASSERT_TRUE(tools->InsertMenu(2, MF_BYPOSITION | MF_STRING | MF_GRAYED, ID_DOCK_SCAN, "Dock scan"));
  ASSERT_TRUE(tools->ModifyMenu(2, MF_BYPOSITION | MF_STRING | MF_GRAYED, ID_DOCK_SCAN, "Dock-Scan"));
  EXPECT_EQ(tools->GetMenuItemCount(), 3);
  EXPECT_EQ(tools->GetMenuString(ID_DOCK_SCAN, MF_BYCOMMAND), "Dock-Scan");
  EXPECT_EQ(bar.GetMenuState(ID_DOCK_SCAN, MF_BYCOMMAND), MF_GRAYED);
}

TEST_F(MenuFixture, ItemsFoundByCommandThroughThePopups) {
  EXPECT_EQ(bar.GetMenuString(ID_ABOUT, MF_BYCOMMAND), "About");
  // Both calls return the state before the change, so the second one reports the MF_GRAYED set by
  // the first.
  EXPECT_EQ(bar.EnableMenuItem(ID_PRINTERS, MF_BYCOMMAND | MF_GRAYED), MF_ENABLED);
  EXPECT_EQ(bar.EnableMenuItem(ID_PRINTERS, MF_BYCOMMAND | MF_ENABLED), MF_GRAYED);
  EXPECT_EQ(bar.CheckMenuItem(ID_CONFIGURE, MF_BYCOMMAND | MF_CHECKED), MF_UNCHECKED);
  EXPECT_EQ(bar.GetSubMenu(1)->GetMenuState(0, MF_BYPOSITION), MF_CHECKED);
  ASSERT_TRUE(bar.DeleteMenu(ID_EXIT, MF_BYCOMMAND));
  EXPECT_EQ(bar.GetSubMenu(0)->GetMenuItemCount(), 0);
  // Position 2 is Help; its popup goes with it, so the command About can no longer be found from
  // the bar.
  ASSERT_TRUE(bar.DeleteMenu(2, MF_BYPOSITION));
  EXPECT_EQ(bar.GetMenuItemCount(), 2);
  EXPECT_EQ(bar.GetMenuString(ID_ABOUT, MF_BYCOMMAND), "");
}

TEST_F(MenuFixture, ItemsThatAreNotThereAreRefused) {
  struct Case {
    const char* name;
    UINT item;
    UINT flags;
  };
  // The bar has positions 0 to 2, so 3 is the first one refused; 0xFFFFFFFF would turn into -1 as
  // a signed index.
  const Case cases[] = {
      {"position past the end", 3, MF_BYPOSITION},
      {"huge position", 0xFFFFFFFF, MF_BYPOSITION},
      {"unknown command", 40000, MF_BYCOMMAND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(bar.ModifyMenu(c.item, c.flags | MF_STRING, 1, "x"));
    EXPECT_FALSE(bar.DeleteMenu(c.item, c.flags));
    EXPECT_EQ(bar.EnableMenuItem(c.item, c.flags | MF_GRAYED), kNoMenuItem);
    EXPECT_EQ(bar.CheckMenuItem(c.item, c.flags | MF_CHECKED), kNoMenuItem);
    EXPECT_EQ(bar.GetMenuState(c.item, c.flags), kNoMenuItem);
    EXPECT_EQ(bar.GetMenuString(c.item, c.flags), "");
  }
  // With three entries, position 3 is the end and appends, while 4 would leave a gap and is
  // refused.
  EXPECT_FALSE(bar.InsertMenu(4, MF_BYPOSITION, 1, "x"));
  EXPECT_TRUE(bar.InsertMenu(3, MF_BYPOSITION, 1, "appended"));
  EXPECT_EQ(bar.GetSubMenu(-1), nullptr);
  EXPECT_EQ(bar.GetSubMenu(3), nullptr);  // a plain item has no popup
  EXPECT_EQ(bar.GetMenuItemID(9), kNoMenuItem);
  EXPECT_FALSE(bar.AppendMenu(MF_POPUP, 0, "popup without a menu"));
  EXPECT_FALSE(bar.AppendMenu(nullptr, "none"));
}

TEST_F(MenuFixture, AWindowCarriesItsMenuBar) {
  CWinThread thread;
  CWnd main;
  ASSERT_TRUE(main.Create("main", RECT{0, 0, 600, 350}, nullptr, 0));
  EXPECT_EQ(main.GetMenu(), nullptr);
  ASSERT_TRUE(main.SetMenu(&bar));
  EXPECT_EQ(main.GetMenu()->GetMenuString(0, MF_BYPOSITION), "System");
  main.DestroyWindow();
}

}  // namespace
