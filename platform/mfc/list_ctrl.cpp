/*
 * Holds a list view as plain rows and columns and tells the parent about state changes and clicks.
 * Each row keeps as many texts as there are columns, and at least one, so column edits must touch
 * the rows as well. Selection and focus changes go through changeState, which enforces exclusivity
 * and sends LVN_ITEMCHANGED. Since a parent's handler may edit the list during that call, row
 * indices and references must be checked or fetched again after it. Clicks, whether called
 * directly or arriving as kInputClick messages, take the same route.
 */
#include "platform/mfc/list_ctrl.h"

#include <algorithm>
#include <cctype>

namespace {

bool lessIgnoringCase(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

constexpr int kDefaultColumnWidth = 60;

}  // namespace

CListCtrl::CListCtrl() {
  // The row travels in an unsigned WPARAM; going through intptr_t restores the sign, so -1 still
  // means a click beside the rows.
  OnMessage(kInputClick, [this](WPARAM item, LPARAM code) {
    Click(static_cast<int>(static_cast<intptr_t>(item)), static_cast<UINT>(code));
    return 0;
  });
}

int CListCtrl::InsertColumn(int column, const std::string& heading, int format, int width, int /*subItem*/) {
  if (column < 0) return -1;
  // A position past the end appends: with 2 columns, asking for 9 inserts at 2 and returns 2.
  column = std::min(column, GetColumnCount());
  // Rows carry one text even before the first column; later columns bring their own.
  if (!columns_.empty())
    for (Row& row : rows_) row.texts.insert(row.texts.begin() + column, std::string());
  // Added after the rows are widened, because the test above must still see whether this is the
  // first column. The first column takes over the text each row already has.
  columns_.insert(columns_.begin() + column,
                  Column{heading, format, width < 0 ? kDefaultColumnWidth : width});
  return column;
}

BOOL CListCtrl::DeleteColumn(int column) {
  if (column < 0 || column >= GetColumnCount()) return FALSE;
  columns_.erase(columns_.begin() + column);
  // Tested after the erase: when the last column goes, rows keep their one text, so texts[0] stays
  // valid.
  if (!columns_.empty())
    for (Row& row : rows_) row.texts.erase(row.texts.begin() + column);
  return TRUE;
}

std::string CListCtrl::GetColumnText(int column) const {
  return column >= 0 && column < GetColumnCount() ? columns_[static_cast<size_t>(column)].heading
                                                  : std::string();
}

int CListCtrl::GetColumnFormat(int column) const {
  return column >= 0 && column < GetColumnCount() ? columns_[static_cast<size_t>(column)].format
                                                  : LVCFMT_LEFT;
}

int CListCtrl::GetColumnWidth(int column) const {
  return column >= 0 && column < GetColumnCount() ? columns_[static_cast<size_t>(column)].width : 0;
}

BOOL CListCtrl::SetColumnWidth(int column, int width) {
  if (column < 0 || column >= GetColumnCount() || width < 0) return FALSE;
  columns_[static_cast<size_t>(column)].width = width;
  return TRUE;
}

int CListCtrl::InsertItem(int item, const std::string& text, int image) {
  if (item < 0) return -1;
  item = std::min(item, GetItemCount());
  // With a sort style the position asked for is ignored and the text decides. The search expects
  // rows already in that order, which SetItemText and SortItems do not maintain.
  if (GetStyle() & (LVS_SORTASCENDING | LVS_SORTDESCENDING)) {
    bool descending = (GetStyle() & LVS_SORTDESCENDING) != 0;
    // upper_bound puts equal texts after those already there: adding "pear" to "apple", "Pear" in
    // ascending order returns 2.
    auto at = std::upper_bound(
        rows_.begin(), rows_.end(), text, [descending](const std::string& t, const Row& row) {
          // The predicate asks whether the new text goes before the row, so descending order just
          // swaps the arguments.
          return descending ? lessIgnoringCase(row.texts[0], t) : lessIgnoringCase(t, row.texts[0]);
        });
    item = static_cast<int>(at - rows_.begin());
  }
  Row row;
  // At least one text even without columns, since sorting and the next line use texts[0].
  row.texts.assign(std::max<size_t>(1, columns_.size()), std::string());
  row.texts[0] = text;
  row.image = image;
  rows_.insert(rows_.begin() + item, std::move(row));
  return item;
}

BOOL CListCtrl::DeleteItem(int item) {
  if (!validRow(item)) return FALSE;
  // Later rows move down by one, so indices and POSITION values held by callers may then name
  // other rows. No notification is sent.
  rows_.erase(rows_.begin() + item);
  return TRUE;
}

BOOL CListCtrl::DeleteAllItems() {
  rows_.clear();
  return TRUE;
}

BOOL CListCtrl::SetItemText(int item, int subItem, const std::string& text) {
  if (!validRow(item)) return FALSE;
  Row& row = rows_[static_cast<size_t>(item)];
  if (subItem < 0 || static_cast<size_t>(subItem) >= row.texts.size()) return FALSE;
  row.texts[static_cast<size_t>(subItem)] = text;
  return TRUE;
}

std::string CListCtrl::GetItemText(int item, int subItem) const {
  if (!validRow(item)) return {};
  const Row& row = rows_[static_cast<size_t>(item)];
  if (subItem < 0 || static_cast<size_t>(subItem) >= row.texts.size()) return {};
  return row.texts[static_cast<size_t>(subItem)];
}

BOOL CListCtrl::SetItemData(int item, DWORD_PTR data) {
  if (!validRow(item)) return FALSE;
  rows_[static_cast<size_t>(item)].data = static_cast<LPARAM>(data);
  return TRUE;
}

DWORD_PTR CListCtrl::GetItemData(int item) const {
  return validRow(item) ? static_cast<DWORD_PTR>(rows_[static_cast<size_t>(item)].data) : 0;
}

BOOL CListCtrl::SetItem(int item, int subItem, UINT mask, const std::string& text, int image, UINT state,
                        UINT stateMask, LPARAM data) {
  if (!validRow(item)) return FALSE;
  // Text goes first because it is the part that can fail; a bad subItem then leaves image, data
  // and state untouched.
  if ((mask & LVIF_TEXT) && !SetItemText(item, subItem, text)) return FALSE;
  Row& row = rows_[static_cast<size_t>(item)];
  if (mask & LVIF_IMAGE) row.image = image;
  if (mask & LVIF_PARAM) row.data = data;
  // State goes last: its notification carries the data just stored, and the handler may delete
  // rows, after which the row reference must not be used.
  if (mask & LVIF_STATE) changeState(item, state, stateMask);
  return TRUE;
}

int CListCtrl::GetItemImage(int item) const {
  return validRow(item) ? rows_[static_cast<size_t>(item)].image : -1;
}

BOOL CListCtrl::SetItemState(int item, UINT state, UINT mask) {
  if (item == -1) {
    // The count is read again on each pass because a handler may remove rows along the way.
    for (int i = 0; i < GetItemCount(); ++i) changeState(i, state, mask);
    return TRUE;
  }
  if (!validRow(item)) return FALSE;
  changeState(item, state, mask);
  return TRUE;
}

UINT CListCtrl::GetItemState(int item, UINT mask) const {
  return validRow(item) ? rows_[static_cast<size_t>(item)].state & mask : 0;
}

void CListCtrl::changeState(int item, UINT state, UINT mask) {
  if (!validRow(item)) return;
  UINT old = rows_[static_cast<size_t>(item)].state;
  // Bits outside the mask are kept: old 1, state 2 and mask 3 give 2, while mask 2 would give 3.
  UINT now = (old & ~mask) | (state & mask);
  // An unchanged state sends no notification, so a handler that sets the same state again does not
  // loop.
  if (now == old) return;
  // One focused row; with LVS_SINGLESEL one selected row. The others give theirs up first.
  UINT exclusive = (now & ~old) & (LVIS_FOCUSED | ((GetStyle() & LVS_SINGLESEL) ? LVIS_SELECTED : 0));
  // The nested calls only clear bits, so they gain nothing exclusive and the recursion stops one
  // level down. Each row that gives up a bit notifies the parent before this row gains it.
  if (exclusive != 0)
    for (int i = 0; i < GetItemCount(); ++i)
      if (i != item && (rows_[static_cast<size_t>(i)].state & exclusive) != 0) changeState(i, 0, exclusive);
  // A handler may have deleted rows meanwhile.
  if (!validRow(item)) return;
  Row& row = rows_[static_cast<size_t>(item)];
  // Worked out afresh, because handlers run by the nested calls may have changed this row or moved
  // another into its place.
  old = row.state;
  row.state = (old & ~mask) | (state & mask);
  if (row.state == old) return;
  NMLISTVIEW change{};
  change.iItem = item;
  change.uNewState = row.state;
  change.uOldState = old;
  change.uChanged = LVIF_STATE;
  change.lParam = row.data;
  // The notification comes after the new state is stored, so a handler that queries the list sees
  // it. The row is not used afterwards, as it may be gone.
  NotifyParent(change.hdr, LVN_ITEMCHANGED);
}

UINT CListCtrl::GetSelectedCount() const {
  return static_cast<UINT>(std::count_if(rows_.begin(), rows_.end(),
                                         [](const Row& row) { return (row.state & LVIS_SELECTED) != 0; }));
}

// The search begins after start, so -1 covers the list from row 0. Both flags together need one
// row with both states, and with neither flag the next row matches.
int CListCtrl::GetNextItem(int start, UINT flags) const {
  UINT wanted = flags & (LVNI_FOCUSED | LVNI_SELECTED);
  for (int i = std::max(start + 1, 0); i < GetItemCount(); ++i)
    if ((rows_[static_cast<size_t>(i)].state & wanted) == wanted) return i;
  return -1;
}

POSITION CListCtrl::GetFirstSelectedItemPosition() const {
  int first = GetNextItem(-1, LVNI_SELECTED);
  // A position is the row index plus one, so that row 0 differs from the null that ends the walk.
  return first < 0 ? nullptr : reinterpret_cast<POSITION>(static_cast<uintptr_t>(first) + 1);
}

int CListCtrl::GetNextSelectedItem(POSITION& pos) const {
  if (pos == nullptr) return -1;
  int item = static_cast<int>(reinterpret_cast<uintptr_t>(pos) - 1);
  // The next row is found before this one is returned, so the caller may deselect the returned
  // row. With rows 1 and 4 selected, pos goes 2, 5, null while 1 and 4 are returned.
  int next = GetNextItem(item, LVNI_SELECTED);
  pos = next < 0 ? nullptr : reinterpret_cast<POSITION>(static_cast<uintptr_t>(next) + 1);
  return item;
}

BOOL CListCtrl::SortItems(PFNLVCOMPARE compare, DWORD_PTR sortData) {
  if (compare == nullptr) return FALSE;
  // The callback gets the rows' data values, not their indices, so SetItemData must come first for
  // a useful order. Rows that compare equal keep their order, and state, image and texts move with
  // their row.
  std::stable_sort(rows_.begin(), rows_.end(), [compare, sortData](const Row& a, const Row& b) {
    return compare(a.data, b.data, static_cast<LPARAM>(sortData)) < 0;
  });
  return TRUE;
}

DWORD CListCtrl::SetExtendedStyle(DWORD style) {
  DWORD previous = extendedStyle_;
  extendedStyle_ = style;
  return previous;
}

CImageList* CListCtrl::SetImageList(CImageList* images, int which) {
  // Any value other than LVSIL_SMALL means the normal list. The pointer itself is stored, so the
  // image list must outlive its use here.
  CImageList*& slot = which == LVSIL_SMALL ? smallImages_ : normalImages_;
  CImageList* previous = slot;
  slot = images;
  return previous;
}

CImageList* CListCtrl::GetImageList(int which) const {
  return which == LVSIL_SMALL ? smallImages_ : normalImages_;
}

void CListCtrl::Click(int item, UINT code) {
  if (GetSafeHwnd() == nullptr || !IsWindowEnabled()) return;
  // A click beside the rows goes on as -1: it clears the selection and the parent is still told.
  if (!validRow(item)) item = -1;
  SetFocus();
  // A right click on a row already selected leaves a multiple selection as it is and only moves
  // the focus.
  bool keep = code == NM_RCLICK && item >= 0 && GetItemState(item, LVIS_SELECTED) != 0;
  if (!keep) {
    // The other rows are cleared first, so the parent hears of the deselections before the new
    // selection.
    for (int i = 0; i < GetItemCount(); ++i)
      if (i != item) changeState(i, 0, LVIS_SELECTED);
    if (item >= 0) changeState(item, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
  } else {
    changeState(item, LVIS_FOCUSED, LVIS_FOCUSED);
  }
  NMITEMACTIVATE activate{};
  // Checked again because handlers run by the state changes may have deleted the clicked row; the
  // parent then gets -1 and no data.
  activate.iItem = validRow(item) ? item : -1;
  activate.lParam = validRow(item) ? rows_[static_cast<size_t>(item)].data : 0;
  NotifyParent(activate.hdr, code);
}
