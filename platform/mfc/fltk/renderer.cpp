#include "platform/mfc/fltk/renderer.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Menu_Bar.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/Fl_Tooltip.H>
#include <FL/Fl_Tree.H>
#include <FL/fl_draw.H>
#include <FL/fl_utf8.h>
#include <FL/x.H>
#include <X11/Xlib.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/imaging/image.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/dc.h"
#include "platform/mfc/dialog.h"
#include "platform/mfc/dialog_template.h"
#include "platform/mfc/fltk/control_views.h"
#include "platform/mfc/fltk/font.h"
#include "platform/mfc/fltk/paint_replay.h"
#include "platform/mfc/fltk/tray_face.h"
#include "platform/mfc/gdi.h"
#include "platform/mfc/screen.h"
#include "platform/mfc/tree_ctrl.h"
#include "platform/win32/clock.h"

// The X font libraries keep their font caches for the life of the process; the leak checker of the
// sanitizer builds is told so here, for every program that renders.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libXft.so\nleak:libX11.so\n";
}

namespace mfc_fltk {
namespace {

// The menu bar's height above the client area.
constexpr int kMenuBarHeight = 22;
// A selection change without a click.
constexpr UINT kSelectOnly = 0;
static_assert(NM_CLICK != kSelectOnly && NM_DBLCLK != kSelectOnly && NM_RCLICK != kSelectOnly);

void applyRect(Fl_Widget& widget, const RECT& rect) {
  if (widget.x() != rect.left || widget.y() != rect.top || widget.w() != rect.Width() ||
      widget.h() != rect.Height())
    widget.resize(rect.left, rect.top, std::max<LONG>(rect.Width(), 1), std::max<LONG>(rect.Height(), 1));
}

void applyLabel(Fl_Widget& widget, const std::string& text) {
  if (widget.label() == nullptr || text != widget.label()) widget.copy_label(text.c_str());
  widget.labelfont(FaceFor(text, widget.labelfont()));
}

void applyFlags(Fl_Widget& widget, const CWnd& wnd) {
  if (wnd.IsWindowEnabled() && !widget.active())
    widget.activate();
  else if (!wnd.IsWindowEnabled() && widget.active())
    widget.deactivate();
}

// What a tree shows, so it is rebuilt only when that changes.
void treeShape(const CTreeCtrl& tree, HTREEITEM parent, int depth, std::string& out) {
  for (HTREEITEM item = tree.GetChildItem(parent); item != nullptr; item = tree.GetNextSiblingItem(item)) {
    int image = -1, selected = -1;
    tree.GetItemImage(item, image, selected);
    out += std::to_string(depth) + ':' + std::to_string(reinterpret_cast<uintptr_t>(item)) + ':' +
           std::to_string(image) + (tree.GetItemState(item, TVIS_EXPANDED) != 0 ? '+' : '-') +
           tree.GetItemText(item) + '\n';
    treeShape(tree, item, depth + 1, out);
  }
}

}  // namespace

bool DisplayAvailable() {
  static const bool available = [] {
    // FLTK ends the process when it cannot open its display, so ask Xlib first.
    Display* probe = XOpenDisplay(nullptr);
    if (probe == nullptr) return false;
    // The probe stays connected until FLTK's connection is open: an X server that resets when its last
    // client leaves would refuse FLTK in between.
    fl_open_display();
    XCloseDisplay(probe);
    RegisterFaces();
    ChooseFontSize();
    // Placements read the screen's size; the display's work area is its whole screen.
    int x = 0, y = 0, w = 0, h = 0;
    Fl::screen_work_area(x, y, w, h);
    mfc::SetScreen(Fl::w(), Fl::h(), RECT{x, y, x + w, y + h});
    // Dialogs and message boxes measure their texts in the font they are drawn in.
    mfc::SetTextMeasurer([](const std::string& text, int wrapWidth) {
      fl_font(FaceFor(text), FontSize());
      int w = std::max(wrapWidth, 0);
      int h = 0;
      fl_measure(WrapCjk(text, w).c_str(), w, h, 0);
      return mfc::TextExtent{w, h};
    });
    // Makes Fl::awake from other threads wake Fl::wait.
    Fl::lock();
    return true;
  }();
  return available;
}

namespace {
Fl_Fontsize g_fontSize = 12;
}  // namespace

void RegisterFaces() {
  Fl::set_font(kFont, "DejaVu Sans");
  Fl::set_font(kCjkFont, "WenQuanYi Micro Hei");
  // FLTK's "B" prefix asks for the bold weight (drawn emboldened: the family has no bold of its own).
  Fl::set_font(kCjkBoldFont, "BWenQuanYi Micro Hei");
}

namespace {

bool isCjk(unsigned ch) {
  return (ch >= 0x1100 && ch <= 0x11FF) ||                                    // hangul jamo
         (ch >= 0x2E80 && ch <= 0x9FFF) ||  // radicals, CJK punctuation, kana, bopomofo, ideographs
         (ch >= 0xA960 && ch <= 0xA97F) || (ch >= 0xAC00 && ch <= 0xD7FF) ||  // hangul
         (ch >= 0xF900 && ch <= 0xFAFF) ||                                    // compatibility ideographs
         (ch >= 0xFE30 && ch <= 0xFE4F) ||                                    // compatibility forms
         (ch >= 0xFF00 && ch <= 0xFFEF) ||                                    // full-width forms
         (ch >= 0x20000 && ch <= 0x3FFFF);                                    // rarer ideographs
}

// Closing punctuation that never starts a line.
bool closesLine(unsigned ch) {
  static const std::u32string closing = U"\u3001\u3002\uFF0C\uFF0E\uFF01\uFF1F\uFF1A\uFF1B\uFF09\u300D\u300F\u3011.,:;!?)";
  return closing.find(static_cast<char32_t>(ch)) != std::u32string::npos;
}

}  // namespace

bool NeedsCjkFace(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    int used = 0;
    const unsigned ch = fl_utf8decode(text.data() + i, text.data() + text.size(), &used);
    i += static_cast<size_t>(std::max(used, 1));
    if (isCjk(ch)) return true;
  }
  return false;
}

