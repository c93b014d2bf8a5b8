#include "platform/mfc/fltk/renderer.h"

#include <gtest/gtest.h>
#include <png.h>

// After the test framework: X11's headers define macros (None) that its templates use as names.
#include <FL/Fl.H>
#include <FL/Fl_Menu_Bar.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/Fl_Tree.H>
#include <FL/Fl_Widget.H>
#include <FL/Fl_Window.H>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/imaging/image.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/dc.h"
#include "platform/mfc/fltk/control_views.h"
#include "platform/mfc/gdi.h"
#include "platform/mfc/image_list.h"
#include "platform/mfc/menu.h"
#include "platform/mfc/screen.h"
#include "platform/mfc/tray.h"
#include "tests/mfc_fltk/display_suite.h"
#include "tests/mfc_fltk/sample_window.h"
#include "tests/mfc_fltk/x_person.h"

namespace {

bool dark(const png_byte* p) {
  return p[0] < 96 && p[1] < 96 && p[2] < 96;
}

// One virtual display for the whole suite; every test skips when it cannot be had.
class RendererTest : public DisplaySuite {
 protected:
  void SetUp() override {
    if (!skipReason().empty()) GTEST_SKIP() << skipReason();
    ASSERT_TRUE(window.Build());
    renderer = std::make_unique<mfc_fltk::Renderer>(window);
    // Lets the window map and draw; the loop returns early whenever there is something to do.
    for (int i = 0; i < 10; ++i) renderer->WaitAndPump(0.02);
  }
  void TearDown() override {
    renderer.reset();
    window.DestroyWindow();
  }

  Fl_Tree& flTree() { return *static_cast<Fl_Tree*>(renderer->WidgetFor(window.tree)); }

