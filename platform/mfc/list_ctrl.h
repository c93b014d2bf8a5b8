#pragma once
/*
 * The list view in report view as state: columns (heading, width, alignment), rows with a text per
 * column, a small image, item data and their selected and focused states, and the small image list.
 *
 * Promises:
 * - Columns: InsertColumn before the given column, or appended when the index is the count or beyond;
 *   the rows' texts move with their columns. Rows: InsertItem before the given row (the count or
 *   beyond appends); with LVS_SORTASCENDING or LVS_SORTDESCENDING the row goes where its text sorts,
 *   ignoring case. A row or column index out of range is refused (FALSE, -1 or empty), never followed.
 * - SortItems orders the rows with the caller's compare callback on their item data (stable for rows
 *   the callback calls equal); states, images and texts move with their rows.
 * - Every change of a row's state (by SetItemState or by a person) sends LVN_ITEMCHANGED with an
 *   NMLISTVIEW to the parent. LVS_SINGLESEL keeps at most one row selected.
 * - A person's click (Click, or the kInputClick message a renderer posts) on a row, or on no row (-1),
 *   selects that row only and gives it the focused state (a right click on a selected row keeps the
 *   selection), then sends NM_CLICK, NM_DBLCLK or NM_RCLICK with an NMITEMACTIVATE.
 * - GetFirstSelectedItemPosition and GetNextSelectedItem walk the selected rows from the top.
 * Does not: edit labels, scroll, show other views than report, or draw (header and row heights belong
 *   to the renderer).
 */
#include <string>
#include <vector>

#include "platform/mfc/controls.h"
#include "platform/mfc/image_list.h"

// The input a renderer posts for a person's click on a row: wParam the row (-1: none), lParam the code
// (NM_CLICK, NM_DBLCLK or NM_RCLICK).
constexpr UINT kInputClick = WM_USER + 0x7E02;

constexpr DWORD LVS_REPORT = 0x0001;
constexpr DWORD LVS_SINGLESEL = 0x0004;
constexpr DWORD LVS_SHOWSELALWAYS = 0x0008;
constexpr DWORD LVS_SORTASCENDING = 0x0010;
constexpr DWORD LVS_SORTDESCENDING = 0x0020;

constexpr DWORD LVS_EX_GRIDLINES = 0x00000001;
constexpr DWORD LVS_EX_FULLROWSELECT = 0x00000020;
constexpr DWORD LVS_EX_ONECLICKACTIVATE = 0x00000040;
constexpr DWORD LVS_EX_INFOTIP = 0x00000400;

constexpr int LVCFMT_LEFT = 0x0000;
constexpr int LVCFMT_RIGHT = 0x0001;
constexpr int LVCFMT_CENTER = 0x0002;

constexpr UINT LVIS_FOCUSED = 0x0001;
constexpr UINT LVIS_SELECTED = 0x0002;

constexpr UINT LVIF_TEXT = 0x0001;
constexpr UINT LVIF_IMAGE = 0x0002;
constexpr UINT LVIF_PARAM = 0x0004;
constexpr UINT LVIF_STATE = 0x0008;

constexpr UINT LVNI_ALL = 0x0000;
constexpr UINT LVNI_FOCUSED = 0x0001;
constexpr UINT LVNI_SELECTED = 0x0002;

constexpr int LVSIL_NORMAL = 0;
constexpr int LVSIL_SMALL = 1;

constexpr UINT LVN_ITEMCHANGED = static_cast<UINT>(-101);

struct NMLISTVIEW {
  NMHDR hdr;
  int iItem;
  int iSubItem;
  UINT uNewState;
  UINT uOldState;
  UINT uChanged;
  POINT ptAction;
  LPARAM lParam;
};

struct NMITEMACTIVATE {
  NMHDR hdr;
  int iItem;
  int iSubItem;
  UINT uNewState;
  UINT uOldState;
  UINT uChanged;
  POINT ptAction;
  LPARAM lParam;
  UINT uKeyFlags;
};

// The walk over the selected rows: 1 + the next row, or nullptr when there is none.
struct PositionTag;
using POSITION = PositionTag*;

// Answers below 0 when the first row sorts first, 0 when equal, above 0 otherwise.
using PFNLVCOMPARE = int (*)(LPARAM data1, LPARAM data2, LPARAM sortData);

class CListCtrl : public CWnd {
 public:
  CListCtrl();

  // The new column's index, or -1 for a negative index.
  int InsertColumn(int column, const std::string& heading, int format = LVCFMT_LEFT, int width = -1,
                   int subItem = -1);
  BOOL DeleteColumn(int column);
  int GetColumnCount() const { return static_cast<int>(columns_.size()); }
  std::string GetColumnText(int column) const;
  int GetColumnFormat(int column) const;
  // 0 for a column that is not there.
  int GetColumnWidth(int column) const;
  BOOL SetColumnWidth(int column, int width);

  // The new row's index, or -1.
  int InsertItem(int item, const std::string& text, int image = -1);
  BOOL DeleteItem(int item);
  BOOL DeleteAllItems();
  int GetItemCount() const { return static_cast<int>(rows_.size()); }
  BOOL SetItemText(int item, int subItem, const std::string& text);
  std::string GetItemText(int item, int subItem) const;
  BOOL SetItemData(int item, DWORD_PTR data);
  DWORD_PTR GetItemData(int item) const;
  // The mask names which of text (of subItem), image, state and data are set.
  BOOL SetItem(int item, int subItem, UINT mask, const std::string& text, int image, UINT state,
               UINT stateMask, LPARAM data);
  // -1 for a row that is not there or shows no image.
  int GetItemImage(int item) const;
  BOOL SetItemState(int item, UINT state, UINT mask);
  UINT GetItemState(int item, UINT mask) const;
  UINT GetSelectedCount() const;
  // The next row after start (-1: from the top) with every state in flags, or -1.
  int GetNextItem(int start, UINT flags) const;
  POSITION GetFirstSelectedItemPosition() const;
  // The row at pos; pos moves to the next selected row (nullptr after the last).
  int GetNextSelectedItem(POSITION& pos) const;
  BOOL SortItems(PFNLVCOMPARE compare, DWORD_PTR sortData);
  // Nothing to scroll in the state; TRUE for a row that is there.
  BOOL EnsureVisible(int item, BOOL /*partialOk*/) const { return validRow(item) ? TRUE : FALSE; }

  DWORD SetExtendedStyle(DWORD style);
  DWORD GetExtendedStyle() const { return extendedStyle_; }
  // Owned by the caller; the previous list.
  CImageList* SetImageList(CImageList* images, int which);
  CImageList* GetImageList(int which) const;

  // A person's click: see above. The row is -1 for a click beside every row.
  void Click(int item, UINT code);

 private:
  struct Column {
    std::string heading;
    int format;
    int width;
  };
  struct Row {
    std::vector<std::string> texts;  // one per column, at least one
    int image = -1;
    LPARAM data = 0;
    UINT state = 0;
  };

  bool validRow(int item) const { return item >= 0 && item < GetItemCount(); }
  // Sets the row's state bits under mask and reports the change.
  void changeState(int item, UINT state, UINT mask);

  std::vector<Column> columns_;
  std::vector<Row> rows_;
  DWORD extendedStyle_ = 0;
  CImageList* smallImages_ = nullptr;
  CImageList* normalImages_ = nullptr;
};