std::string WrapCjk(const std::string& text, int width) {
  if (width <= 0 || !NeedsCjkFace(text)) return text;
  std::string out, line;
  unsigned previous = 0;
  for (size_t i = 0; i < text.size();) {
    int used = 0;
    const unsigned ch = fl_utf8decode(text.data() + i, text.data() + text.size(), &used);
    const std::string piece = text.substr(i, static_cast<size_t>(std::max(used, 1)));
    i += piece.size();
    if (ch == '\n') {
      out += line + '\n';
      line.clear();
      previous = 0;
      continue;
    }
    if (!line.empty() && !closesLine(ch) && fl_width((line + piece).c_str()) > width) {
      size_t space = line.rfind(' ');
      if (isCjk(ch) || isCjk(previous) || space == std::string::npos) {
        out += line + '\n';
        line.clear();
      } else {
        // A Latin word moves on whole.
        out += line.substr(0, space) + '\n';
        line.erase(0, space + 1);
      }
      if (ch == ' ') {
        previous = ch;
        continue;
      }
    }
    line += piece;
    previous = ch;
  }
  return out + line;
}

Fl_Font FaceFor(const std::string& text, Fl_Font face) {
  const bool bold = face == FL_HELVETICA_BOLD || face == kCjkBoldFont;
  if (NeedsCjkFace(text)) return bold ? kCjkBoldFont : kCjkFont;
  if (face == kCjkFont || face == kCjkBoldFont) return bold ? FL_HELVETICA_BOLD : kFont;
  return face;
}

Fl_Fontsize FontSize() {
  return g_fontSize;
}

void ChooseFontSize() {
  // The platform's dialog font has base units of 6 x 13 pixels: the largest size within them.
  for (Fl_Fontsize size = 14; size >= 8; --size) {
    fl_font(kFont, size);
    const double average = fl_width("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 52.0;
    if (average <= kDialogBaseUnitX + 0.25 && fl_height() <= kDialogBaseUnitY) {
      g_fontSize = size;
      return;
    }
  }
  g_fontSize = 8;
}

void CloseDisplay() {
  if (fl_display != nullptr) fl_close_display();
}

// Gives the window the X server's keyboard focus, so keys typed reach it without a window manager;
// when it goes, the focus follows the pointer again. False while the window is not on the screen yet.
bool TakeKeyboard(Fl_Window& window) {
  if (!window.shown()) return false;
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(fl_display, fl_xid(&window), &attributes) == 0 ||
      attributes.map_state != IsViewable)
    return false;
  XSetInputFocus(fl_display, fl_xid(&window), RevertToPointerRoot, CurrentTime);
  return true;
}

// Sees every mouse press on a node, including one on the node already selected, for which Fl_Tree
// reports nothing.
class MirrorTree : public Fl_Tree {
 public:
  MirrorTree(int x, int y, int w, int h, Renderer::Impl& impl, HWND handle)
      : Fl_Tree(x, y, w, h), impl_(impl), handle_(handle) {}
  int handle(int event) override;
  // What each node's custom draw painted into its row (the auto-connect marker), drawn beside its
  // label, whose own drawing covers the rest as the platform's tree draws over the row.
  void draw() override {
    Fl_Tree::draw();
    fl_push_clip(x() + Fl::box_dx(box()), y() + Fl::box_dy(box()), w() - Fl::box_dw(box()),
                 h() - Fl::box_dh(box()));
    for (Fl_Tree_Item* item = first(); item != nullptr; item = next(item)) {
      auto it = customDraw.find(item->user_data());
      if (it == customDraw.end() || it->second.empty() || !item->visible_r() || item->label_w() <= 0)
        continue;
      // The label's own text ends where its width in its font does (its area runs on to the edge); its
      // area starts at the node's picture, and the text after it and the label's margin.
      fl_font(item->labelfont(), item->labelsize());
      const int picture = item->usericon() != nullptr ? item->usericon()->w() + labelmarginleft() : 0;
      const int from = item->label_x() + picture +
                       static_cast<int>(fl_width(item->label() != nullptr ? item->label() : "")) + 6;
      fl_push_clip(from, item->label_y(), x() + w() - from, item->label_h());
      DrawTextOps(it->second, 0, 0);
      fl_pop_clip();
    }
    fl_pop_clip();
  }
  std::map<const void*, std::vector<mfc::PaintOp>> customDraw;

 private:
  Renderer::Impl& impl_;
  HWND handle_;
};

// Reports a move or resize made by the user (through the window manager) so the window's state follows.
class MirrorWindow : public Fl_Double_Window {
 public:
  MirrorWindow(int x, int y, int w, int h, Renderer::Impl& impl)
      : Fl_Double_Window(x, y, w, h), impl_(impl) {}
  void resize(int x, int y, int w, int h) override;
  // Keys become WM_KEYDOWN and WM_CHAR for the focused control; FLTK's own shortcuts (Escape closing
  // the window) never see them.
  int handle(int event) override;
  // A dialog's window (one the mirrored window owns) has a frame of its own, drawn over the edge of
  // its client area: without a window manager nothing else draws one, and a dialog over its owner's
  // grey would have no edge a person can see.
  void draw() override {
    Fl_Double_Window::draw();
    if (!framed) return;
    fl_color(FL_DARK3);
    fl_rect(0, 0, w(), h());
    fl_draw_box(FL_UP_FRAME, 1, 1, w() - 2, h() - 2, FL_BACKGROUND_COLOR);
  }
  bool framed = false;

 private:
  Renderer::Impl& impl_;
};

struct Renderer::Impl : PopupMenuChooser {
  // A click seen by FLTK, handled after Fl::wait returns so no handler runs inside FLTK's event code.
  struct TreeClick {
    HWND tree;
    HTREEITEM item;
    UINT code;
  };
  struct TreeToggle {
    HWND tree;
    HTREEITEM item;
    bool open;
  };
  struct Child {
    Fl_Widget* widget;
    bool isTree;
    std::string shape;
    std::unique_ptr<ControlView> view;
  };

  // A root is a Renderer's own; the others mirror the windows a root's window owns (its dialogs).
  Impl(CWnd& t, bool isRoot)
      : top(t),
        topHandle(t.GetSafeHwnd()),
        root(isRoot),
        previousChooser(isRoot ? SetPopupMenuChooser(this) : nullptr) {}
  ~Impl() override {
    // Hiding the window makes FLTK send events to its widgets; none of them may read the mirrored
    // window any more, which may be gone already.
    dying = true;
    unowned.clear();
    owned.clear();
    if (window != nullptr) {
      window->hide();
      delete window;
    }
    if (!root) return;
    // Renderers go in the reverse order of their making; one that is not the thread's chooser now
    // leaves the chooser alone.
    PopupMenuChooser* current = SetPopupMenuChooser(previousChooser);
    if (current != this) SetPopupMenuChooser(current);
  }