  CWinThread thread;
  SampleWindow window;
  std::unique_ptr<mfc_fltk::Renderer> renderer;
};

TEST_F(RendererTest, ScreenshotShowsTheTreeTextAndTheButton) {
  std::string path = std::string(TETHRA_MFC_FLTK_OUTPUT) + "/sample_window.png";
  ASSERT_TRUE(mfc_fltk::SaveWindowPng(*renderer, window, path.c_str()));
  Picture picture;
  ASSERT_TRUE(readPng(path, picture));
  EXPECT_EQ(picture.width, window.GetWindowRect().Width());
  EXPECT_EQ(picture.height, window.GetWindowRect().Height());
  // Four node texts in dark glyphs near the tree's top; the rows below them are empty.
  EXPECT_GT(picture.count(RECT{0, 0, 400, 100}, dark), 100);
  EXPECT_EQ(picture.count(RECT{20, 150, 380, 250}, dark), 0);
  EXPECT_GT(picture.count(window.button.GetWindowRect(), dark), 20);
}

TEST_F(RendererTest, StateChangesReachTheWidgets) {
  window.button.SetWindowText("Connect");
  window.button.EnableWindow(FALSE);
  window.tree.Expand(window.server, TVE_COLLAPSE);
  HTREEITEM added = window.tree.InsertItem("Camera", window.other);
  window.tree.Expand(window.other, TVE_EXPAND);
  window.MoveWindow(RECT{40, 40, 500, 360});
  renderer->Sync();

  Fl_Widget* button = renderer->WidgetFor(window.button);
  ASSERT_NE(button, nullptr);
  EXPECT_STREQ(button->label(), "Connect");
  EXPECT_FALSE(button->active());
  Fl_Tree_Item* server = flTree().find_item("Box - 10.0.0.1");
  ASSERT_NE(server, nullptr);
  EXPECT_TRUE(server->is_close());
  Fl_Tree_Item* camera = flTree().find_item("Box - 10.0.0.12/Camera");
  ASSERT_NE(camera, nullptr);
  EXPECT_EQ(camera->user_data(), added);
  EXPECT_EQ(renderer->WidgetFor(window)->w(), 460);

  window.tree.DeleteItem(window.other);
  window.button.ShowWindow(FALSE);
  renderer->Sync();
  EXPECT_EQ(flTree().find_item("Box - 10.0.0.12"), nullptr);
  EXPECT_FALSE(button->visible());
}

TEST_F(RendererTest, ButtonPressIsPostedAsCommand) {
  renderer->WidgetFor(window.button)->do_callback();
  // Posted, not sent: the handler runs when the queue is pumped.
  EXPECT_EQ(window.presses, 0);
  EXPECT_EQ(renderer->WaitAndPump(0), 1);
  EXPECT_EQ(window.presses, 1);
}

// A mouse press and release on a node's label, through the tree widget's own event handling.
void pressOn(Fl_Tree& tree, Fl_Tree_Item& item, int button, int clicks) {
  Fl::e_x = item.label_x() + 4;
  Fl::e_y = item.label_y() + item.label_h() / 2;
  Fl::e_keysym = FL_Button + button;
  Fl::e_clicks = clicks;
  Fl::e_state = FL_BUTTON(button);
  tree.handle(FL_PUSH);
  Fl::e_state = 0;
  tree.handle(FL_RELEASE);
}

TEST_F(RendererTest, TreeClicksReachTheTreeControl) {
  struct Case {
    const char* name;
    int button;
    int clicks;
    UINT code;
    bool selects;
  };
  const Case cases[] = {
      {"left click", FL_LEFT_MOUSE, 0, NM_CLICK, true},
      {"double click", FL_LEFT_MOUSE, 1, NM_DBLCLK, true},
      {"right click", FL_RIGHT_MOUSE, 0, NM_RCLICK, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window.tree.SelectItem(window.printer);
    renderer->WaitAndPump(0);
    std::vector<UINT> seen;
    window.onTreeNotify = [&seen](UINT code) { seen.push_back(code); };
    Fl_Tree_Item* scanner = flTree().find_item("Box - 10.0.0.1/Scanner");
    ASSERT_NE(scanner, nullptr);
    pressOn(flTree(), *scanner, c.button, c.clicks);
    renderer->WaitAndPump(0);
    EXPECT_EQ(seen, std::vector<UINT>{c.code});
    EXPECT_EQ(window.tree.GetSelectedItem(), c.selects ? window.scanner : window.printer);
    // The widget follows the control again, whatever FLTK selected on its own.
    EXPECT_EQ(scanner->is_selected() != 0, c.selects);
  }
}

TEST_F(RendererTest, ClickOnTheSelectedNodeStillNotifies) {
  window.tree.SelectItem(window.scanner);
  renderer->WaitAndPump(0);
  pressOn(flTree(), *flTree().find_item("Box - 10.0.0.1/Scanner"), FL_LEFT_MOUSE, 0);
  renderer->WaitAndPump(0);
  EXPECT_EQ(window.treeClicks, 1);
}

TEST_F(RendererTest, OpeningAndClosingANodeReachTheTreeControl) {
  flTree().close(flTree().find_item("Box - 10.0.0.1"));
  renderer->WaitAndPump(0);
  EXPECT_EQ(window.tree.GetItemState(window.server, TVIS_EXPANDED), 0u);
  flTree().open(flTree().find_item("Box - 10.0.0.1"));
  renderer->WaitAndPump(0);
  EXPECT_EQ(window.tree.GetItemState(window.server, TVIS_EXPANDED), TVIS_EXPANDED);
}

TEST_F(RendererTest, WorkerPostIsDispatchedByTheLoop) {
  std::thread worker([hwnd = window.GetSafeHwnd()] {
    mfc_fltk::Renderer::Post(hwnd, WM_COMMAND, MAKEWPARAM(SampleWindow::kButtonId, BN_CLICKED), 0);
  });
  worker.join();
  renderer->WaitAndPump(0);
  EXPECT_EQ(window.presses, 1);
}

TEST_F(RendererTest, UserResizeMovesTheWindow) {
  int sizes = 0;
  window.onSize = [&sizes] { ++sizes; };
  renderer->WidgetFor(window)->resize(60, 70, 520, 400);
  renderer->WaitAndPump(0);
  EXPECT_EQ(window.GetWindowRect(), (RECT{60, 70, 580, 470}));
  EXPECT_EQ(sizes, 1);
}

TEST_F(RendererTest, DestroyedWindowIsHidden) {
  window.DestroyWindow();
  renderer->Sync();
  EXPECT_FALSE(renderer->WidgetFor(window)->visible());
}

}  // namespace

namespace {

// The tree's nodes show their image list's pictures and a button its picture.
TEST_F(RendererTest, PicturesIconAndMinimisedWindow) {
  auto picture = std::make_shared<const imaging::Image>(imaging::Image::filled(16, 16, 200, 30, 30));
  HICON__ icon;
  icon.image = picture;
  CImageList images;
  ASSERT_TRUE(images.Create(16, 16));
  ASSERT_EQ(images.Add(&icon), 0);
  window.tree.SetImageList(&images);
  window.tree.SetItemImage(window.printer, 0, 0);
  window.tree.SetItemImage(window.scanner, 5, 5);  // not in the list
  CButton pictured;
  ASSERT_TRUE(pictured.Create("Connect", RECT{10, 262, 100, 298}, &window, 1003, BS_PUSHBUTTON));
  HBITMAP__ bitmap;
  bitmap.image = std::make_shared<const imaging::Image>(imaging::Image::filled(32, 32, 0, 0, 200));
  pictured.SetBitmap(&bitmap);
  window.SetIcon(&icon, FALSE);
  renderer->Sync();

  Fl_Tree_Item* printer = flTree().find_item("Box - 10.0.0.1/Printer");
  ASSERT_NE(printer, nullptr);
  ASSERT_NE(printer->usericon(), nullptr);
  EXPECT_EQ(printer->usericon()->w(), 16);
  EXPECT_EQ(flTree().find_item("Box - 10.0.0.1/Scanner")->usericon(), nullptr);
  Fl_Widget* button = renderer->WidgetFor(pictured);
  ASSERT_NE(button, nullptr);
  ASSERT_NE(button->image(), nullptr);
  EXPECT_EQ(button->image()->w(), 32);

  // Without a window manager on the virtual display iconising changes nothing to see; the window is
  // shown again once the program restores it.
  window.ShowWindow(SW_MINIMIZE);
  renderer->WaitAndPump(0.02);
  window.ShowWindow(SW_RESTORE);
  renderer->WaitAndPump(0.02);
  EXPECT_TRUE(renderer->WidgetFor(window)->visible());
  window.tree.SetImageList(nullptr);
  window.SetIcon(nullptr, FALSE);
  pictured.DestroyWindow();
  renderer->Sync();
}

}  // namespace

namespace {

// The window's menu is a bar above its client area; a pick is the window's WM_COMMAND.
TEST_F(RendererTest, MenuBarAboveTheClientAreaSendsCommands) {
  CMenu menu;
  ASSERT_TRUE(menu.LoadMenu({{MF_POPUP, 0, "System", {{MF_STRING, SampleWindow::kButtonId, "Refresh", {}}}},
                             {MF_POPUP, 0, "Help", {{MF_STRING | MF_GRAYED, 77, "About", {}}}}}));
  window.SetMenu(&menu);
  renderer->Sync();
  auto* top = static_cast<Fl_Window*>(renderer->WidgetFor(window));
  Fl_Menu_Bar* bar = nullptr;
  for (int i = 0; i < top->children(); ++i)
    if (auto* b = dynamic_cast<Fl_Menu_Bar*>(top->child(i)); b != nullptr) bar = b;
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->visible());
  EXPECT_EQ(top->h(), window.GetWindowRect().Height() + bar->h());
  EXPECT_EQ(renderer->WidgetFor(window.tree)->y(), bar->h());
  // The bar grows the window upwards: the client area is on the screen where the window's state has it,
  // so a client point turned into screen coordinates is where it is drawn.
  for (int i = 0; i < 10; ++i) renderer->WaitAndPump(0.02);
  RECT tree{};
  ASSERT_TRUE(renderer->ScreenRect(window.tree, nullptr, tree));
  RECT expected = window.tree.GetWindowRect();
  window.ClientToScreen(&expected);
  EXPECT_EQ(tree, expected);
  const Fl_Menu_Item* refresh = bar->find_item("System/Refresh");
  ASSERT_NE(refresh, nullptr);
  ASSERT_NE(bar->find_item("Help/About"), nullptr);
  EXPECT_FALSE(bar->find_item("Help/About")->active());
  bar->picked(refresh);
  renderer->WaitAndPump(0.0);
  EXPECT_EQ(window.presses, 1);

