/*
 * Builds FLTK widgets for one window and its sheet and keeps them in step with the appkit objects.
 * The constructor makes one widget per view and records each pair as a Mirror; sync() then
 * compares every pair and touches only what differs. Clicks travel the other way, as calls posted
 * to the application's run loop. The application, the window and the sheet are held by reference
 * and must outlive the renderer.
 */
#include "platform/appkit/fltk/renderer.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Return_Button.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/Xlib.h>

#include <vector>

#include "platform/imaging/codecs.h"

namespace appkit_fltk {
namespace {

struct Mirror {
  appkit::View* view;
  Fl_Widget* widget;
  // The text last given to the widget; sync() compares against it to avoid needless redraws.
  std::string label;  // FLTK keeps a pointer to the label
};

}  // namespace

bool DisplayAvailable() {
  // Tried once per process: later calls return the first result, even if a display appears or goes
  // away afterwards.
  static const bool available = [] {
    Display* probe = XOpenDisplay(nullptr);
    if (probe == nullptr) return false;
    // The probe stays connected until FLTK's connection is open: an X server that resets when its last
    // client leaves would refuse FLTK in between.
    fl_open_display();
    XCloseDisplay(probe);
    return true;
  }();
  return available;
}

struct Renderer::Impl {
  appkit::Application& app;
  appkit::Window& window;
  appkit::Window& sheet;
  std::unique_ptr<Fl_Double_Window> top;
  Fl_Group* sheetGroup = nullptr;
  std::vector<std::unique_ptr<Mirror>> mirrors;
  std::string title;

  Impl(appkit::Application& a, appkit::Window& w, appkit::Window& s) : app(a), window(w), sheet(s) {}