  UINT ChooseFromPopup(const CMenu& menu, int x, int y) override {
    // The owner may be hidden in the tray while its icon's menu opens.
    const bool onTray = trayFace != nullptr && trayFace->Shown();
    if (window == nullptr || (!window->shown() && !onTray)) return 0;
    // FLTK places a popup relative to the window of the last event (the tree, a button, the tray's face).
    return PopupMenu(menu, x - (Fl::event_x_root() - Fl::event_x()),
                     y - (Fl::event_y_root() - Fl::event_y()));
  }

  // The keyboard's target: the control a click just asked the focus for (keys typed right after the
  // click may arrive before it is applied), else the focused window when it lies in this window, else
  // the window itself.
  HWND keyTarget() const {
    if (!focusRequests.empty()) return focusRequests.back();
    CWnd* focus = CWnd::GetFocus();
    return focus != nullptr && focus->GetTopLevelParent() == &top ? focus->GetSafeHwnd() : top.GetSafeHwnd();
  }

  CWnd& top;
  HWND topHandle;
  bool root;
  // Cached at sync: a disabled window (the owner of a modal dialog) takes no input.
  bool topEnabled = true;
  PopupMenuChooser* previousChooser;
  std::map<HWND, std::unique_ptr<Impl>> owned;
  // Kept by the thread's first renderer: the thread's dialogs that no window owns (a wizard or a
  // message box run without owner), in the order they were made, each mirrored as an owned one is.
  bool showsUnowned = false;
  std::vector<std::pair<HWND, std::unique_ptr<Impl>>> unowned;
  MirrorWindow* window = nullptr;
  PaintSurface* surface = nullptr;  // behind every control
  std::optional<RECT> userRect;
  std::map<HWND, Child> children;
  std::vector<TreeClick> clicks;
  std::vector<TreeToggle> toggles;
  std::vector<HWND> focusRequests;
  bool syncing = false;
  bool dying = false;
  HICON__* shownIcon = nullptr;
  // The window last given the X server's keyboard focus (only a root's), only compared.
  const Fl_Window* keyWindow = nullptr;
  // The notification area's face, kept by the thread's first renderer.
  std::unique_ptr<TrayFace> trayFace;
  // The top window's menu bar, above its client area.
  Fl_Menu_Bar* menuBar = nullptr;
  int menuHeight = 0;
  std::string menuShape;
  std::vector<Fl_Menu_Item> menuItems;
  MenuStorage menuStorage;
  bool iconised = false;
  struct TreePicture {
    std::shared_ptr<const imaging::Image> pixels;  // kept alive for the FLTK image that shows them
    std::unique_ptr<Fl_RGB_Image> shown;
  };
  std::map<const imaging::Image*, TreePicture> treePictures;

  // Every window below the top, depth first in creation order: the order they are drawn in, so a page
  // inside a tab control lies above it.
  static void descendants(CWnd& wnd, std::vector<CWnd*>& out) {
    for (CWnd* child : wnd.GetChildren()) {
      out.push_back(child);
      descendants(*child, out);
    }
  }

  CWnd* childByHandle(HWND handle) const {
    std::vector<CWnd*> all;
    descendants(top, all);
    for (CWnd* child : all)
      if (child->GetSafeHwnd() == handle) return child;
    return nullptr;
  }

  // The window's rectangle in the top window's client area, and whether it and its parents are shown.
  RECT placement(const CWnd& wnd, bool& shown) const {
    RECT r = wnd.GetWindowRect();
    r.top += menuHeight;
    r.bottom += menuHeight;
    shown = wnd.IsWindowVisible() != 0;
    for (const CWnd* p = wnd.GetParent(); p != nullptr && p != &top; p = p->GetParent()) {
      const RECT& pr = p->GetWindowRect();
      r = RECT{r.left + pr.left, r.top + pr.top, r.right + pr.left, r.bottom + pr.top};
      shown = shown && p->IsWindowVisible();
    }
    return r;
  }

  static void onButton(Fl_Widget* widget, void* data) {
    auto* self = static_cast<Impl*>(data);
    if (self->dying) return;
    for (auto& [handle, child] : self->children) {
      if (child.widget != widget) continue;
      CWnd* wnd = self->childByHandle(handle);
      if (wnd == nullptr) return;
      PostMessage(wnd->GetParent()->GetSafeHwnd(), WM_COMMAND,
                  MAKEWPARAM(static_cast<WORD>(wnd->GetDlgCtrlID()), static_cast<WORD>(BN_CLICKED)),
                  reinterpret_cast<LPARAM>(handle));
      return;
    }
  }

  void noteClick(HWND tree, HTREEITEM item, UINT code) { clicks.push_back({tree, item, code}); }

  static void onTree(Fl_Widget* widget, void* data) {
    auto* self = static_cast<Impl*>(data);
    if (self->dying) return;
    if (self->syncing) return;
    auto* tree = static_cast<Fl_Tree*>(widget);
    Fl_Tree_Item* item = tree->callback_item();
    if (item == nullptr) return;
    auto node = static_cast<HTREEITEM>(item->user_data());
    HWND handle = nullptr;
    for (auto& [h, child] : self->children)
      if (child.widget == widget) handle = h;
    if (handle == nullptr) return;
    switch (tree->callback_reason()) {
      case FL_TREE_REASON_SELECTED:
        // Mouse clicks were noted by MirrorTree; this is the keyboard moving the selection.
        self->noteClick(handle, node, kSelectOnly);
        break;
      case FL_TREE_REASON_OPENED:
      case FL_TREE_REASON_CLOSED:
        self->toggles.push_back({handle, node, tree->callback_reason() == FL_TREE_REASON_OPENED});
        break;
      default:
        break;
    }
  }

  static void onMenuBar(Fl_Widget* widget, void* data) {
    auto* self = static_cast<Impl*>(data);
    if (self->dying) return;
    const Fl_Menu_Item* item = static_cast<Fl_Menu_Bar*>(widget)->mvalue();
    if (item == nullptr || item->user_data() == nullptr || !self->topEnabled) return;
    const auto id = static_cast<WORD>(reinterpret_cast<uintptr_t>(item->user_data()));
    PostMessage(self->topHandle, WM_COMMAND, MAKEWPARAM(id, 0), 0);
  }

