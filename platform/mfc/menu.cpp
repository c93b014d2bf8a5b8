/*
 * Builds, searches and edits a tree of menu items in which each popup item owns its submenu.
 * Nearly every call that names an item goes through locate, which yields the owning menu and an
 * index, so an edit by command id can land in a nested popup. LoadMenu fills the tree from a
 * table, the state calls swap flag bits through replaceBits, and TrackPopupMenu checks the
 * chooser's answer against the tree before reporting it.
 */
#include "platform/mfc/menu.h"

#include "platform/mfc/wnd.h"

namespace {

// Both bits are replaced together, so enabling with MF_ENABLED (0) clears whichever of them was
// set.
constexpr UINT kEnableBits = MF_GRAYED | MF_DISABLED;
// The flags an item keeps; the lookup flag is not part of its state.
constexpr UINT kItemBits = MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_POPUP | MF_SEPARATOR;

// Held as a plain pointer, so an installed chooser must outlive its installation; putting back the
// previous one ends it.
thread_local PopupMenuChooser* t_chooser = nullptr;

// Appends the rows depth-first and stops at the first malformed one, leaving the earlier rows in
// the menu; LoadMenu clears them.
bool fill(CMenu& menu, const std::vector<MenuTemplateItem>& table) {
  for (const MenuTemplateItem& row : table) {
    if (row.flags & MF_POPUP) {
      if (row.id != 0) return false;
      auto popup = std::make_unique<CMenu>();
      if (!fill(*popup, row.popup)) return false;
      // This overload takes no flags, so the grayed bits are set afterwards, by position because
      // locate never matches a popup item by id. The item just appended is the last one.
      menu.AppendMenu(std::move(popup), row.text);
      // The popup's own state bits (grayed) apply to its item.
      menu.EnableMenuItem(static_cast<UINT>(menu.GetMenuItemCount() - 1),
                          MF_BYPOSITION | (row.flags & (MF_GRAYED | MF_DISABLED)));
    } else {
      if (!row.popup.empty()) return false;
      // Cannot be refused, since this branch has already ruled out MF_POPUP.
      menu.AppendMenu(row.flags, row.id, row.text);
    }
  }
  return true;
}

}  // namespace

PopupMenuChooser* SetPopupMenuChooser(PopupMenuChooser* chooser) {
  PopupMenuChooser* previous = t_chooser;
  t_chooser = chooser;
  return previous;
}

BOOL CMenu::LoadMenu(const std::vector<MenuTemplateItem>& table) {
  DestroyMenu();
  if (fill(*this, table)) return TRUE;
  DestroyMenu();
  return FALSE;
}

BOOL CMenu::SetMenuItemBitmaps(UINT item, UINT flags, HBITMAP unchecked, HBITMAP checked) {
  Item* entry = itemOf(item, flags);
  if (entry == nullptr) return FALSE;
  entry->unchecked = unchecked;
  entry->checked = checked;
  return TRUE;
}

BOOL CMenu::GetMenuItemBitmaps(UINT item, UINT flags, HBITMAP& unchecked, HBITMAP& checked) const {
  const Item* entry = itemOf(item, flags);
  if (entry == nullptr) return FALSE;
  unchecked = entry->unchecked;
  checked = entry->checked;
  return TRUE;
}

BOOL CMenu::TrackPopupMenu(UINT flags, int x, int y, CWnd* owner) const {
  UINT chosen = t_chooser != nullptr ? t_chooser->ChooseFromPopup(*this, x, y) : 0;
  if (chosen != 0) {
    // The search covers nested popups too; if several items share the id, the first one found
    // decides whether the pick counts.
    const Item* entry = itemOf(chosen, MF_BYCOMMAND);
    if (entry == nullptr || (entry->flags & (MF_GRAYED | MF_DISABLED | MF_SEPARATOR | MF_POPUP))) chosen = 0;
  }
  if (flags & TPM_RETURNCMD) return static_cast<BOOL>(chosen);
  if (chosen != 0 && owner != nullptr)
    owner->PostMessage(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(chosen), 0), 0);
  return TRUE;
}

