#pragma once
/*
 * The tree control as state: nodes with text, normal and selected image, item data, expanded flag, in
 * sibling order; the selection; the image list.
 *
 * Promises: item handles are never reused, so a handle kept after its node was deleted is refused
 * (FALSE, nullptr or 0), never followed. Deleting a node deletes its subtree; a selection inside it is
 * cleared. Insertion takes TVI_ROOT or a live parent, and TVI_FIRST, TVI_LAST, TVI_SORT (by text) or a
 * live sibling under that parent. Click selects the node (not for a right click, as on the platform)
 * and sends the notification to the parent.
 * Custom draw: CustomDrawItem asks the parent for an item's colours as the platform's tree does when it
 * paints (NM_CUSTOMDRAW at the pre-paint stage, then at the item's pre-paint stage when the parent asked
 * for item notifications), so a renderer and a test see the same answer. Info tips: GetInfoTip asks the
 * parent (TVN_GETINFOTIP) with a buffer of INFOTIPSIZE characters, and reads it up to its terminator and
 * never past the buffer.
 * Does not: edit labels, drag, or lay items out (HitTest and item rectangles belong to the renderer).
 */
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/mfc/image_list.h"
#include "platform/mfc/wnd.h"

struct TreeItemTag;
using HTREEITEM = TreeItemTag*;

inline const HTREEITEM TVI_ROOT = reinterpret_cast<HTREEITEM>(-static_cast<intptr_t>(0x10000));
inline const HTREEITEM TVI_FIRST = reinterpret_cast<HTREEITEM>(-static_cast<intptr_t>(0x0FFFF));
inline const HTREEITEM TVI_LAST = reinterpret_cast<HTREEITEM>(-static_cast<intptr_t>(0x0FFFE));
inline const HTREEITEM TVI_SORT = reinterpret_cast<HTREEITEM>(-static_cast<intptr_t>(0x0FFFD));

constexpr UINT TVE_COLLAPSE = 0x0001;
constexpr UINT TVE_EXPAND = 0x0002;
constexpr UINT TVE_TOGGLE = 0x0003;

constexpr UINT TVIS_SELECTED = 0x0002;
constexpr UINT TVIS_FOCUSED = 0x0001;
constexpr UINT TVIS_EXPANDED = 0x0020;

using COLORREF = DWORD;
struct HDC__;
using HDC = HDC__*;

constexpr UINT NM_CUSTOMDRAW = static_cast<UINT>(-12);
constexpr UINT TVN_GETINFOTIP = static_cast<UINT>(-400 - 13);
constexpr int INFOTIPSIZE = 1024;

// Draw stages and the answers to them.
constexpr DWORD CDDS_PREPAINT = 0x00000001;
constexpr DWORD CDDS_ITEM = 0x00010000;
constexpr DWORD CDDS_ITEMPREPAINT = CDDS_ITEM | CDDS_PREPAINT;
constexpr LRESULT CDRF_DODEFAULT = 0x0;
constexpr LRESULT CDRF_NEWFONT = 0x2;
constexpr LRESULT CDRF_NOTIFYITEMDRAW = 0x20;
// Item states of a draw notification.
constexpr UINT CDIS_SELECTED = 0x0001;
constexpr UINT CDIS_FOCUS = 0x0010;

struct NMCUSTOMDRAW {
  NMHDR hdr;
  DWORD dwDrawStage;
  HDC hdc;
  RECT rc;
  uintptr_t dwItemSpec;  // the item's handle
  UINT uItemState;
  LPARAM lItemlParam;  // the item's data
};

struct NMTVCUSTOMDRAW {
  NMCUSTOMDRAW nmcd;
  COLORREF clrText;
  COLORREF clrTextBk;
  int iLevel;
};

struct NMTVGETINFOTIP {
  NMHDR hdr;
  char* pszText;
  int cchTextMax;
  HTREEITEM hItem;
  LPARAM lParam;  // the item's data
};