  // New FLTK widgets join the group that is currently open, so this must run between that group's
  // creation and its end(). Child positions count from the window, not from the group, which is
  // why the sheet's controls need dx.
  void addControls(appkit::Window& source, int dx, int dy) {
    for (const auto& view : source.views()) {
      appkit::Rect f = view->frame();
      auto mirror = std::make_unique<Mirror>();
      mirror->view = view.get();
      if (auto* button = dynamic_cast<appkit::Button*>(view.get())) {
        Fl_Button* widget = view->name() == "InstallBtn" || view->name() == "FinishBtn"
                                ? new Fl_Return_Button(f.x + dx, f.y + dy, f.width, f.height)
                                : new Fl_Button(f.x + dx, f.y + dy, f.width, f.height);
        widget->labelsize(13);
        widget->callback(
            [](Fl_Widget*, void* data) {
              auto* self = static_cast<std::pair<Impl*, appkit::Button*>*>(data);
              appkit::Button* target = self->second;
              // The click is only queued here. The posted call holds the button and not the
              // renderer, so it may run after the renderer is gone, but the button must still
              // exist then.
              self->first->app.runLoop().post([target] { target->performClick(); });
            },
            new std::pair<Impl*, appkit::Button*>(this, button));
        mirror->widget = widget;
      } else {
        auto* box = new Fl_Box(f.x + dx, f.y + dy, f.width, f.height);
        box->align(FL_ALIGN_INSIDE | FL_ALIGN_TOP_LEFT | FL_ALIGN_WRAP);
        box->labelsize(view->name() == "TextField1" ? 15 : 13);
        if (view->name() == "TextField1") box->labelfont(FL_HELVETICA_BOLD);
        mirror->widget = box;
      }
      mirrors.push_back(std::move(mirror));
    }
  }
};

Renderer::Renderer(appkit::Application& application, appkit::Window& window, appkit::Window& sheet)
    : impl_(std::make_unique<Impl>(application, window, sheet)) {
  appkit::Rect frame = window.frame();
  impl_->top = std::make_unique<Fl_Double_Window>(frame.width, frame.height);
  impl_->top->color(fl_rgb_color(236, 236, 236));
  impl_->addControls(window, 0, 0);
  appkit::Rect sheetFrame = sheet.frame();
  // Centres the sheet: in a window 600 wide a sheet of 400 starts at x = 100, and its control at x
  // = 20 is drawn at 120.
  int sx = (frame.width - sheetFrame.width) / 2;
  impl_->sheetGroup = new Fl_Group(sx, 0, sheetFrame.width, sheetFrame.height);
  impl_->sheetGroup->box(FL_UP_BOX);
  impl_->sheetGroup->color(fl_rgb_color(246, 246, 246));
  impl_->addControls(sheet, sx, 0);
  impl_->sheetGroup->end();
  impl_->top->end();
  // A new FLTK group is visible, so this first sync hides the sheet's group before the window
  // shows unless the sheet is already attached.
  sync();
  impl_->top->show();
}

Renderer::~Renderer() {
  // The callback pairs are reachable only through the widgets' user data, so they are freed before
  // the window deletes its child widgets. The cast reads the view, which must still be alive.
  for (auto& mirror : impl_->mirrors)
    if (dynamic_cast<appkit::Button*>(mirror->view)) delete static_cast<std::pair<Impl*, appkit::Button*>*>(mirror->widget->user_data());
  impl_->top->hide();
  impl_->top.reset();
  // Sends the pending requests to the X server, so the window disappears even if no pump()
  // follows.
  Fl::flush();
}

void Renderer::sync() {
  Impl& impl = *impl_;
  if (impl.title != impl.window.title()) {
    impl.title = impl.window.title();
    impl.top->copy_label(impl.title.c_str());
  }
  for (auto& mirror : impl.mirrors) {
    std::string label;
    bool enabled = true;
    if (auto* button = dynamic_cast<appkit::Button*>(mirror->view)) {
      label = button->title();
      enabled = button->isEnabled();
    } else if (auto* field = dynamic_cast<appkit::TextField*>(mirror->view)) {
      label = field->stringValue();
    }
    if (label != mirror->label) {
      mirror->label = label;
      mirror->widget->copy_label(label.c_str());
      mirror->widget->redraw();
    }
    if (enabled != (mirror->widget->active() != 0)) {
      enabled ? mirror->widget->activate() : mirror->widget->deactivate();
    }
  }
  // Attachment alone decides: the sheet's own visible flag is not consulted, and a different sheet
  // attached to the window is not drawn.
  bool sheetShown = impl.window.attachedSheet() == &impl.sheet;
  if (sheetShown != (impl.sheetGroup->visible() != 0)) {
    sheetShown ? impl.sheetGroup->show() : impl.sheetGroup->hide();
    impl.top->redraw();
  }
  if (impl.window.isVisible() != (impl.top->shown() != 0)) impl.window.isVisible() ? impl.top->show() : impl.top->hide();
}

// A click handled here changes nothing yet; its effect shows in the first sync after the
// application's loop has run the action.
void Renderer::pump(double seconds) {
  Fl::wait(seconds);
  sync();
}

bool Renderer::savePng(const std::string& path) {
  Fl_Double_Window* window = impl_->top.get();
  if (!window->shown()) return false;
  sync();
  window->redraw();
  // Paints now, so that the pixels read back show the state just synced and not the previous
  // drawing.
  Fl::flush();
  window->make_current();
  const int width = window->w(), height = window->h();
  // With no alpha requested FLTK returns three bytes per pixel in an array from new[], which the
  // caller must free.
  std::unique_ptr<uchar[]> pixels(fl_read_image(nullptr, 0, 0, width, height));
  if (!pixels) return false;
  imaging::Image image;
  image.width = width;
  image.height = height;
  image.rgba.resize(static_cast<size_t>(width) * height * 4);
  // Widens RGB to RGBA, fully opaque: pixel 2 is read from bytes 6 to 8 and written to bytes 8 to
  // 10, with 0xFF in byte 11.
  for (size_t i = 0, n = static_cast<size_t>(width) * height; i < n; ++i) {
    image.rgba[i * 4] = pixels[i * 3];
    image.rgba[i * 4 + 1] = pixels[i * 3 + 1];
    image.rgba[i * 4 + 2] = pixels[i * 3 + 2];
    image.rgba[i * 4 + 3] = 0xFF;
  }
  return imaging::SavePng(path, image);
}

}  // namespace appkit_fltk