// By position it looks at this menu alone; by id it descends into each popup where it stands,
// before later items. The const_cast lets const queries and edits share one search.
CMenu::Found CMenu::locate(UINT item, UINT flags) const {
  CMenu* self = const_cast<CMenu*>(this);
  if (flags & MF_BYPOSITION) return Found{item < items_.size() ? self : nullptr, item};
  for (size_t i = 0; i < items_.size(); ++i) {
    const Item& entry = items_[i];
    if (entry.popup != nullptr) {
      Found below = entry.popup->locate(item, flags);
      if (below.menu != nullptr) return below;
    } else if (!(entry.flags & MF_SEPARATOR) && entry.id == item) {
      return Found{self, i};
    }
  }
  return Found{nullptr, 0};
}

// The pointer leads into a vector, so do not keep it across an append, insert or delete on that
// menu.
CMenu::Item* CMenu::itemOf(UINT item, UINT flags) const {
  Found found = locate(item, flags);
  return found.menu == nullptr ? nullptr : &found.menu->items_[found.index];
}

BOOL CMenu::AppendMenu(UINT flags, UINT id, const std::string& text) {
  if (flags & MF_POPUP) return FALSE;  // a popup comes with its menu
  items_.push_back(Item{flags & kItemBits, id, text, nullptr});
  return TRUE;
}

BOOL CMenu::AppendMenu(std::unique_ptr<CMenu> popup, const std::string& text) {
  if (popup == nullptr) return FALSE;
  items_.push_back(Item{MF_POPUP, 0, text, std::move(popup)});
  return TRUE;
}

BOOL CMenu::InsertMenu(UINT item, UINT flags, UINT id, const std::string& text) {
  if (flags & MF_POPUP) return FALSE;
  Item entry{flags & kItemBits, id, text, nullptr};
  // The position one past the end names no item, so locate would refuse it; appending is handled
  // first.
  if ((flags & MF_BYPOSITION) && item == items_.size()) {
    items_.push_back(std::move(entry));
    return TRUE;
  }
  Found found = locate(item, flags);
  if (found.menu == nullptr) return FALSE;
  auto& items = found.menu->items_;
  items.insert(items.begin() + static_cast<std::ptrdiff_t>(found.index), std::move(entry));
  return TRUE;
}

BOOL CMenu::ModifyMenu(UINT item, UINT flags, UINT id, const std::string& text) {
  Item* entry = itemOf(item, flags);
  if (entry == nullptr) return FALSE;
  // MF_POPUP follows the existing item, not the caller: MF_GRAYED on a popup gives 0x0011, on a
  // command 0x0001.
  entry->flags = (flags & kItemBits & ~MF_POPUP) | (entry->flags & MF_POPUP);
  entry->id = entry->popup != nullptr ? 0 : id;
  entry->text = text;
  return TRUE;
}

BOOL CMenu::DeleteMenu(UINT item, UINT flags) {
  Found found = locate(item, flags);
  if (found.menu == nullptr) return FALSE;
  auto& items = found.menu->items_;
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(found.index));
  return TRUE;
}

// With flags 0x0009 (grayed and checked), enabling through mask 0x0003 answers 0x0001 and leaves
// 0x0008, so the check mark survives.
UINT CMenu::replaceBits(UINT item, UINT flags, UINT mask) {
  Item* entry = itemOf(item, flags);
  if (entry == nullptr) return kNoMenuItem;
  UINT previous = entry->flags & mask;
  entry->flags = (entry->flags & ~mask) | (flags & mask);
  return previous;
}

UINT CMenu::EnableMenuItem(UINT item, UINT flags) {
  return replaceBits(item, flags, kEnableBits);
}

UINT CMenu::CheckMenuItem(UINT item, UINT flags) {
  return replaceBits(item, flags, MF_CHECKED);
}

UINT CMenu::GetMenuState(UINT item, UINT flags) const {
  const Item* entry = itemOf(item, flags);
  return entry == nullptr ? kNoMenuItem : entry->flags;
}

UINT CMenu::GetMenuItemID(int position) const {
  if (position < 0 || static_cast<size_t>(position) >= items_.size()) return kNoMenuItem;
  const Item& entry = items_[static_cast<size_t>(position)];
  return entry.popup != nullptr ? kNoMenuItem : entry.id;
}

std::string CMenu::GetMenuString(UINT item, UINT flags) const {
  const Item* entry = itemOf(item, flags);
  return entry == nullptr ? std::string() : entry->text;
}

// The menu stays owned by its item. The pointer survives insertions beside it, but not deleting
// the item or emptying this menu.
CMenu* CMenu::GetSubMenu(int position) const {
  if (position < 0 || static_cast<size_t>(position) >= items_.size()) return nullptr;
  return items_[static_cast<size_t>(position)].popup.get();
}
