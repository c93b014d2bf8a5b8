/*
 * Exercises a report-style list through its columns, rows, sorting, selection and the
 * notifications it sends. The fixture creates a parent window and puts the list inside it; the
 * parent turns each WM_NOTIFY into a line of text, so a test can compare what was reported and in
 * which order. State changes made by code and clicks made by a person both end up in that log. Bad
 * indexes are expected to be refused by return value, leaving the list as it was.
 */
#include "platform/mfc/list_ctrl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Notes what the list tells its parent: "changed row old->new" and "click row".
class Parent : public CWnd {
 public:
  Parent() {
    // The lParam points to an NMHDR that is the first member of a larger structure, and the code
    // tells which one, so it must be read before casting. State numbers in the log are bit sums: 1
    // is focused, 2 is selected and 3 is both.
    OnMessage(WM_NOTIFY, [this](WPARAM, LPARAM l) -> LRESULT {
      auto& header = *reinterpret_cast<NMHDR*>(l);
      if (header.code == LVN_ITEMCHANGED) {
        auto& change = reinterpret_cast<NMLISTVIEW&>(header);
        log.push_back("changed " + std::to_string(change.iItem) + " " + std::to_string(change.uOldState) +
                      "->" + std::to_string(change.uNewState));
      } else {
        auto& activate = reinterpret_cast<NMITEMACTIVATE&>(header);
        const char* kind = header.code == NM_CLICK    ? "click "
                           : header.code == NM_DBLCLK ? "dblclk "
                                                      : "rclick ";
        log.push_back(kind + std::to_string(activate.iItem) + " data " + std::to_string(activate.lParam));
      }
      return 0;
    });
  }
  std::vector<std::string> log;
};

class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(parent.Create("dialog", RECT{0, 0, 400, 300}, nullptr, 0));
    // The parent must exist first. The list starts out in single-selection mode; a test that needs
    // several selected rows removes that style itself.
    ASSERT_TRUE(list.Create("", RECT{10, 10, 390, 250}, &parent, 1099, LVS_REPORT | LVS_SINGLESEL));
  }
  void TearDown() override { parent.DestroyWindow(); }
  // Collects one column's texts from top to bottom, so that row order can be compared in a single
  // expectation.
  std::vector<std::string> column(int subItem) const {
    std::vector<std::string> texts;
    for (int i = 0; i < list.GetItemCount(); ++i) texts.push_back(list.GetItemText(i, subItem));
    return texts;
  }
  CWinThread thread;
  Parent parent;
  CListCtrl list;
};

// An index past the end is cut back to the column count, so asking for 2, 3 and 4 on an empty list
// gives 0, 1 and 2. The two later inserts at the front push those columns to 2, 3 and 4, and the
// row's texts go with them: "a1b2c3" moves from 0 to 2 and "Laser" from 2 to 4.
TEST_F(ListTest, ColumnsInsertedBeyondTheCountAppendAndRowTextsMoveWithTheirColumns) {
  // Hidden data columns first, at indexes beyond the count; the visible ones later at the front.
  EXPECT_EQ(list.InsertColumn(2, "identify", LVCFMT_LEFT, 0), 0);
  EXPECT_EQ(list.InsertColumn(3, "ip", LVCFMT_LEFT, 0), 1);
  EXPECT_EQ(list.InsertColumn(4, "printer", LVCFMT_LEFT, 0), 2);
  EXPECT_EQ(list.InsertItem(0, "a1b2c3"), 0);
  EXPECT_TRUE(list.SetItemText(0, 2, "Laser"));
  EXPECT_EQ(list.InsertColumn(0, "Printer", LVCFMT_LEFT, 250), 0);
  EXPECT_EQ(list.InsertColumn(1, "Server", LVCFMT_LEFT, 220), 1);
  EXPECT_EQ(list.InsertColumn(-1, "bad"), -1);
  ASSERT_EQ(list.GetColumnCount(), 5);
  const std::vector<std::string> headings{"Printer", "Server", "identify", "ip", "printer"};
  const std::vector<int> widths{250, 220, 0, 0, 0};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(list.GetColumnText(i), headings[static_cast<size_t>(i)]);
    EXPECT_EQ(list.GetColumnWidth(i), widths[static_cast<size_t>(i)]);
  }
  EXPECT_EQ(list.GetItemText(0, 2), "a1b2c3");
  EXPECT_EQ(list.GetItemText(0, 4), "Laser");
  EXPECT_EQ(list.GetItemText(0, 0), "");
  // Writing to a column or row that does not exist fails, while reading from one gives an empty
  // text or a width of 0.
  EXPECT_FALSE(list.SetItemText(0, 5, "x"));
  EXPECT_FALSE(list.SetItemText(1, 0, "x"));
  EXPECT_EQ(list.GetItemText(0, 9), "");
  EXPECT_TRUE(list.SetColumnWidth(3, 40));
  EXPECT_EQ(list.GetColumnWidth(3), 40);
  EXPECT_EQ(list.GetColumnWidth(7), 0);
  // Removing the first column shifts the others left, so "a1b2c3" is now at 1 instead of 2.
  EXPECT_TRUE(list.DeleteColumn(0));
  EXPECT_EQ(list.GetItemText(0, 1), "a1b2c3");
}

