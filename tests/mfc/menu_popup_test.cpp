/*
 * Loads a nested menu from a table and shows a popup from it while a scripted person picks an
 * entry. TrackPopupMenu either posts the picked command to the owner window or, with
 * TPM_RETURNCMD, hands it back as its result. The pick has to be scripted before that call, and
 * the thread pumped after it, before the owner's list of commands is complete.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/mfc/dialog.h"
#include "platform/mfc/menu.h"

namespace {

// No row of kDeviceMenu has this id; it serves as the pick that the menu cannot satisfy.
constexpr UINT ID_CONFIGURE = 32771;
constexpr UINT ID_CONNECT = 32775;
constexpr UINT ID_SCAN = 32776;
constexpr UINT ID_DISCONNECT = 32778;
constexpr UINT ID_ADD_AUTO = 32777;
constexpr UINT ID_DELETE_AUTO = 32779;

// A menu resource: one popup of device commands with an auto-connect sub-menu that starts grayed.
const std::vector<MenuTemplateItem> kDeviceMenu{
    {MF_POPUP,
     0,
     "Device",
     {
         {MF_STRING, ID_CONNECT, "Connect", {}},
         {MF_STRING, ID_DISCONNECT, "Disconnect", {}},
         {MF_SEPARATOR, 0, "", {}},
         {MF_STRING, ID_SCAN, "Network Scanner", {}},
         {MF_POPUP | MF_GRAYED,
          0,
          "Auto-Connect",
          {
              {MF_STRING, ID_ADD_AUTO, "Add", {}},
              {MF_STRING | MF_GRAYED, ID_DELETE_AUTO, "Delete", {}},
          }},
     }},
};

// Notes the commands posted to it.
class Owner : public CWnd {
 public:
  Owner() {
    // The low word of the wParam carries the command id.
    OnMessage(WM_COMMAND, [this](WPARAM w, LPARAM) {
      commands.push_back(LOWORD(w));
      return 0;
    });
  }
  std::vector<UINT> commands;
};

TEST(MenuTable, LoadsPopupsWithTheirStatesAndRefusesMalformedRows) {
  CMenu menu;
  ASSERT_TRUE(menu.LoadMenu(kDeviceMenu));
  CMenu* device = menu.GetSubMenu(0);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->GetMenuItemCount(), 5);
  EXPECT_EQ(device->GetMenuState(2, MF_BYPOSITION), MF_SEPARATOR);
  EXPECT_EQ(device->GetMenuState(4, MF_BYPOSITION), MF_POPUP | MF_GRAYED);
  // A lookup by command searches the sub-menus too: this item sits two levels below the menu being
  // asked.
  EXPECT_EQ(menu.GetMenuState(ID_DELETE_AUTO, MF_BYCOMMAND), MF_GRAYED);
  EXPECT_EQ(device->GetSubMenu(4)->GetMenuString(0, MF_BYPOSITION), "Add");

  // The item's unchecked and checked pictures, kept as handles.
  auto* plain = reinterpret_cast<HBITMAP>(uintptr_t{0x359});
  auto* marked = reinterpret_cast<HBITMAP>(uintptr_t{0x360});
  // Set by command through the outer menu and read back by position through the popup, so both
  // must reach the same item.
  ASSERT_TRUE(menu.SetMenuItemBitmaps(ID_CONNECT, MF_BYCOMMAND, plain, marked));
  HBITMAP unchecked = nullptr, checked = nullptr;
  ASSERT_TRUE(device->GetMenuItemBitmaps(0, MF_BYPOSITION, unchecked, checked));
  EXPECT_EQ(unchecked, plain);
  EXPECT_EQ(checked, marked);
  // With MF_BYCOMMAND the 1 is an id, not a position, and no item has it.
  EXPECT_FALSE(menu.SetMenuItemBitmaps(1, MF_BYCOMMAND, plain, marked));

  // Two malformed shapes: a popup row that carries a command id, and a plain command that has rows
  // below it.
  const std::vector<MenuTemplateItem> popupWithId{{MF_POPUP, 5, "p", {}}};
  const std::vector<MenuTemplateItem> commandWithRows{{MF_STRING, 5, "c", {{MF_STRING, 6, "x", {}}}}};
  for (const auto& bad : {popupWithId, commandWithRows}) {
    CMenu refused;
    // The item added beforehand shows that a refused load leaves the menu empty instead of keeping
    // its old contents.
    refused.AppendMenu(MF_STRING, 1, "old");
    EXPECT_FALSE(refused.LoadMenu(bad));
    EXPECT_EQ(refused.GetMenuItemCount(), 0);
  }
}

TEST(PopupMenu, ThePersonsPickReachesTheOwnerAsACommand) {
  struct Case {
    const char* name;
    UINT pick;
    UINT flags;
    BOOL answer;
    std::vector<UINT> posted;
  };
  const Case cases[] = {
      {"an enabled command is posted", ID_CONNECT, TPM_RIGHTBUTTON, TRUE, {ID_CONNECT}},
      {"dismissed", 0, TPM_RIGHTBUTTON, TRUE, {}},
      {"a grayed command counts as no pick", ID_DELETE_AUTO, TPM_RIGHTBUTTON, TRUE, {}},
      {"a command the menu lacks counts as no pick", ID_CONFIGURE, TPM_RIGHTBUTTON, TRUE, {}},
      {"returned, not posted", ID_SCAN, TPM_RETURNCMD, static_cast<BOOL>(ID_SCAN), {}},
      {"returned as none", ID_DELETE_AUTO, TPM_RETURNCMD, 0, {}},
  };
  CWinThread thread;
  Owner owner;
  ASSERT_TRUE(owner.Create("main", RECT{0, 0, 600, 350}, nullptr, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    owner.commands.clear();
    CMenu menu;
    ASSERT_TRUE(menu.LoadMenu(kDeviceMenu));
    ScriptedUser user;
    user.pickFromMenu(c.pick);
    EXPECT_EQ(menu.GetSubMenu(0)->TrackPopupMenu(c.flags, 100, 185, &owner), c.answer);
    // Posted, so it arrives after the call returned.
    EXPECT_TRUE(owner.commands.empty());
    thread.PumpPending();
    EXPECT_EQ(owner.commands, c.posted);
    // Stops the test before the index below could read an empty list.
    ASSERT_EQ(user.menusShown().size(), 1u);
    EXPECT_EQ(user.menusShown()[0],
              (std::vector<std::string>{"Connect", "Disconnect", "", "Network Scanner", "Auto-Connect"}));
  }
  // With nobody to ask (no scripted user, no renderer) the menu is dismissed.
  CMenu menu;
  // The scripted user of the loop is out of scope here, so the pick comes back as 0.
  ASSERT_TRUE(menu.LoadMenu(kDeviceMenu));
  EXPECT_EQ(menu.GetSubMenu(0)->TrackPopupMenu(TPM_RETURNCMD, 0, 0, &owner), 0);
  owner.DestroyWindow();
}

}  // namespace