  // The menu bar follows the window's menu; the client area lies below it.
  void syncMenuBar() {
    const CMenu* menu = top.GetMenu();
    menuHeight = menu != nullptr ? kMenuBarHeight : 0;
    if (menu == nullptr) {
      if (menuBar != nullptr && menuBar->visible()) menuBar->hide();
      return;
    }
    if (menuBar == nullptr) {
      window->begin();
      menuBar = new Fl_Menu_Bar(0, 0, window->w(), kMenuBarHeight);
      window->end();
      menuBar->textfont(kFont);
      menuBar->textsize(FontSize());
      menuBar->box(FL_FLAT_BOX);
      menuBar->color(FL_WHITE);
      menuBar->callback(onMenuBar, this);
    }
    std::vector<Fl_Menu_Item> items;
    MenuStorage storage;
    std::string shape = MenuItems(*menu, items, storage);
    if (shape != menuShape) {
      menuShape = std::move(shape);
      menuItems = std::move(items);
      menuStorage = std::move(storage);
      menuBar->menu(menuItems.data());
      menuBar->redraw();
    }
    applyRect(*menuBar, RECT{0, 0, window->w(), kMenuBarHeight});
    if (!menuBar->visible()) menuBar->show();
  }

  static void onClose(Fl_Widget*, void* data) {
    auto* self = static_cast<Impl*>(data);
    if (self->dying) return;
    if (self->topEnabled) PostMessage(self->topHandle, WM_CLOSE, 0, 0);
  }

  // Drops the mirrors of owned windows that are gone, without reading those windows: an owned window's
  // object is known to live exactly while it is in the owner's list.
  // Widgets of children that are gone go first, so none draws a window object that is no more; handles
  // are never reused.
  void pruneChildren() {
    for (auto it = children.begin(); it != children.end();) {
      if (childByHandle(it->first) == nullptr) {
        window->remove(it->second.widget);
        Fl::delete_widget(it->second.widget);
        it = children.erase(it);
      } else {
        ++it;
      }
    }
  }

  void pruneOwned() {
    if (top.GetSafeHwnd() != nullptr) pruneChildren();
    const std::vector<CWnd*>& list = top.GetOwnedWindows();
    for (auto it = owned.begin(); it != owned.end();) {
      Impl* mirror = it->second.get();
      bool live = std::any_of(list.begin(), list.end(), [&](CWnd* w) { return w == &mirror->top; }) &&
                  mirror->top.GetSafeHwnd() == it->first;
      if (live) {
        mirror->pruneOwned();
        ++it;
      } else {
        retire(std::move(it->second));
        it = owned.erase(it);
      }
    }
  }

  // Drops the mirrors of dialogs without owner that are gone, without reading them: a window object
  // lives while it is among the thread's windows under the handle it was mirrored with.
  void pruneUnowned() {
    const std::vector<CWnd*> list = CWnd::GetUnownedWindows();
    for (auto it = unowned.begin(); it != unowned.end();) {
      Impl* mirror = it->second.get();
      bool live = std::any_of(list.begin(), list.end(), [&](CWnd* w) { return w == &mirror->top; }) &&
                  mirror->top.GetSafeHwnd() == it->first;
      if (live) {
        mirror->pruneOwned();
        ++it;
      } else {
        retire(std::move(it->second));
        it = unowned.erase(it);
      }
    }
  }

  // Mirrors the thread's shown dialogs without owner that no renderer shows as its own window.
  void syncUnowned();
  // Lets go of the mirror of this window, which a renderer of its own now shows.
  void dropUnowned(HWND handle) {
    for (auto it = unowned.begin(); it != unowned.end(); ++it) {
      if (it->first != handle) continue;
      retire(std::move(it->second));
      unowned.erase(it);
      return;
    }
  }

  void syncOwned() {
    pruneOwned();
    for (CWnd* w : top.GetOwnedWindows())
      if (w->GetSafeHwnd() != nullptr && !owned.contains(w->GetSafeHwnd()))
        owned.emplace(w->GetSafeHwnd(), std::make_unique<Impl>(*w, false));
    for (auto& [handle, mirror] : owned) mirror->sync();
  }

  void handleInputAll() {
    handleInput();
    // A handler run here may make or end dialogs: each mirror is looked up again before its turn.
    std::vector<HWND> handles;
    for (auto& [handle, mirror] : owned) handles.push_back(handle);
    for (HWND handle : handles)
      if (auto it = owned.find(handle); it != owned.end()) it->second->handleInputAll();
    handles.clear();
    for (auto& [handle, mirror] : unowned) handles.push_back(handle);
    for (HWND handle : handles) {
      auto it =
          std::find_if(unowned.begin(), unowned.end(), [handle](const auto& m) { return m.first == handle; });
      if (it != unowned.end()) it->second->handleInputAll();
    }
  }

  static void retire(std::unique_ptr<Impl> mirror);
  Fl_Widget* widgetFor(const CWnd& wnd) const;

  void fillTree(Fl_Tree& flTree, const CTreeCtrl& tree, HTREEITEM parent, Fl_Tree_Item* flParent) {
    for (HTREEITEM item = tree.GetChildItem(parent); item != nullptr; item = tree.GetNextSiblingItem(item)) {
      Fl_Tree_Item* added = flTree.add(flParent, tree.GetItemText(item).c_str());
      if (added == nullptr) continue;
      added->user_data(item);
      added->usericon(treePicture(tree, item));
      added->labelfont(FaceFor(tree.GetItemText(item)));
      added->labelsize(FontSize());
      fillTree(flTree, tree, item, added);
      if (tree.GetItemState(item, TVIS_EXPANDED) != 0)
        added->open();
      else
        added->close();
    }
  }

  // The node's picture from its tree's image list, made once per picture.
  Fl_Image* treePicture(const CTreeCtrl& tree, HTREEITEM item) {
    int image = -1, selected = -1;
    const CImageList* list = tree.GetImageList();
    if (list == nullptr || !tree.GetItemImage(item, image, selected)) return nullptr;
    std::shared_ptr<const imaging::Image> picture = list->GetPicture(image);
    if (picture == nullptr || picture->empty()) return nullptr;
    auto it = treePictures.find(picture.get());
    if (it == treePictures.end()) {
      auto shown = std::make_unique<Fl_RGB_Image>(picture->rgba.data(), picture->width, picture->height, 4);
      it = treePictures.emplace(picture.get(), TreePicture{picture, std::move(shown)}).first;
    }
    return it->second.shown.get();
  }

  CTreeCtrl* treeFor(HWND handle) const {
    for (CWnd* wnd : top.GetChildren()) {
      if (wnd->GetSafeHwnd() == handle) return dynamic_cast<CTreeCtrl*>(wnd);
    }
    return nullptr;
  }

