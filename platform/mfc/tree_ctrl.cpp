/*
 * Keeps a tree as a map from number to node, with sibling order held separately in top_ and in
 * each node's list of child numbers. A handle is just such a number cast to a pointer type, so it
 * is looked up and never dereferenced. Inserting and deleting must keep the map and the order
 * lists in step, because the walking methods rely on every listed number being in the map. Clicks,
 * custom draw and info tips call the parent window directly, and its handler may change the tree
 * before the call returns.
 */
#include "platform/mfc/tree_ctrl.h"

#include <algorithm>
#include <cstring>

namespace {

uintptr_t keyOf(HTREEITEM item) {
  return reinterpret_cast<uintptr_t>(item);
}
HTREEITEM itemOf(uintptr_t key) {
  return reinterpret_cast<HTREEITEM>(key);
}

}  // namespace

// The pointer stays good while other nodes come and go, since the map does not move its elements,
// but not after this node is erased.
CTreeCtrl::Node* CTreeCtrl::find(HTREEITEM item) {
  auto it = nodes_.find(keyOf(item));
  return it == nodes_.end() ? nullptr : &it->second;
}

const CTreeCtrl::Node* CTreeCtrl::find(HTREEITEM item) const {
  auto it = nodes_.find(keyOf(item));
  return it == nodes_.end() ? nullptr : &it->second;
}

// TVI_ROOT has no node of its own and stands for the top-level list; an unknown parent gives
// nullptr.
std::vector<uintptr_t>* CTreeCtrl::childrenOf(HTREEITEM parent) {
  if (parent == TVI_ROOT) return &top_;
  Node* node = find(parent);
  return node == nullptr ? nullptr : &node->children;
}

const std::vector<uintptr_t>* CTreeCtrl::childrenOf(HTREEITEM parent) const {
  if (parent == TVI_ROOT) return &top_;
  const Node* node = find(parent);
  return node == nullptr ? nullptr : &node->children;
}

HTREEITEM CTreeCtrl::InsertItem(const std::string& text, int image, int selectedImage, HTREEITEM parent,
                                HTREEITEM insertAfter) {
  if (parent == nullptr) parent = TVI_ROOT;
  std::vector<uintptr_t>* siblings = childrenOf(parent);
  if (siblings == nullptr) return nullptr;
  auto position = siblings->end();
  if (insertAfter == TVI_FIRST) {
    position = siblings->begin();
  } else if (insertAfter == TVI_SORT) {
    // Stops at the first sibling with a greater text, so equal texts keep their insertion order: a
    // new "b" among "a", "b", "c" lands before "c". This compares bytes and gives a sorted list
    // only if the siblings were sorted already.
    position = std::find_if(siblings->begin(), siblings->end(),
                            [&](uintptr_t key) { return text < nodes_.at(key).text; });
  } else if (insertAfter != TVI_LAST) {
    // A sibling from under another parent is not found here and the insertion is refused, before
    // any number is used up. A null insertAfter fails the same way, as no node has number 0.
    position = std::find(siblings->begin(), siblings->end(), keyOf(insertAfter));
    if (position == siblings->end()) return nullptr;
    ++position;
  }
  // Counting starts at 1, which leaves 0 free to mean a null handle and, in Node::parent, the top
  // level.
  uintptr_t key = ++lastKey_;
  siblings->insert(position, key);
  Node node;
  node.text = text;
  node.image = image;
  node.selectedImage = selectedImage;
  node.parent = parent == TVI_ROOT ? 0 : keyOf(parent);
  nodes_.emplace(key, std::move(node));
  return itemOf(key);
}

// Removes a node and everything below it from the map, and leaves the parent's child list alone:
// DeleteItem unlinks the top of the subtree first, and the lists further down vanish with their
// nodes.
void CTreeCtrl::erase(uintptr_t key) {
  auto it = nodes_.find(key);
  if (it == nodes_.end()) return;
  // Moved out first, because erasing the node destroys its child list.
  std::vector<uintptr_t> children = std::move(it->second.children);
  nodes_.erase(it);
  if (selected_ == itemOf(key)) selected_ = nullptr;
  for (uintptr_t child : children) erase(child);
}

