#include "platform/mfc/menu.h"

namespace {

constexpr UINT kEnableBits = MF_GRAYED | MF_DISABLED;
// The flags an item keeps; the lookup flag is not part of its state.
constexpr UINT kItemBits = MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_POPUP | MF_SEPARATOR;

}  // namespace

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

CMenu* CMenu::GetSubMenu(int position) const {
  if (position < 0 || static_cast<size_t>(position) >= items_.size()) return nullptr;
  return items_[static_cast<size_t>(position)].popup.get();
}