  void syncTree(Child& child, CTreeCtrl& tree) {
    auto& flTree = static_cast<Fl_Tree&>(*child.widget);
    // The image list is part of what the tree shows.
    const CImageList* images = tree.GetImageList();
    std::string shape = std::to_string(reinterpret_cast<uintptr_t>(images)) + '/' +
                        std::to_string(images != nullptr ? images->GetImageCount() : 0) + '\n';
    treeShape(tree, TVI_ROOT, 0, shape);
    if (shape != child.shape) {
      child.shape = shape;
      // The focus item would be left pointing at a deleted item.
      flTree.set_item_focus(nullptr);
      if (auto* mirror = dynamic_cast<MirrorTree*>(&flTree)) mirror->customDraw.clear();
      flTree.clear_children(flTree.root());
      fillTree(flTree, tree, TVI_ROOT, flTree.root());
      flTree.redraw();
    }
    // The selection alone changes often (every click), so it is applied without a rebuild.
    Fl_Tree_Item* selected = nullptr;
    for (Fl_Tree_Item* item = flTree.first(); item != nullptr; item = flTree.next(item))
      if (item->user_data() != nullptr && item->user_data() == tree.GetSelectedItem()) selected = item;
    if (selected != nullptr)
      flTree.select_only(selected, 0);
    else
      flTree.deselect_all(nullptr, 0);
    applyItemColours(flTree, tree);
  }

  // Each node in the colours its tree's parent gives it in custom draw; the selected node's background
  // is the selection's colour.
  // Each node is painted through a recording context as the platform's tree paints it: the font the
  // custom draw selects is the node's, and what it draws into the row is kept for the tree to draw.
  static void applyItemColours(Fl_Tree& flTree, CTreeCtrl& tree) {
    const bool focused = Fl::focus() == &flTree;
    auto* mirror = dynamic_cast<MirrorTree*>(&flTree);
    bool changed = false;
    for (Fl_Tree_Item* item = flTree.first(); item != nullptr; item = flTree.next(item)) {
      if (item->user_data() == nullptr) continue;
      auto node = static_cast<HTREEITEM>(item->user_data());
      // The whole row, as the platform's tree hands it to custom draw.
      const int left = flTree.x() + Fl::box_dx(flTree.box());
      const int right = flTree.x() + flTree.w() - Fl::box_dw(flTree.box()) + Fl::box_dx(flTree.box()) - 2;
      const RECT rect{left, item->label_y(), right, item->label_y() + item->label_h()};
      CDC dc;
      const CTreeCtrl::ItemColours colours = tree.CustomDrawItem(node, dc.GetSafeHdc(), rect, focused);
      const Fl_Color text = flColour(colours.text);
      const Fl_Color background = flColour(colours.background);
      if (item->labelfgcolor() != text || item->labelbgcolor() != background) {
        item->labelfgcolor(text);
        item->labelbgcolor(background);
        changed = true;
      }
      const FontSpec& font = dc.GetCurrentFont();
      const Fl_Font face = FaceFor(item->label(), font.weight >= FW_BOLD ? FL_HELVETICA_BOLD : kFont);
      const Fl_Fontsize size =
          font.height != 0 ? static_cast<Fl_Fontsize>(std::abs(font.height)) : FontSize();
      if (item->labelfont() != face || item->labelsize() != size) {
        item->labelfont(face);
        item->labelsize(size);
        changed = true;
      }
      if (mirror != nullptr) {
        std::vector<mfc::PaintOp>& kept = mirror->customDraw[node];
        if (!sameDrawing(kept, dc.ops())) {
          kept = dc.ops();
          changed = true;
        }
      }
      if (node == tree.GetSelectedItem() && flTree.selection_color() != background) {
        flTree.selection_color(background);
        changed = true;
      }
    }
    if (changed) flTree.redraw();
  }