BOOL CTreeCtrl::DeleteItem(HTREEITEM item) {
  if (item == TVI_ROOT) {
    // lastKey_ is not reset, so handles from before the clearing still match nothing.
    nodes_.clear();
    top_.clear();
    selected_ = nullptr;
    return TRUE;
  }
  const Node* node = find(item);
  if (node == nullptr) return FALSE;
  // Never null for a live node: deleting a parent deletes its children too, so the parent is still
  // in the map.
  std::vector<uintptr_t>* siblings = childrenOf(node->parent == 0 ? TVI_ROOT : itemOf(node->parent));
  std::erase(*siblings, keyOf(item));
  erase(keyOf(item));
  return TRUE;
}

BOOL CTreeCtrl::SetItemText(HTREEITEM item, const std::string& text) {
  Node* node = find(item);
  if (node == nullptr) return FALSE;
  node->text = text;
  return TRUE;
}

std::string CTreeCtrl::GetItemText(HTREEITEM item) const {
  const Node* node = find(item);
  return node == nullptr ? std::string() : node->text;
}

BOOL CTreeCtrl::SetItemData(HTREEITEM item, uintptr_t data) {
  Node* node = find(item);
  if (node == nullptr) return FALSE;
  node->data = data;
  return TRUE;
}

// 0 can mean an unknown item as well as data that is 0 or was never set.
uintptr_t CTreeCtrl::GetItemData(HTREEITEM item) const {
  const Node* node = find(item);
  return node == nullptr ? 0 : node->data;
}

BOOL CTreeCtrl::SetItemImage(HTREEITEM item, int image, int selectedImage) {
  Node* node = find(item);
  if (node == nullptr) return FALSE;
  node->image = image;
  node->selectedImage = selectedImage;
  return TRUE;
}

// On failure both outputs keep the values the caller gave them.
BOOL CTreeCtrl::GetItemImage(HTREEITEM item, int& image, int& selectedImage) const {
  const Node* node = find(item);
  if (node == nullptr) return FALSE;
  image = node->image;
  selectedImage = node->selectedImage;
  return TRUE;
}

UINT CTreeCtrl::GetItemState(HTREEITEM item, UINT mask) const {
  const Node* node = find(item);
  if (node == nullptr) return 0;
  // An expanded and selected item gives 0x22, and a mask of TVIS_SELECTED cuts that to 0x02. Mask
  // bits for other states come back as 0.
  UINT state = (node->expanded ? TVIS_EXPANDED : 0) | (selected_ == item ? TVIS_SELECTED : 0);
  return state & mask;
}

HTREEITEM CTreeCtrl::GetChildItem(HTREEITEM item) const {
  const std::vector<uintptr_t>* children = childrenOf(item);
  return children == nullptr || children->empty() ? nullptr : itemOf(children->front());
}

HTREEITEM CTreeCtrl::sibling(HTREEITEM item, int step) const {
  const Node* node = find(item);
  if (node == nullptr) return nullptr;
  const std::vector<uintptr_t>& siblings = *childrenOf(node->parent == 0 ? TVI_ROOT : itemOf(node->parent));
  auto it = std::find(siblings.begin(), siblings.end(), keyOf(item));
  // The first sibling is tested before stepping back, since there is nothing before begin().
  if (step < 0) return it == siblings.begin() ? nullptr : itemOf(*std::prev(it));
  ++it;
  return it == siblings.end() ? nullptr : itemOf(*it);
}

HTREEITEM CTreeCtrl::GetParentItem(HTREEITEM item) const {
  const Node* node = find(item);
  return node == nullptr || node->parent == 0 ? nullptr : itemOf(node->parent);
}

HTREEITEM CTreeCtrl::FindItemByData(uintptr_t data, HTREEITEM start) const {
  const std::vector<uintptr_t>* children = childrenOf(start);
  if (children == nullptr) return nullptr;
  for (uintptr_t key : *children) {
    // A node is tested before its subtree and the subtree before the next sibling, so with
    // duplicate data the topmost match along that walk wins. Nodes start with data 0, so looking
    // for 0 finds the first node whose data was never set.
    if (nodes_.at(key).data == data) return itemOf(key);
    if (HTREEITEM below = FindItemByData(data, itemOf(key))) return below;
  }
  return nullptr;
}

// Changes the selection silently; only Click tells the parent.
BOOL CTreeCtrl::SelectItem(HTREEITEM item) {
  if (item != nullptr && find(item) == nullptr) return FALSE;
  selected_ = item;
  return TRUE;
}