class CTreeCtrl : public CWnd {
 public:
  // The colours a tree draws an item in when its parent leaves them alone.
  static constexpr COLORREF kDefaultText = 0x000000;
  static constexpr COLORREF kDefaultBackground = 0xFFFFFF;
  struct ItemColours {
    COLORREF text;
    COLORREF background;
  };
  HTREEITEM InsertItem(const std::string& text, int image, int selectedImage, HTREEITEM parent = TVI_ROOT,
                       HTREEITEM insertAfter = TVI_LAST);
  HTREEITEM InsertItem(const std::string& text, HTREEITEM parent = TVI_ROOT,
                       HTREEITEM insertAfter = TVI_LAST) {
    return InsertItem(text, 0, 0, parent, insertAfter);
  }
  // TVI_ROOT deletes every node.
  BOOL DeleteItem(HTREEITEM item);
  BOOL DeleteAllItems() { return DeleteItem(TVI_ROOT); }

  BOOL SetItemText(HTREEITEM item, const std::string& text);
  std::string GetItemText(HTREEITEM item) const;
  BOOL SetItemData(HTREEITEM item, uintptr_t data);
  uintptr_t GetItemData(HTREEITEM item) const;
  BOOL SetItemImage(HTREEITEM item, int image, int selectedImage);
  BOOL GetItemImage(HTREEITEM item, int& image, int& selectedImage) const;
  UINT GetItemState(HTREEITEM item, UINT mask) const;

  HTREEITEM GetRootItem() const { return GetChildItem(TVI_ROOT); }
  // TVI_ROOT gives the first top-level node.
  HTREEITEM GetChildItem(HTREEITEM item) const;
  HTREEITEM GetNextSiblingItem(HTREEITEM item) const { return sibling(item, 1); }
  HTREEITEM GetPrevSiblingItem(HTREEITEM item) const { return sibling(item, -1); }
  // nullptr for a top-level node.
  HTREEITEM GetParentItem(HTREEITEM item) const;
  BOOL ItemHasChildren(HTREEITEM item) const { return GetChildItem(item) != nullptr; }
  UINT GetCount() const { return static_cast<UINT>(nodes_.size()); }
  // The first node in depth-first order, below start, whose item data is data.
  HTREEITEM FindItemByData(uintptr_t data, HTREEITEM start = TVI_ROOT) const;

  // nullptr clears the selection.
  BOOL SelectItem(HTREEITEM item);
  HTREEITEM GetSelectedItem() const { return selected_; }
  BOOL Expand(HTREEITEM item, UINT code);

  CImageList* SetImageList(CImageList* images);
  CImageList* GetImageList() const { return images_; }

  // A user's click on a node: NM_CLICK, NM_DBLCLK or NM_RCLICK.
  LRESULT Click(HTREEITEM item, UINT code);

  // The item's colours as its parent's custom draw sets them when the item is painted into `dc` at
  // `rect`; `treeFocused` says whether the tree has the keyboard focus. Default colours for an item
  // that is not there.
  ItemColours CustomDrawItem(HTREEITEM item, HDC dc = nullptr, const RECT& rect = {},
                             bool treeFocused = true);
  // The tip the parent gives for the item; empty when it gives none or the item is not there.
  std::string GetInfoTip(HTREEITEM item);

 private:
  struct Node {
    std::string text;
    int image = 0;
    int selectedImage = 0;
    uintptr_t data = 0;
    bool expanded = false;
    uintptr_t parent = 0;  // 0: top level
    std::vector<uintptr_t> children;
  };

  Node* find(HTREEITEM item);
  const Node* find(HTREEITEM item) const;
  std::vector<uintptr_t>* childrenOf(HTREEITEM parent);
  const std::vector<uintptr_t>* childrenOf(HTREEITEM parent) const;
  HTREEITEM sibling(HTREEITEM item, int step) const;
  void erase(uintptr_t key);

  std::unordered_map<uintptr_t, Node> nodes_;
  std::vector<uintptr_t> top_;
  uintptr_t lastKey_ = 0;
  int depth(HTREEITEM item) const;

  HTREEITEM selected_ = nullptr;
  CImageList* images_ = nullptr;
};