  static bool sameDrawing(const std::vector<mfc::PaintOp>& a, const std::vector<mfc::PaintOp>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const mfc::PaintOp& x, const mfc::PaintOp& y) {
                        return x.kind == y.kind && x.rect == y.rect && x.text == y.text &&
                               x.color == y.color && x.bkColor == y.bkColor && x.bkMode == y.bkMode;
                      });
  }

  // COLORREF is 0x00BBGGRR.
  static Fl_Color flColour(COLORREF colour) {
    return fl_rgb_color(static_cast<uchar>(colour & 0xFF), static_cast<uchar>((colour >> 8) & 0xFF),
                        static_cast<uchar>((colour >> 16) & 0xFF));
  }

  Child makeChild(CWnd& wnd, bool isTree) {
    bool shown = false;
    const RECT r = placement(wnd, shown);
    Fl_Widget* widget = nullptr;
    window->begin();
    std::unique_ptr<ControlView> view;
    if (!isTree)
      view = MakeControlView(wnd, r.left, r.top, std::max<LONG>(r.Width(), 1), std::max<LONG>(r.Height(), 1),
                             [this](HWND control) { focusRequests.push_back(control); });
    if (view != nullptr) {
      widget = view->widget();
    } else if (isTree) {
      auto* tree = new MirrorTree(r.left, r.top, r.Width(), r.Height(), *this, wnd.GetSafeHwnd());
      tree->showroot(0);
      tree->selectmode(FL_TREE_SELECT_SINGLE);
      tree->item_labelfont(kFont);
      tree->item_labelsize(FontSize());
      tree->callback(onTree, this);
      tree->when(FL_WHEN_CHANGED);
      widget = tree;
    } else if (dynamic_cast<CDialog*>(&wnd) != nullptr) {
      // A page: its own paint record on its area; its controls are drawn on their own.
      widget =
          new PaintSurface(r.left, r.top, std::max<LONG>(r.Width(), 1), std::max<LONG>(r.Height(), 1), wnd);
    } else {
      auto* button = new Fl_Button(r.left, r.top, r.Width(), r.Height());
      button->align(FL_ALIGN_CENTER | FL_ALIGN_WRAP);
      button->labelfont(kFont);
      button->labelsize(FontSize());
      button->callback(onButton, this);
      widget = button;
    }
    window->end();
    return Child{widget, isTree, {}, std::move(view)};
  }

  void sync() {
    syncing = true;
    if (top.GetSafeHwnd() == nullptr) {
      if (window != nullptr) window->hide();
      owned.clear();
      unowned.clear();
      syncing = false;
      return;
    }
    topEnabled = top.IsWindowEnabled() != 0;
    const RECT& r = top.GetWindowRect();
    if (window == nullptr) {
      window =
          new MirrorWindow(r.left, r.top, std::max<LONG>(r.Width(), 1), std::max<LONG>(r.Height(), 1), *this);
      window->callback(onClose, this);
      window->framed = !root;
      surface = new PaintSurface(0, 0, std::max<LONG>(r.Width(), 1), std::max<LONG>(r.Height(), 1), top);
      window->end();
    }
    syncMenuBar();
    // The bar stands above the client area, which stays where the window's rectangle says: a point of
    // the client area turned into screen coordinates (a popup at a button's corner) is where it shows.
    applyRect(*window, RECT{r.left, r.top - menuHeight, r.right, r.bottom});
    const RECT client = top.GetClientRect();
    applyRect(*surface, RECT{0, menuHeight, client.right, client.bottom + menuHeight});
    if (surface->Changed()) surface->redraw();
    applyLabel(*window, top.GetWindowText());
    // The window's icon, big or small, for the window manager (FLTK keeps a copy).
    HICON__* icon = top.GetIcon(TRUE) != nullptr ? top.GetIcon(TRUE) : top.GetIcon(FALSE);
    if (icon != shownIcon) {
      shownIcon = icon;
      if (icon != nullptr && icon->image != nullptr && !icon->image->empty()) {
        const Fl_RGB_Image picture(icon->image->rgba.data(), icon->image->width, icon->image->height, 4);
        window->icon(&picture);
      } else {
        window->icon(static_cast<const Fl_RGB_Image*>(nullptr));
      }
    }

    pruneChildren();
    std::vector<CWnd*> all;
    descendants(top, all);
    for (CWnd* wnd : all) {
      auto* tree = dynamic_cast<CTreeCtrl*>(wnd);
      auto it = children.find(wnd->GetSafeHwnd());
      if (it == children.end())
        it = children.emplace(wnd->GetSafeHwnd(), makeChild(*wnd, tree != nullptr)).first;
      Fl_Widget& widget = *it->second.widget;
      bool shown = false;
      RECT r = placement(*wnd, shown);
      // A drop list keeps the height of its edit line.
      if (dynamic_cast<CComboBox*>(wnd) != nullptr) r.bottom = r.top + std::min<LONG>(r.Height(), widget.h());
      applyRect(widget, r);
      applyFlags(widget, *wnd);
      if (auto* surface = dynamic_cast<PaintSurface*>(&widget); surface != nullptr && surface->Changed())
        surface->redraw();
      if (it->second.view != nullptr)
        it->second.view->Sync(*wnd);
      else if (tree != nullptr)
        syncTree(it->second, *tree);
      else if (dynamic_cast<CDialog*>(wnd) == nullptr)
        applyLabel(widget, wnd->GetWindowText());
      if (shown && !widget.visible())
        widget.show();
      else if (!shown && widget.visible())
        widget.hide();
    }
    // A window the program minimised is iconised once and shown again when the program restores it;
    // one the person minimised through the window manager is left as it is.
    if (top.IsWindowVisible() && top.IsIconic()) {
      if (!iconised) window->iconize();
      iconised = true;
    } else if (top.IsWindowVisible() && (!window->shown() || iconised)) {
      window->show();
      iconised = false;
    } else if (!top.IsWindowVisible() && window->shown()) {
      window->hide();
      iconised = false;
    }
    window->redraw();
    syncing = false;
    if (trayFace != nullptr) trayFace->Sync();
    syncOwned();
    if (showsUnowned) syncUnowned();
    if (root) keepKeysOnTheActiveWindow();
  }

  // The window that takes the keyboard: the deepest shown, enabled window among this one and those it
  // owns (a modal dialog over its disabled owner).
  Impl* activeMirror() {
    // The dialog without owner made last comes first: it came up over the others.
    for (auto it = unowned.rbegin(); it != unowned.rend(); ++it)
      if (Impl* found = it->second->activeMirror()) return found;
    for (auto& [handle, mirror] : owned)
      if (Impl* found = mirror->activeMirror()) return found;
    return window != nullptr && window->shown() && topEnabled && top.IsWindowVisible() ? this : nullptr;
  }

  // FLTK's keyboard focus may lie in a window that has since been disabled (the owner of a dialog that
  // opened) or has gone: the keys would be lost there, so they go to the active window instead.
  void keepKeysOnTheActiveWindow() {
    Impl* active = activeMirror();
    if (active == nullptr) return;
    // A window that becomes the active one (a dialog that opened, its owner after it closed) gets the
    // X server's keyboard focus once it is on the screen, as a window manager gives it.
    if (active->window != keyWindow && TakeKeyboard(*active->window)) keyWindow = active->window;
    Fl_Widget* focus = Fl::focus();
    if (focus != nullptr && active->window->contains(focus)) return;
    if (focus != nullptr && !inDisabledMirror(focus).value_or(false)) return;
    Fl::focus(active->window);
  }

  // Whether the widget lies in the window of a mirror that takes no input; nothing when it lies in none
  // of them.
  std::optional<bool> inDisabledMirror(Fl_Widget* widget) {
    if (window != nullptr && window->contains(widget)) return !topEnabled;
    for (auto& [handle, mirror] : owned)
      if (std::optional<bool> found = mirror->inDisabledMirror(widget)) return found;
    for (auto& [handle, mirror] : unowned)
      if (std::optional<bool> found = mirror->inDisabledMirror(widget)) return found;
    return std::nullopt;
  }

  void handleInput() {
    if (trayFace != nullptr) trayFace->TakeInput();
    if (userRect && top.GetSafeHwnd() != nullptr && !(*userRect == top.GetWindowRect()))
      top.MoveWindow(*userRect);
    userRect.reset();
    std::vector<HWND> takenFocus;
    takenFocus.swap(focusRequests);
    for (HWND handle : takenFocus)
      if (CWnd* wnd = childByHandle(handle); wnd != nullptr && wnd->IsWindowEnabled()) wnd->SetFocus();
    std::vector<TreeClick> takenClicks;
    takenClicks.swap(clicks);
    std::vector<TreeToggle> takenToggles;
    takenToggles.swap(toggles);
    for (const TreeToggle& t : takenToggles) {
      if (auto* tree = dynamic_cast<CTreeCtrl*>(childByHandle(t.tree)))
        tree->Expand(t.item, t.open ? TVE_EXPAND : TVE_COLLAPSE);
    }
    for (const TreeClick& c : takenClicks) {
      auto* tree = dynamic_cast<CTreeCtrl*>(childByHandle(c.tree));
      if (tree == nullptr) continue;
      if (c.code != kSelectOnly) {
        tree->Click(c.item, c.code);
      } else if (std::none_of(takenClicks.begin(), takenClicks.end(), [&c](const TreeClick& o) {
                   return o.tree == c.tree && o.code != kSelectOnly;
                 })) {
        // The selection FLTK makes while handling a click is the click's business (a right click keeps it).
        tree->SelectItem(c.item);
      }
    }
  }
};

