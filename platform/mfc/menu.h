#pragma once
/*
 * Menus as state: items with text, command id, flags (grayed, disabled, checked, separator) and owned
 * popup menus, found by position or by command id.
 *
 * Promises: MF_BYPOSITION names an item of this menu by its index; otherwise the first item carrying
 * the command id, searched depth-first through the popups. An index or id that names no item is
 * refused (FALSE, nullptr, or the platform's all-ones answer of the state calls), never followed.
 * Deleting a popup item deletes its menu. LoadMenu builds a menu from a table in code (the programs keep
 * their menu templates as such tables). An item keeps the checked and unchecked bitmaps set for it as
 * opaque handles.
 * TrackPopupMenu asks the thread's popup chooser (the scripted user in tests, the renderer's popup when
 * one is shown) which command the person picks; a pick of an item that is not there, a popup, a separator,
 * grayed or disabled counts as no pick. Without TPM_RETURNCMD the pick is posted to the owner as
 * WM_COMMAND (the id, code 0) and the call answers TRUE; with it the call answers the id (0: none) and
 * posts nothing. With no chooser on the thread the menu is dismissed.
 * Does not: draw.
 */
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/win32_types.h"

class CWnd;
struct HBITMAP__;
using HBITMAP = HBITMAP__*;

constexpr UINT MF_STRING = 0x0000;
constexpr UINT MF_ENABLED = 0x0000;
constexpr UINT MF_UNCHECKED = 0x0000;
constexpr UINT MF_BYCOMMAND = 0x0000;
constexpr UINT MF_GRAYED = 0x0001;
constexpr UINT MF_DISABLED = 0x0002;
constexpr UINT MF_CHECKED = 0x0008;
constexpr UINT MF_POPUP = 0x0010;
constexpr UINT MF_BYPOSITION = 0x0400;
constexpr UINT MF_SEPARATOR = 0x0800;

// The state calls' answer for an item that is not there.
constexpr UINT kNoMenuItem = 0xFFFFFFFF;

constexpr UINT TPM_LEFTALIGN = 0x0000;
constexpr UINT TPM_LEFTBUTTON = 0x0000;
constexpr UINT TPM_RIGHTBUTTON = 0x0002;
constexpr UINT TPM_NONOTIFY = 0x0080;
constexpr UINT TPM_RETURNCMD = 0x0100;

// One row of a menu table: a command, a separator (MF_SEPARATOR) or a popup (MF_POPUP, its rows below).
struct MenuTemplateItem {
  UINT flags = MF_STRING;
  UINT id = 0;
  std::string text;
  std::vector<MenuTemplateItem> popup;
};

class CMenu;

// Answers which command a person picks from a popup menu shown at x, y (screen pixels); 0 for none.
class PopupMenuChooser {
 public:
  virtual ~PopupMenuChooser() = default;
  virtual UINT ChooseFromPopup(const CMenu& menu, int x, int y) = 0;
};

// Installs the calling thread's chooser (nullptr: none); returns the one it replaces.
PopupMenuChooser* SetPopupMenuChooser(PopupMenuChooser* chooser);

class CMenu {
 public:
  CMenu() = default;
  CMenu(const CMenu&) = delete;
  CMenu& operator=(const CMenu&) = delete;

  // An empty menu; true, as there is nothing to fail.
  BOOL CreateMenu() { return DestroyMenu(), TRUE; }
  BOOL CreatePopupMenu() { return CreateMenu(); }
  BOOL DestroyMenu() {
    items_.clear();
    return TRUE;
  }
  // Replaces the items with the table's; FALSE (and empty) for a popup row given an id or a command row
  // given rows.
  BOOL LoadMenu(const std::vector<MenuTemplateItem>& table);

  BOOL AppendMenu(UINT flags, UINT id = 0, const std::string& text = {});
  BOOL AppendMenu(std::unique_ptr<CMenu> popup, const std::string& text);
  // Before the item named by position (the count appends) or by command id.
  BOOL InsertMenu(UINT item, UINT flags, UINT id, const std::string& text);
  // New flags, id and text for the item; a popup keeps its menu.
  BOOL ModifyMenu(UINT item, UINT flags, UINT id, const std::string& text);
  BOOL DeleteMenu(UINT item, UINT flags);

  // The previous grayed/disabled (or checked) bits, or kNoMenuItem.
  UINT EnableMenuItem(UINT item, UINT flags);
  UINT CheckMenuItem(UINT item, UINT flags);
  UINT GetMenuState(UINT item, UINT flags) const;

  int GetMenuItemCount() const { return static_cast<int>(items_.size()); }
  // kNoMenuItem for a popup or a position out of range.
  UINT GetMenuItemID(int position) const;
  std::string GetMenuString(UINT item, UINT flags) const;
  CMenu* GetSubMenu(int position) const;

  // The bitmaps shown beside the item when it is unchecked and checked (nullptr: the default mark).
  BOOL SetMenuItemBitmaps(UINT item, UINT flags, HBITMAP unchecked, HBITMAP checked);
  BOOL GetMenuItemBitmaps(UINT item, UINT flags, HBITMAP& unchecked, HBITMAP& checked) const;

  // Shows this menu as a popup for owner; see above.
  BOOL TrackPopupMenu(UINT flags, int x, int y, CWnd* owner) const;

 private:
  struct Item {
    UINT flags = 0;
    UINT id = 0;
    std::string text;
    std::unique_ptr<CMenu> popup;
    HBITMAP unchecked = nullptr;
    HBITMAP checked = nullptr;
  };
  struct Found {
    CMenu* menu;
    size_t index;
  };

  Found locate(UINT item, UINT flags) const;
  Item* itemOf(UINT item, UINT flags) const;
  // Sets the item's bits under mask from flags; the old ones, or kNoMenuItem.
  UINT replaceBits(UINT item, UINT flags, UINT mask);

  std::vector<Item> items_;
};
