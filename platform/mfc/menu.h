#pragma once
/*
 * Menus as state: items with text, command id, flags (grayed, disabled, checked, separator) and owned
 * popup menus, found by position or by command id.
 *
 * Promises: MF_BYPOSITION names an item of this menu by its index; otherwise the first item carrying
 * the command id, searched depth-first through the popups. An index or id that names no item is
 * refused (FALSE, nullptr, or the platform's all-ones answer of the state calls), never followed.
 * Deleting a popup item deletes its menu. Does not: draw, track a popup, or load menus by resource id
 * (templates are tables in code in the programs that use them).
 */
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/win32_types.h"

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

 private:
  struct Item {
    UINT flags = 0;
    UINT id = 0;
    std::string text;
    std::unique_ptr<CMenu> popup;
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