  // Texts changed by position show at the next sync; without a menu the bar goes.
  menu.ModifyMenu(0, MF_BYPOSITION | MF_STRING | MF_POPUP, 0, "Datei");
  renderer->Sync();
  EXPECT_NE(bar->find_item("Datei/Refresh"), nullptr);
  window.SetMenu(nullptr);
  renderer->Sync();
  EXPECT_FALSE(bar->visible());
  EXPECT_EQ(renderer->WidgetFor(window.tree)->y(), 0);
}

TEST_F(RendererTest, ATreeNodeIsPaintedInItsCustomDrawsFontWithWhatItDrewBesideTheLabel) {
  // As Hub Desk marks an auto-connect printer: a red band with a word at the row's right end, and the
  // window's font for every node.
  CFont font;
  ASSERT_TRUE(font.CreateFont(-16, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, "Verdana"));
  window.onCustomDraw = [&](NMTVCUSTOMDRAW& draw) -> LRESULT {
    if (draw.nmcd.dwDrawStage == CDDS_PREPAINT) return CDRF_NOTIFYITEMDRAW;
    CDC* dc = CDC::FromHandle(draw.nmcd.hdc);
    if (dc == nullptr) return CDRF_DODEFAULT;
    dc->SelectObject(&font);
    if (reinterpret_cast<HTREEITEM>(draw.nmcd.dwItemSpec) == window.printer) {
      RECT row = draw.nmcd.rc;
      dc->FillSolidRect(row, RGB(255, 0, 0));
      dc->SetTextColor(RGB(255, 255, 255));
      dc->DrawText("Auto", &row, DT_TOP | DT_RIGHT | DT_SINGLELINE);
    }
    return CDRF_NEWFONT;
  };
  for (int i = 0; i < 5; ++i) renderer->WaitAndPump(0.02);
  Fl_Tree_Item* printer = nullptr;
  for (Fl_Tree_Item* item = flTree().first(); item != nullptr; item = flTree().next(item)) {
    if (item->user_data() == nullptr) continue;
    EXPECT_EQ(item->labelsize(), 16) << item->label();
    if (item->user_data() == window.printer) printer = item;
  }
  ASSERT_NE(printer, nullptr);
  const std::string path = std::string(TETHRA_MFC_FLTK_OUTPUT) + "/tree_custom_draw.png";
  ASSERT_TRUE(mfc_fltk::SaveWindowPng(*renderer, window, path.c_str()));
  Picture picture;
  ASSERT_TRUE(readPng(path, picture));
  const auto red = [](const png_byte* p) { return p[0] > 200 && p[1] < 60 && p[2] < 60; };
  const int rowTop = printer->label_y();
  const int rowBottom = rowTop + printer->label_h();
  // Red beside the label to the row's end ("Printer" is far shorter than the row), none over the label.
  EXPECT_GT(picture.count(RECT{300, rowTop, 400, rowBottom}, red), 100 * (rowBottom - rowTop) / 2);
  EXPECT_EQ(picture.count(RECT{printer->label_x(), rowTop, printer->label_x() + 40, rowBottom}, red), 0);
}

TEST_F(RendererTest, MenuItemsShowThePictureForTheirCheckStateBeforeTheirText) {
  HBITMAP__ unchecked, checked;
  unchecked.image = std::make_shared<imaging::Image>(imaging::Image::filled(13, 13, 255, 0, 0));
  checked.image = std::make_shared<imaging::Image>(imaging::Image::filled(13, 13, 0, 255, 0));
  CMenu menu;
  ASSERT_TRUE(menu.LoadMenu(
      {{MF_STRING, 1, "Connect", {}}, {MF_STRING, 2, "Disconnect", {}}, {MF_STRING, 3, "Plain", {}}}));
  for (UINT id : {1u, 2u}) ASSERT_TRUE(menu.SetMenuItemBitmaps(id, MF_BYCOMMAND, &unchecked, &checked));
  menu.CheckMenuItem(2, MF_BYCOMMAND | MF_CHECKED);
  std::vector<Fl_Menu_Item> items;
  mfc_fltk::MenuStorage storage;
  mfc_fltk::MenuItems(menu, items, storage);
  ASSERT_EQ(items.size(), 4u);
  struct Case {
    size_t index;
    const char* text;
    HBITMAP__* picture;  // null: text only
  };
  const Case cases[] = {{0, " Connect", &unchecked}, {1, " Disconnect", &checked}, {2, "Plain", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Fl_Menu_Item& item = items[c.index];
    if (c.picture == nullptr) {
      EXPECT_STREQ(item.label(), c.text);
      continue;
    }
    ASSERT_EQ(item.labeltype_, _FL_MULTI_LABEL);
    const auto* label = reinterpret_cast<const Fl_Multi_Label*>(item.label());
    EXPECT_STREQ(label->labelb, c.text);
    const auto* picture = reinterpret_cast<const Fl_RGB_Image*>(label->labela);
    ASSERT_EQ(picture->w(), 13);
    // The picture's colour tells which bitmap it is.
    const uchar* pixel = reinterpret_cast<const uchar*>(picture->data()[0]);
    EXPECT_EQ(pixel[1] == 255, c.picture == &checked);
  }
}

TEST_F(RendererTest, TheTrayIconHasAFaceThatTakesThePersonsMouse) {
  XPerson person;
  std::string why;
  if (!person.Available(why)) GTEST_FAIL() << why;
  constexpr UINT kTrayMessage = WM_USER + 7;
  // The icon's window: hidden, as a window hidden into the tray is.
  class TrayOwner : public CWnd {
   public:
    TrayOwner() {
      OnMessage(kTrayMessage, [this](WPARAM, LPARAM message) {
        mouse.push_back(message);
        return 0;
      });
    }
    std::vector<LPARAM> mouse;
  } owner;
  ASSERT_TRUE(owner.Create("owner", RECT{0, 0, 100, 100}, nullptr, 0));
  owner.ShowWindow(FALSE);
  std::vector<LPARAM>& mouse = owner.mouse;
  HICON__ icon;
  icon.image = std::make_shared<imaging::Image>(imaging::Image::filled(32, 32, 0, 0, 255));
  NOTIFYICONDATAW data{};
  data.hWnd = owner.GetSafeHwnd();
  data.uID = 1;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = kTrayMessage;
  data.hIcon = &icon;
  std::copy_n(u"Hub Desk", 9, data.szTip);
  ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
  // The icon's face at the screen's bottom right.
  for (int i = 0; i < 10; ++i) renderer->WaitAndPump(0.02);
  const int x = GetSystemMetrics(SM_CXSCREEN) - 12;
  const int y = GetSystemMetrics(SM_CYSCREEN) - 12;
  ASSERT_TRUE(person.Run({"mousemove", std::to_string(x), std::to_string(y)}));

  struct Case {
    std::function<bool()> play;
    LPARAM expected;
  };
  const Case cases[] = {
      {[&] { return person.Click(x, y, 3); }, WM_RBUTTONDOWN},
      {[&] { return person.DoubleClick(x, y); }, WM_LBUTTONDBLCLK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    mouse.clear();
    ASSERT_TRUE(c.play());
    for (int turn = 0; turn < 200 && std::count(mouse.begin(), mouse.end(), c.expected) == 0; ++turn)
      renderer->WaitAndPump(0.02);
    EXPECT_EQ(std::count(mouse.begin(), mouse.end(), c.expected), 1);
    // The menu a handler opens appears where the person clicked.
    POINT cursor{};
    GetCursorPos(&cursor);
    EXPECT_NEAR(cursor.x, x, 12);
    EXPECT_NEAR(cursor.y, y, 12);
  }
  // The icon gone, so is its face.
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
  mouse.clear();
  for (int i = 0; i < 5; ++i) renderer->WaitAndPump(0.02);
  ASSERT_TRUE(person.Click(x, y));
  for (int i = 0; i < 10; ++i) renderer->WaitAndPump(0.02);
  EXPECT_TRUE(mouse.empty());
  owner.DestroyWindow();
}

// The ids of the unnamed windows shown at the top level (a popup menu is one).
std::vector<std::string> unnamedWindows(const XPerson& person) {
  std::string found;
  person.Run({"search", "--onlyvisible", "--maxdepth", "1", "--name", "^$"}, &found);
  std::vector<std::string> ids;
  for (size_t at = 0, end; (end = found.find('\n', at)) != std::string::npos; at = end + 1)
    ids.push_back(found.substr(at, end - at));
  return ids;
}

TEST_F(RendererTest, APopupMenuAtAScreenEdgeNeverOpensUnderThePointer) {
  XPerson person;
  std::string why;
  if (!person.Available(why)) GTEST_FAIL() << why;
  CMenu menu;
  ASSERT_TRUE(menu.CreatePopupMenu());
  for (UINT id = 1; id <= 4; ++id) menu.AppendMenu(MF_STRING, id, "Item " + std::to_string(id));
  const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  const POINT points[] = {{w - 4, h - 4}, {w / 2, h - 4}, {w - 4, h / 2}, {4, h / 2}, {w / 2, 4}, {4, 4}, {w - 4, 4},
                          {4, h - 4}};
  for (const POINT& at : points) {
    SCOPED_TRACE(std::to_string(at.x) + "," + std::to_string(at.y));
    // The person's pointer there, as for a right click: the last event names the window the popup's
    // coordinates are taken in.
    ASSERT_TRUE(person.Run({"mousemove", std::to_string(at.x), std::to_string(at.y)}));
    const std::vector<std::string> before = unnamedWindows(person);
    RECT shown{};
    std::thread watcher([&] {
      // Waits for the menu's window, notes where it is and closes the menu with Escape.
      for (int turn = 0; turn < 500; ++turn) {
        std::vector<std::string> now = unnamedWindows(person);
        auto added = std::find_if(now.begin(), now.end(), [&](const std::string& id) {
          return std::find(before.begin(), before.end(), id) == before.end();
        });
        if (added == now.end()) {
          std::this_thread::yield();
          continue;
        }
        std::string geometry;
        person.Run({"getwindowgeometry", "--shell", *added}, &geometry);
        const auto field = [&](const std::string& name) {
          const size_t p = geometry.find(name + "=");
          return p == std::string::npos ? -1 : std::atoi(geometry.c_str() + p + name.size() + 1);
        };
        const int x = field("X"), y = field("Y");
        shown = RECT{x, y, x + field("WIDTH"), y + field("HEIGHT")};
        break;
      }
      person.Key("Escape");
    });
    menu.TrackPopupMenu(TPM_RIGHTBUTTON, at.x, at.y, &window);
    watcher.join();
    ASSERT_GT(shown.right, shown.left) << "no menu came up";
    EXPECT_FALSE(at.x >= shown.left && at.x < shown.right && at.y >= shown.top && at.y < shown.bottom)
        << "the menu " << shown.left << "," << shown.top << " " << shown.right << "," << shown.bottom
        << " lies under the pointer";
    EXPECT_GE(shown.left, 0);
    EXPECT_GE(shown.top, 0);
    EXPECT_LE(shown.right, w);
    EXPECT_LE(shown.bottom, h);
  }
  menu.DestroyMenu();
}

}  // namespace