BOOL CTreeCtrl::Expand(HTREEITEM item, UINT code) {
  // The flag is kept for nodes without children too, and is already in force when children are
  // added later.
  Node* node = find(item);
  if (node == nullptr) return FALSE;
  switch (code) {
    case TVE_EXPAND:
      node->expanded = true;
      return TRUE;
    case TVE_COLLAPSE:
      node->expanded = false;
      return TRUE;
    case TVE_TOGGLE:
      node->expanded = !node->expanded;
      return TRUE;
    default:
      return FALSE;
  }
}

// Only the pointer is swapped; neither list is deleted here.
CImageList* CTreeCtrl::SetImageList(CImageList* images) {
  CImageList* previous = images_;
  images_ = images;
  return previous;
}

LRESULT CTreeCtrl::Click(HTREEITEM item, UINT code) {
  if (find(item) == nullptr) return 0;
  // Set before the notification, so the parent's handler already sees the clicked node through
  // GetSelectedItem.
  if (code != NM_RCLICK) selected_ = item;
  return NotifyParent(code);
}

// Counts the ancestors: 0 for a top-level node, 2 for a grandchild of one.
int CTreeCtrl::depth(HTREEITEM item) const {
  int levels = 0;
  for (HTREEITEM up = GetParentItem(item); up != nullptr; up = GetParentItem(up)) ++levels;
  return levels;
}

// Asks in two steps through one structure, first for the whole tree and then for the item. Colours
// the handler writes in the first step are carried into the second, but are dropped if it does not
// ask for item notifications.
CTreeCtrl::ItemColours CTreeCtrl::CustomDrawItem(HTREEITEM item, HDC dc, const RECT& rect, bool treeFocused) {
  ItemColours colours{kDefaultText, kDefaultBackground};
  const Node* node = find(item);
  if (node == nullptr || GetParent() == nullptr || GetSafeHwnd() == nullptr) return colours;
  NMTVCUSTOMDRAW draw{};
  draw.nmcd.hdr = NMHDR{GetSafeHwnd(), GetDlgCtrlID(), NM_CUSTOMDRAW};
  draw.nmcd.dwDrawStage = CDDS_PREPAINT;
  draw.nmcd.hdc = dc;
  draw.nmcd.rc = GetClientRect();
  draw.clrText = colours.text;
  draw.clrTextBk = colours.background;
  CWnd* parent = GetParent();
  // Called directly rather than posted, because the answer and the changed colours are needed on
  // return.
  const LRESULT asked = parent->WindowProc(WM_NOTIFY, GetDlgCtrlID(), reinterpret_cast<LPARAM>(&draw));
  if ((asked & CDRF_NOTIFYITEMDRAW) == 0) return colours;
  // The handler may have removed the item while painting the tree.
  node = find(item);
  if (node == nullptr) return colours;
  draw.nmcd.dwDrawStage = CDDS_ITEMPREPAINT;
  draw.nmcd.rc = rect;
  draw.nmcd.dwItemSpec = reinterpret_cast<uintptr_t>(item);
  // Focus is reported only together with selection: 0x11 for the selected item of a focused tree,
  // 0x01 without focus, 0 for other items.
  draw.nmcd.uItemState = item == selected_ ? (CDIS_SELECTED | (treeFocused ? CDIS_FOCUS : 0)) : 0;
  draw.nmcd.lItemlParam = static_cast<LPARAM>(node->data);
  draw.iLevel = depth(item);
  parent->WindowProc(WM_NOTIFY, GetDlgCtrlID(), reinterpret_cast<LPARAM>(&draw));
  // The second answer's return value is not used; the colours are read from the structure.
  return ItemColours{draw.clrText, draw.clrTextBk};
}

std::string CTreeCtrl::GetInfoTip(HTREEITEM item) {
  const Node* node = find(item);
  if (node == nullptr || GetParent() == nullptr || GetSafeHwnd() == nullptr) return {};
  // Zeroed so that a handler that writes nothing yields an empty tip.
  char buffer[INFOTIPSIZE] = {};
  NMTVGETINFOTIP tip{};
  tip.hdr = NMHDR{GetSafeHwnd(), GetDlgCtrlID(), TVN_GETINFOTIP};
  tip.pszText = buffer;
  tip.cchTextMax = INFOTIPSIZE;
  tip.hItem = item;
  tip.lParam = static_cast<LPARAM>(node->data);
  GetParent()->WindowProc(WM_NOTIFY, GetDlgCtrlID(), reinterpret_cast<LPARAM>(&tip));
  // A handler that filled the whole buffer without a terminator is still read within it.
  return std::string(buffer, strnlen(buffer, INFOTIPSIZE));
}