TEST_F(ListTest, RowsInsertDeleteAndKeepTheirDataAndImages) {
  list.InsertColumn(0, "Name");
  list.InsertColumn(1, "Port");
  EXPECT_EQ(list.InsertItem(0, "b", 2), 0);
  EXPECT_EQ(list.InsertItem(0, "a", 0), 0);  // at the top
  EXPECT_EQ(list.InsertItem(10, "c"), 2);    // beyond the count appends
  EXPECT_EQ(list.InsertItem(-1, "x"), -1);
  EXPECT_EQ(column(0), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(list.GetItemImage(1), 2);
  // The row was inserted without an image, which reads back as -1.
  EXPECT_EQ(list.GetItemImage(2), -1);
  // The mask selects what is written: the text goes to column 1, while image 1 and data 77 belong
  // to the row as a whole.
  EXPECT_TRUE(list.SetItem(2, 1, LVIF_TEXT | LVIF_IMAGE | LVIF_PARAM, "USB001", 1, 0, 0, 77));
  EXPECT_EQ(list.GetItemText(2, 1), "USB001");
  EXPECT_EQ(list.GetItemImage(2), 1);
  EXPECT_EQ(list.GetItemData(2), 77u);
  EXPECT_FALSE(list.SetItemData(3, 1));
  // A missing row reads as 0, the same as a row whose data is 0, so the value alone does not tell
  // whether the row exists.
  EXPECT_EQ(list.GetItemData(3), 0u);
  EXPECT_TRUE(list.DeleteItem(0));
  // Two rows are left after the first deletion, so index 2 is now past the end.
  EXPECT_FALSE(list.DeleteItem(2));
  EXPECT_EQ(column(0), (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(list.DeleteAllItems());
  EXPECT_EQ(list.GetItemCount(), 0);
  CImageList images;
  images.Create(16, 16);
  EXPECT_EQ(list.SetImageList(&images, LVSIL_SMALL), nullptr);
  EXPECT_EQ(list.GetImageList(LVSIL_SMALL), &images);
  EXPECT_EQ(list.GetImageList(LVSIL_NORMAL), nullptr);
}

TEST_F(ListTest, SortedStyleAndSortItems) {
  list.ModifyStyle(0, LVS_SORTASCENDING);
  list.InsertColumn(0, "Name");
  // Index 0 is passed each time, but the sort style decides the position. Case is ignored: a plain
  // byte comparison would put "Basement" and "Office" before "attic".
  for (const char* name : {"Office", "attic", "Basement", "attic"}) list.InsertItem(0, name);
  EXPECT_EQ(column(0), (std::vector<std::string>{"attic", "attic", "Basement", "Office"}));

  // By item data, descending, through the caller's callback; equal data keep their order.
  list.ModifyStyle(LVS_SORTASCENDING, 0);
  // Each row's text is set to its old index, which makes the result readable as a permutation. The
  // data 2, 9, 2, 5 sorted downwards is 9, 5, 2, 2, so the texts become "1", "3", "0", "2".
  const int data[] = {2, 9, 2, 5};
  for (int i = 0; i < 4; ++i) {
    list.SetItemData(i, static_cast<DWORD_PTR>(data[i]));
    list.SetItemText(i, 0, std::to_string(i));
  }
  // Selected before sorting to show that the state travels with its row: old row 1 has the largest
  // data and ends up at 0, still selected.
  list.SetItemState(1, LVIS_SELECTED, LVIS_SELECTED);
  // Receives the item data of two rows, not their indexes, plus the second argument of SortItems,
  // which is 1 here and keeps the order descending.
  auto descending = [](LPARAM a, LPARAM b, LPARAM sign) { return static_cast<int>((b - a) * sign); };
  ASSERT_TRUE(list.SortItems(descending, 1));
  EXPECT_EQ(column(0), (std::vector<std::string>{"1", "3", "0", "2"}));
  EXPECT_EQ(list.GetItemState(0, LVIS_SELECTED), LVIS_SELECTED);
  EXPECT_FALSE(list.SortItems(nullptr, 0));
}

TEST_F(ListTest, SelectionWalkAndNotifications) {
  list.ModifyStyle(LVS_SINGLESEL, 0);
  list.InsertColumn(0, "Name");
  for (int i = 0; i < 4; ++i) {
    list.InsertItem(i, "row" + std::to_string(i));
    list.SetItemData(i, static_cast<DWORD_PTR>(100 + i));
  }
  EXPECT_EQ(list.GetFirstSelectedItemPosition(), nullptr);
  list.SetItemState(1, LVIS_SELECTED, LVIS_SELECTED);
  list.SetItemState(3, LVIS_SELECTED, LVIS_SELECTED);
  list.SetItemState(3, LVIS_SELECTED, LVIS_SELECTED);  // no change, no notification
  EXPECT_EQ(parent.log, (std::vector<std::string>{"changed 1 0->2", "changed 3 0->2"}));
  std::vector<int> walked;
  // The position is advanced by GetNextSelectedItem through its reference argument and becomes
  // null after the last selected row, so the loop has no step of its own.
  for (POSITION pos = list.GetFirstSelectedItemPosition(); pos != nullptr;)
    walked.push_back(list.GetNextSelectedItem(pos));
  EXPECT_EQ(walked, (std::vector<int>{1, 3}));
  EXPECT_EQ(list.GetSelectedCount(), 2u);
  // The search begins after the given row, so 1 finds 3 although row 1 is itself selected; -1
  // starts from the top.
  EXPECT_EQ(list.GetNextItem(1, LVNI_SELECTED), 3);
  EXPECT_EQ(list.GetNextItem(-1, LVNI_FOCUSED), -1);

  // A click selects its row only and focuses it, then notifies.
  parent.log.clear();
  ASSERT_TRUE(list.PostMessage(kInputClick, 2, static_cast<LPARAM>(NM_CLICK)));
  thread.PumpPending();
  // Old selections are cleared first, then the clicked row gains both bits at once, and the click
  // itself is reported last, when the list already shows the new selection.
  EXPECT_EQ(parent.log, (std::vector<std::string>{"changed 1 2->0", "changed 3 2->0", "changed 2 0->3",
                                                  "click 2 data 102"}));
  EXPECT_EQ(CWnd::GetFocus(), &list);

  struct Case {
    const char* name;
    int row;
    UINT code;
    std::vector<int> selected;
  };
  // The cases share one list and build on each other: the first relies on row 2 still being
  // selected from the click above, so their order matters.
  const Case cases[] = {
      {"right click on the selected row keeps it", 2, NM_RCLICK, {2}},
      {"right click elsewhere selects that row", 0, NM_RCLICK, {0}},
      {"double click", 3, NM_DBLCLK, {3}},
      {"click beside every row clears the selection", -1, NM_CLICK, {}},
      {"click on a row that is not there is one beside them", 9, NM_CLICK, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parent.log.clear();
    list.Click(c.row, c.code);
    std::vector<int> selected;
    for (POSITION pos = list.GetFirstSelectedItemPosition(); pos != nullptr;)
      selected.push_back(list.GetNextSelectedItem(pos));
    EXPECT_EQ(selected, c.selected);
    ASSERT_FALSE(parent.log.empty());
    // Compares only the first word of the last entry, as the number of state changes before it
    // differs between cases.
    EXPECT_EQ(parent.log.back().substr(0, parent.log.back().find(' ')), c.code == NM_CLICK    ? "click"
                                                                        : c.code == NM_DBLCLK ? "dblclk"
                                                                                              : "rclick");
  }
  // A disabled list ignores the person.
  list.EnableWindow(FALSE);
  parent.log.clear();
  list.Click(1, NM_CLICK);
  EXPECT_TRUE(parent.log.empty());
}

TEST_F(ListTest, SingleSelectionKeepsOneRowAndOneFocus) {
  list.InsertColumn(0, "Name");
  for (int i = 0; i < 3; ++i) list.InsertItem(i, "row");
  list.SetItemState(0, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
  // In single-selection mode, giving both states to row 2 takes them away from row 0 without a
  // separate call.
  list.SetItemState(2, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
  EXPECT_EQ(list.GetItemState(0, LVIS_SELECTED | LVIS_FOCUSED), 0u);
  EXPECT_EQ(list.GetSelectedCount(), 1u);
  // Taking the selected and focused states away, as a dialog does for a row it refuses.
  list.SetItemState(2, 0, LVIS_SELECTED | LVIS_FOCUSED);
  EXPECT_EQ(list.GetSelectedCount(), 0u);
  EXPECT_FALSE(list.SetItemState(3, LVIS_SELECTED, LVIS_SELECTED));
  EXPECT_EQ(list.GetItemState(3, LVIS_SELECTED), 0u);
}

}  // namespace
