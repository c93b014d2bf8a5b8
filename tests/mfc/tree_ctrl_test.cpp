/*
 * Checks a tree control's nodes, their order, data and selection, and the notifications a click
 * sends to the parent. The fixture builds a dialog, a tree in it and two servers, the second with
 * two devices, and the tests name nodes by the handles InsertItem returned. A handle goes stale
 * when its node is deleted, and the tree must recognise it from then on. The click test uses a
 * dialog of its own that records the codes it receives.
 */
#include "platform/mfc/tree_ctrl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr UINT IDC_TREE = 1002;

// A parent dialog with a device tree: servers at the top, their devices below.
class TreeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dialog.Create("dialog", RECT{0, 0, 600, 350}, nullptr, 0));
    ASSERT_TRUE(tree.Create("", RECT{0, 0, 600, 300}, &dialog, IDC_TREE));
    images.Create(16, 16);
    images.Add(201);
    images.Add(202);
    tree.SetImageList(&images);
    server1 = tree.InsertItem("Box - 10.0.0.1", 0, 0);
    server2 = tree.InsertItem("Box - 10.0.0.12", 0, 0);
    // The data packs the four numbers of the text into one byte apiece: 10 is 0x0A, 12 is 0x0C.
    tree.SetItemData(server1, 0x0A000001);
    tree.SetItemData(server2, 0x0A00000C);
    printer = tree.InsertItem("Printer", 1, 1, server2);
    tree.SetItemData(printer, 0x1001);
    scanner = tree.InsertItem("Scanner", 1, 1, server2);
    tree.SetItemData(scanner, 0x1002);
  }
  void TearDown() override { dialog.DestroyWindow(); }

  // Walks the direct children of one node in order, without going deeper; TVI_ROOT lists the
  // servers.
  std::vector<std::string> texts(HTREEITEM parent) const {
    std::vector<std::string> out;
    for (HTREEITEM i = tree.GetChildItem(parent); i != nullptr; i = tree.GetNextSiblingItem(i))
      out.push_back(tree.GetItemText(i));
    return out;
  }

  CWinThread thread;
  CWnd dialog;
  CTreeCtrl tree;
  CImageList images;
  HTREEITEM server1 = nullptr;
  HTREEITEM server2 = nullptr;
  HTREEITEM printer = nullptr;
  HTREEITEM scanner = nullptr;
};

TEST_F(TreeFixture, NodesKeepTheirPlaceTextImageAndData) {
  EXPECT_EQ(texts(TVI_ROOT), (std::vector<std::string>{"Box - 10.0.0.1", "Box - 10.0.0.12"}));
  EXPECT_EQ(texts(server2), (std::vector<std::string>{"Printer", "Scanner"}));
  EXPECT_EQ(tree.GetRootItem(), server1);
  EXPECT_EQ(tree.GetParentItem(printer), server2);
  // A top node's parent is null, not TVI_ROOT.
  EXPECT_EQ(tree.GetParentItem(server2), nullptr);
  EXPECT_EQ(tree.GetPrevSiblingItem(scanner), printer);
  EXPECT_TRUE(tree.ItemHasChildren(server2));
  EXPECT_FALSE(tree.ItemHasChildren(server1));
  EXPECT_EQ(tree.GetCount(), 4u);

  ASSERT_TRUE(tree.SetItemImage(printer, 0, 1));
  ASSERT_TRUE(tree.SetItemText(printer, "Printer (in use)"));
  int image = -1;
  int selected = -1;
  ASSERT_TRUE(tree.GetItemImage(printer, image, selected));
  EXPECT_EQ(image, 0);
  EXPECT_EQ(selected, 1);
  EXPECT_EQ(tree.GetItemText(printer), "Printer (in use)");
  // Index 1 is the second bitmap added in SetUp, 202; a node's image numbers are indexes into this
  // list.
  EXPECT_EQ(tree.GetImageList()->GetBitmapId(1), 202u);
}

TEST_F(TreeFixture, InsertionPlacesByFirstLastSortOrAfterASibling) {
  // Hub goes in front, giving Hub, Printer, Scanner; Camera then follows Printer. TVI_SORT places
  // just the new node and leaves the others where they are, although Printer already stands before
  // Camera.
  HTREEITEM first = tree.InsertItem("Hub", server2, TVI_FIRST);
  HTREEITEM afterPrinter = tree.InsertItem("Camera", server2, printer);
  HTREEITEM sorted = tree.InsertItem("Disk", server2, TVI_SORT);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(afterPrinter, nullptr);
  ASSERT_NE(sorted, nullptr);
  // "Disk" sorts before the first sibling whose text is greater: "Hub".
  EXPECT_EQ(texts(server2), (std::vector<std::string>{"Disk", "Hub", "Printer", "Camera", "Scanner"}));
  // A parent or sibling that is not in the tree is refused.
  EXPECT_EQ(tree.InsertItem("x", server1, printer), nullptr);
  HTREEITEM gone = tree.InsertItem("gone", server1);
  ASSERT_TRUE(tree.DeleteItem(gone));
  EXPECT_EQ(tree.InsertItem("x", gone), nullptr);
}

