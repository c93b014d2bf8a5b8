/*
 * Draws a row of tray icons in a small borderless window at the screen's bottom right and passes
 * mouse presses on them back to the tray. Sync reads the current icon list and brings the window,
 * its boxes, tips and pictures in line with it. A press only queues a Click in Impl; TakeInput
 * later hands the queue to tray::mouse. Sync and IconMiddle derive positions from the same pitch
 * and screen metrics, so they must change together.
 */
#include "platform/mfc/fltk/tray_face.h"
#include "platform/mfc/fltk/font.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/Fl_Tooltip.H>
#include <FL/fl_draw.H>

#include <string>
#include <vector>

#include "platform/imaging/image.h"
#include "platform/mfc/gdi.h"
#include "platform/mfc/screen.h"
#include "platform/mfc/tray.h"

namespace mfc_fltk {
namespace {

// As tray::mouse places the cursor: icons 24 pixels apart, the first at the right edge.
constexpr int kPitch = 24;
constexpr int kIconSize = 16;

// Units below 0x80 give one byte, those below 0x800 two, the rest three: U+00E9 becomes C3 A9.
std::string utf8(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

struct TrayFace::Impl {
  struct Click {
    HWND window;
    UINT id;
    UINT mouse;
  };

  class IconBox : public Fl_Box {
   public:
    IconBox(int x, int y, Impl& impl) : Fl_Box(x, y, kPitch, kPitch), impl_(impl) { box(FL_FLAT_BOX); }
    void draw() override {
      draw_box();
      if (picture != nullptr)
        picture->draw(x() + (w() - kIconSize) / 2, y() + (h() - kIconSize) / 2);
      else {
        fl_color(FL_DARK3);
        fl_rect(x() + 4, y() + 4, w() - 8, h() - 8);
      }
    }
    int handle(int event) override {
      if (event == FL_PUSH) {
        // event_clicks is 0 for a first press, so a double click queues WM_LBUTTONDOWN and then
        // WM_LBUTTONDBLCLK.
        const UINT mouse = Fl::event_button() == FL_RIGHT_MOUSE ? WM_RBUTTONDOWN
                           : Fl::event_clicks() > 0             ? WM_LBUTTONDBLCLK
                                                                : WM_LBUTTONDOWN;
        // Window and id are copied, so the click stays usable if sync replaces the boxes before
        // takeInput runs.
        impl_.clicks.push_back({window_, id, mouse});
        return 1;
      }
      if (event == FL_RELEASE) return 1;
      return Fl_Box::handle(event);
    }
    HWND window_ = nullptr;
    UINT id = 0;
    HICON__* icon = nullptr;
    std::shared_ptr<const imaging::Image> pixels;
    std::unique_ptr<Fl_Image> picture;

   private:
    Impl& impl_;
  };

  ~Impl() {
    if (window != nullptr) {
      window->hide();
      delete window;
    }
  }

  void sync() {
    const std::vector<tray::Icon> icons = tray::icons();
    if (icons.empty()) {
      if (window != nullptr && window->shown()) window->hide();
      shownCount = 0;
      return;
    }
    // Three icons on a 1920 by 1080 screen give width 72, so the window sits at 1848, 1056 and the
    // first icon's box at x 48 inside it.
    const int width = kPitch * static_cast<int>(icons.size());
    const int x = GetSystemMetrics(SM_CXSCREEN) - width;
    const int y = GetSystemMetrics(SM_CYSCREEN) - kPitch;
    if (window == nullptr) {
      window = new Fl_Double_Window(x, y, width, kPitch);
      window->end();
      window->clear_border();
      // Above the program's windows and never placed by a window manager: it is the task bar's corner.
      window->set_override();
      window->color(FL_DARK2);
    }
    if (boxes.size() != icons.size()) {
      for (IconBox* box : boxes) {
        // Taken out of the window first; FLTK then deletes the box later, from its event loop, not
        // at once.
        window->remove(box);
        Fl::delete_widget(box);
      }
      boxes.clear();
      window->begin();
      // The first icon added sits at the right edge.
      for (size_t i = 0; i < icons.size(); ++i)
        boxes.push_back(new IconBox(width - kPitch * static_cast<int>(i + 1), 0, *this));
      window->end();
    }
    if (window->x() != x || window->y() != y || window->w() != width) window->resize(x, y, width, kPitch);
    for (size_t i = 0; i < icons.size(); ++i) {
      IconBox& box = *boxes[i];
      box.window_ = icons[i].window;
      box.id = icons[i].id;
      const std::string tip = utf8(icons[i].tip);
      if (tip != (box.tooltip() != nullptr ? box.tooltip() : "")) {
        box.copy_tooltip(tip.c_str());
        // Tips share one face: the program's language is the same in all of them.
        Fl_Tooltip::font(FaceFor(tip));
      }
      // Compared by handle, so the picture is scaled again only for another icon or a new box.
      if (icons[i].icon != box.icon) {
        box.icon = icons[i].icon;
        box.pixels = box.icon != nullptr ? box.icon->image : nullptr;
        box.picture.reset();
        if (box.pixels != nullptr && !box.pixels->empty()) {
          // This image only borrows the RGBA bytes; the box keeps the copy scaled to 16 by 16.
          Fl_RGB_Image full(box.pixels->rgba.data(), box.pixels->width, box.pixels->height, 4);
          box.picture.reset(full.copy(kIconSize, kIconSize));
        }
        box.redraw();
      }
    }
    // Shown, and raised above the windows shown since whenever the icons change.
    if (!window->shown() || icons.size() != shownCount) window->show();
    shownCount = icons.size();
  }

  void takeInput() {
    std::vector<Click> taken;
    // Swapped out first, so clicks queued while a handler runs wait for the next call and the
    // loop's vector stays unchanged.
    taken.swap(clicks);
    for (const Click& c : taken) tray::mouse(c.window, c.id, c.mouse);
  }

  Fl_Double_Window* window = nullptr;
  // Owned by the window, which deletes its children with itself.
  std::vector<IconBox*> boxes;
  std::vector<Click> clicks;
  // Icon count at the last sync; a different count makes sync raise the window again.
  size_t shownCount = 0;
};

TrayFace::TrayFace() : impl_(std::make_unique<Impl>()) {}
// Defaulted here, where Impl is complete, as unique_ptr needs to delete it.
TrayFace::~TrayFace() = default;

void TrayFace::Sync() {
  impl_->sync();
}

void TrayFace::TakeInput() {
  impl_->takeInput();
}

bool TrayFace::Shown() const {
  return impl_->window != nullptr && impl_->window->shown() && impl_->window->visible();
}

void TrayFace::IconMiddle(int index, int& x, int& y) const {
  x = GetSystemMetrics(SM_CXSCREEN) - kPitch * (index + 1) + kPitch / 2;
  y = GetSystemMetrics(SM_CYSCREEN) - kPitch / 2;
}

}  // namespace mfc_fltk