void MirrorWindow::resize(int x, int y, int w, int h) {
  Fl_Double_Window::resize(x, y, w, h);
  if (!impl_.syncing && !impl_.dying) impl_.userRect = RECT{x, y + impl_.menuHeight, x + w, y + h};
}

namespace {

// The virtual-key code of FLTK's key, or 0 for a key the system has no use for.
WPARAM virtualKey(int key) {
  switch (key) {
    case FL_Enter:
    case FL_KP_Enter:
      return VK_RETURN;
    case FL_Escape:
      return VK_ESCAPE;
    case FL_Tab:
      return VK_TAB;
    case FL_BackSpace:
      return VK_BACK;
    case FL_Delete:
      return VK_DELETE;
    case FL_Left:
      return VK_LEFT;
    case FL_Right:
      return VK_RIGHT;
    case FL_Up:
      return VK_UP;
    case FL_Down:
      return VK_DOWN;
    case FL_Home:
      return VK_HOME;
    case FL_End:
      return VK_END;
    case FL_Shift_L:
    case FL_Shift_R:
      return VK_SHIFT;
    default:
      break;
  }
  if (key >= 'a' && key <= 'z') return static_cast<WPARAM>(key - 'a' + 'A');
  if ((key >= '0' && key <= '9') || key == ' ') return static_cast<WPARAM>(key);
  if (key >= FL_KP + '0' && key <= FL_KP + '9') return static_cast<WPARAM>(key - FL_KP);
  // Punctuation keys have codes of their own: as its character '.' would be the Delete key's code and
  // '\'' the Right arrow's. Their WM_CHAR carries the character.
  switch (key) {
    case ';':
      return VK_OEM_1;
    case '=':
      return VK_OEM_PLUS;
    case ',':
      return VK_OEM_COMMA;
    case '-':
      return VK_OEM_MINUS;
    case '.':
      return VK_OEM_PERIOD;
    case '/':
      return VK_OEM_2;
    case '`':
      return VK_OEM_3;
    case '[':
      return VK_OEM_4;
    case '\\':
      return VK_OEM_5;
    case ']':
      return VK_OEM_6;
    case '\'':
      return VK_OEM_7;
    default:
      return 0;
  }
}

// The characters a key press types, as WM_CHAR takes them.
std::vector<char32_t> typedCharacters(int key, const char* text, int length) {
  switch (key) {
    case FL_Enter:
    case FL_KP_Enter:
      return {U'\r'};
    case FL_Escape:
      return {U'\x1b'};
    case FL_Tab:
      return {U'\t'};
    case FL_BackSpace:
      return {U'\b'};
    default:
      break;
  }
  std::vector<char32_t> out;
  for (int i = 0; i < length;) {
    int used = 0;
    unsigned ch = fl_utf8decode(text + i, text + length, &used);
    if (used <= 0) break;
    if (ch >= 0x20 && ch != 0x7F) out.push_back(static_cast<char32_t>(ch));
    i += used;
  }
  return out;
}

}  // namespace

int MirrorWindow::handle(int event) {
  if (impl_.dying) return Fl_Double_Window::handle(event);
  switch (event) {
    case FL_PUSH:
    case FL_RELEASE:
    case FL_DRAG:
    case FL_MOUSEWHEEL:
    case FL_KEYBOARD:
    case FL_KEYUP:
    case FL_SHORTCUT:
      if (!impl_.topEnabled) return 1;
      break;
    default:
      break;
  }
  // FLTK sends keys to its focus widget wherever it lies: a click in this window brings them here
  // (a widget that wants the focus for itself, the tree, takes it while handling the press), and the X
  // server's keyboard focus too, as a window manager gives it on a click.
  if (event == FL_PUSH) {
    if (Fl::focus() == nullptr || !contains(Fl::focus())) Fl::focus(this);
    TakeKeyboard(*this);
  }
  // The cursor follows the mouse, so a menu a click opens appears under it.
  if (event == FL_PUSH || event == FL_MOVE || event == FL_DRAG)
    SetCursorPos(Fl::event_x_root(), Fl::event_y_root());
  if (event == FL_KEYBOARD) {
    HWND target = impl_.keyTarget();
    WPARAM vk = virtualKey(Fl::event_key());
    if (vk != 0) PostMessage(target, WM_KEYDOWN, vk, 0);
    for (char32_t ch : typedCharacters(Fl::event_key(), Fl::event_text(), Fl::event_length()))
      PostMessage(target, WM_CHAR, ch, 0);
    return 1;
  }
  // Only Shift's release matters to the system (Shift+Tab, selecting in an edit).
  if (event == FL_KEYUP) {
    if (virtualKey(Fl::event_key()) == VK_SHIFT) PostMessage(impl_.keyTarget(), WM_KEYUP, VK_SHIFT, 0);
    return 1;
  }
  if (event == FL_SHORTCUT && Fl::event_key() == FL_Escape) return 1;
  return Fl_Double_Window::handle(event);
}

int MirrorTree::handle(int event) {
  if (impl_.dying) return Fl_Tree::handle(event);
  if (event == FL_MOVE || event == FL_ENTER) {
    // The node under the pointer shows the tip its tree's parent gives for it, asked at once as the
    // platform's tree asks while it handles the mouse (the handler only reads state).
    const Fl_Tree_Item* item = find_clicked();
    CTreeCtrl* tree = impl_.treeFor(handle_);
    const std::string tip =
        item != nullptr && item->user_data() != nullptr && tree != nullptr
            ? tree->GetInfoTip(static_cast<HTREEITEM>(const_cast<void*>(item->user_data())))
            : std::string();
    if (tip != (tooltip() == nullptr ? "" : tooltip())) {
      copy_tooltip(tip.empty() ? nullptr : tip.c_str());
      Fl_Tooltip::font(FaceFor(tip));
      Fl_Tooltip::enter_area(this, 0, 0, w(), h(), tooltip());
    }
  } else if (event == FL_PUSH) {
    if (Fl_Tree_Item* item = find_clicked(); item != nullptr && item->user_data() != nullptr) {
      UINT code = Fl::event_button() == FL_RIGHT_MOUSE ? NM_RCLICK
                  : Fl::event_clicks() > 0             ? NM_DBLCLK
                                                       : NM_CLICK;
      impl_.noteClick(handle_, static_cast<HTREEITEM>(item->user_data()), code);
    }
  }
  return Fl_Tree::handle(event);
}