TEST_F(TreeFixture, FindByItemDataMatchesTheDataNotTheText) {
  // The text of server1 is the beginning of server2's text, so matching by text could confuse the
  // two; the data differs.
  EXPECT_EQ(tree.FindItemByData(0x0A000001), server1);
  EXPECT_EQ(tree.FindItemByData(0x0A00000C), server2);
  EXPECT_EQ(tree.FindItemByData(0x1002), scanner);
  // A given node limits the search to what lies below it, and scanner is under server2.
  EXPECT_EQ(tree.FindItemByData(0x1002, server1), nullptr);
  EXPECT_EQ(tree.FindItemByData(0x1002, server2), scanner);
  EXPECT_EQ(tree.FindItemByData(0x9999), nullptr);
}

TEST_F(TreeFixture, DeletingANodeTakesItsSubtreeAndSelectionAndItsHandlesGoStale) {
  ASSERT_TRUE(tree.SelectItem(scanner));
  EXPECT_EQ(tree.GetItemState(scanner, TVIS_SELECTED), TVIS_SELECTED);
  ASSERT_TRUE(tree.DeleteItem(server2));
  EXPECT_EQ(tree.GetSelectedItem(), nullptr);
  // Four nodes less server2 and its two devices leave one.
  EXPECT_EQ(tree.GetCount(), 1u);
  EXPECT_EQ(texts(TVI_ROOT), (std::vector<std::string>{"Box - 10.0.0.1"}));
  for (HTREEITEM stale : {server2, printer, scanner}) {
    int image = 0;
    int selected = 0;
    // A stale handle gives FALSE, 0 or null from the calls below.
    EXPECT_FALSE(tree.DeleteItem(stale));
    EXPECT_FALSE(tree.SetItemText(stale, "x"));
    EXPECT_FALSE(tree.SetItemData(stale, 1));
    EXPECT_FALSE(tree.GetItemImage(stale, image, selected));
    EXPECT_FALSE(tree.SelectItem(stale));
    EXPECT_FALSE(tree.Expand(stale, TVE_EXPAND));
    EXPECT_EQ(tree.GetItemData(stale), 0u);
    EXPECT_EQ(tree.GetNextSiblingItem(stale), nullptr);
    EXPECT_EQ(tree.FindItemByData(0x1001, stale), nullptr);
  }
  // New nodes never take an old handle.
  EXPECT_NE(tree.InsertItem("Box - 10.0.0.12"), server2);
  ASSERT_TRUE(tree.DeleteAllItems());
  EXPECT_EQ(tree.GetCount(), 0u);
  EXPECT_EQ(tree.GetRootItem(), nullptr);
}

TEST_F(TreeFixture, ExpandCollapseAndToggle) {
  struct Case {
    UINT code;
    BOOL result;
    UINT expanded;
  };
  const Case cases[] = {
      {TVE_EXPAND, TRUE, TVIS_EXPANDED}, {TVE_EXPAND, TRUE, TVIS_EXPANDED}, {TVE_TOGGLE, TRUE, 0},
      {TVE_TOGGLE, TRUE, TVIS_EXPANDED}, {TVE_COLLAPSE, TRUE, 0},           {0x77, FALSE, 0},
  };
  // The cases run on one node in order, each from the state the last one left: expanding twice
  // still succeeds, and the unknown code 0x77 fails and leaves the node collapsed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(tree.Expand(server2, c.code), c.result);
    EXPECT_EQ(tree.GetItemState(server2, TVIS_EXPANDED), c.expanded);
  }
}

// The dialog side of a click: the notification reaches the parent's map with the tree's id.
class ClickDialog : public CWnd {
 public:
  ClickDialog() {
    for (UINT code : {NM_CLICK, NM_RCLICK, NM_DBLCLK})
      OnNotify(code, IDC_TREE, [this](NMHDR& header) -> LRESULT {
        codes.push_back(header.code);
        return 0;
      });
  }
  std::vector<UINT> codes;
};

TEST(TreeClick, NotifiesTheParentAndLeftClicksSelect) {
  CWinThread thread;
  ClickDialog dialog;
  CTreeCtrl tree;
  ASSERT_TRUE(dialog.Create("dialog", RECT{0, 0, 600, 350}, nullptr, 0));
  ASSERT_TRUE(tree.Create("", RECT{0, 0, 600, 300}, &dialog, IDC_TREE));
  HTREEITEM a = tree.InsertItem("a");
  HTREEITEM b = tree.InsertItem("b");
  tree.Click(a, NM_CLICK);
  EXPECT_EQ(tree.GetSelectedItem(), a);
  // A right click notifies the parent but leaves the selection on a.
  tree.Click(b, NM_RCLICK);
  EXPECT_EQ(tree.GetSelectedItem(), a);
  tree.Click(b, NM_DBLCLK);
  EXPECT_EQ(tree.GetSelectedItem(), b);
  // The node under the cursor is the one last clicked, also by the right button; empty space and a
  // node deleted since give none.
  tree.Click(a, NM_RCLICK);
  EXPECT_EQ(tree.HitTest(), a);
  tree.DeleteItem(a);
  EXPECT_EQ(tree.HitTest(), nullptr);
  // A click on empty space also sends its code, which is the fifth one recorded, and keeps b
  // selected.
  tree.Click(nullptr, NM_CLICK);
  EXPECT_EQ(tree.HitTest(), nullptr);
  EXPECT_EQ(tree.GetSelectedItem(), b);
  EXPECT_EQ(dialog.codes, (std::vector<UINT>{NM_CLICK, NM_RCLICK, NM_DBLCLK, NM_RCLICK, NM_CLICK}));
  dialog.DestroyWindow();
}

}  // namespace