namespace {

// The renderers of this thread, for the modal loops' waits.
thread_local std::vector<Renderer::Impl*> t_roots;
// Mirrors of windows that went while input was being handled: deleted once no handler runs.
thread_local std::vector<std::unique_ptr<Renderer::Impl>> t_retired;
thread_local int t_handlingInput = 0;

void handleInput(Renderer::Impl& impl) {
  ++t_handlingInput;
  impl.handleInputAll();
  --t_handlingInput;
}

void buryRetired() {
  if (t_handlingInput == 0) t_retired.clear();
}

// A modal loop's wait while renderers exist: they are synced, FLTK runs for a short while (less when
// input arrives), and their input is turned into messages. The loop then looks at its queue again.
void idleWait(ULONGLONG deadline) {
  for (Renderer::Impl* impl : std::vector<Renderer::Impl*>(t_roots)) impl->sync();
  buryRetired();
  double seconds = 0.05;
  if (deadline != win32::kNoDeadline) {
    ULONGLONG now = win32::clock().tickCount();
    seconds = std::min(seconds, deadline > now ? static_cast<double>(deadline - now) / 1000.0 : 0.0);
  }
  Fl::wait(seconds);
  for (Renderer::Impl* impl : std::vector<Renderer::Impl*>(t_roots))
    if (std::find(t_roots.begin(), t_roots.end(), impl) != t_roots.end()) handleInput(*impl);
}

}  // namespace

void Renderer::Impl::retire(std::unique_ptr<Impl> mirror) {
  if (mirror->window != nullptr) mirror->window->hide();
  t_retired.push_back(std::move(mirror));
}

void Renderer::Impl::syncUnowned() {
  pruneUnowned();
  for (CWnd* w : CWnd::GetUnownedWindows()) {
    // Only dialogs: the program's other windows without owner are its hidden helpers (timers, queues).
    const HWND handle = w->GetSafeHwnd();
    if (handle == nullptr || dynamic_cast<CDialog*>(w) == nullptr || !w->IsWindowVisible()) continue;
    if (std::any_of(t_roots.begin(), t_roots.end(), [w](const Impl* r) { return &r->top == w; })) continue;
    if (std::any_of(unowned.begin(), unowned.end(), [handle](const auto& m) { return m.first == handle; }))
      continue;
    unowned.emplace_back(handle, std::make_unique<Impl>(*w, false));
  }
  for (auto& [handle, mirror] : unowned) mirror->sync();
}

Renderer::Renderer(CWnd& top) : impl_(std::make_unique<Impl>(top, true)) {
  if (t_roots.empty()) {
    if (CWinThread* thread = AfxGetThread()) thread->SetIdleWait(idleWait);
    impl_->trayFace = std::make_unique<TrayFace>();
    impl_->showsUnowned = true;
  }
  // A window shown as another renderer's dialog without owner is this renderer's own from now on.
  for (Impl* other : t_roots) other->dropUnowned(top.GetSafeHwnd());
  t_roots.push_back(impl_.get());
  impl_->sync();
}

Renderer::~Renderer() {
  std::erase(t_roots, impl_.get());
  if (t_roots.empty())
    if (CWinThread* thread = AfxGetThread()) thread->SetIdleWait(nullptr);
  impl_.reset();
  buryRetired();
}

void Renderer::Sync() {
  impl_->sync();
}

int Renderer::WaitAndPump(double seconds) {
  // Nothing the program destroyed since the last turn is drawn.
  impl_->pruneOwned();
  impl_->pruneUnowned();
  buryRetired();
  Fl::wait(seconds);
  handleInput(*impl_);
  int dispatched = 0;
  if (CWinThread* thread = AfxGetThread()) dispatched = thread->PumpPending();
  impl_->sync();
  buryRetired();
  Fl::flush();
  return dispatched;
}

BOOL Renderer::Post(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  BOOL posted = ::PostMessage(window, message, wParam, lParam);
  if (posted) Fl::awake();
  return posted;
}

Fl_Widget* Renderer::Impl::widgetFor(const CWnd& wnd) const {
  if (&wnd == &top) return window;
  if (auto it = children.find(wnd.GetSafeHwnd()); it != children.end()) return it->second.widget;
  for (const auto& [handle, mirror] : owned)
    if (Fl_Widget* widget = mirror->widgetFor(wnd)) return widget;
  for (const auto& [handle, mirror] : unowned)
    if (Fl_Widget* widget = mirror->widgetFor(wnd)) return widget;
  return nullptr;
}

Fl_Widget* Renderer::WidgetFor(const CWnd& wnd) const {
  return impl_->widgetFor(wnd);
}

bool Renderer::ScreenRect(const CWnd& wnd, HTREEITEM item, RECT& out) const {
  Fl_Widget* widget = impl_->widgetFor(wnd);
  if (widget == nullptr || !widget->visible_r()) return false;
  Fl_Window* window = widget->as_window() != nullptr ? widget->as_window() : widget->window();
  if (window == nullptr || !window->shown()) return false;
  if (item == nullptr) {
    out = widget == window ? RECT{window->x_root(), window->y_root(), window->x_root() + window->w(),
                                  window->y_root() + window->h()}
                           : RECT{window->x_root() + widget->x(), window->y_root() + widget->y(),
                                  window->x_root() + widget->x() + widget->w(),
                                  window->y_root() + widget->y() + widget->h()};
    return true;
  }
  auto* tree = dynamic_cast<Fl_Tree*>(widget);
  if (tree == nullptr) return false;
  for (Fl_Tree_Item* node = tree->first(); node != nullptr; node = tree->next(node)) {
    if (node->user_data() != item) continue;
    if (!node->visible_r() || node->label_w() <= 0) return false;
    out = RECT{window->x_root() + node->label_x(), window->y_root() + node->label_y(),
               window->x_root() + node->label_x() + node->label_w(),
               window->y_root() + node->label_y() + node->label_h()};
    return true;
  }
  return false;
}

}  // namespace mfc_fltk
