/*
 * Shows the controls as FLTK widgets and turns mouse input on them into control messages.
 * MakeControlView picks a view by the control's class; the view's Sync then copies text, state and
 * colours from the control into the widget, which draws from those copies. Input runs the other
 * way: a widget posts a message to its control's handle, and the result appears at a later Sync.
 * Text and address fields also ask for the focus through FocusRequest. Popup menus are separate:
 * MenuItems flattens a CMenu into FLTK's item array, and PopupMenu runs it until it closes.
 */
#include "platform/mfc/fltk/control_views.h"
#include "platform/mfc/fltk/font.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Menu_Item.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/Fl_Round_Button.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "platform/imaging/image.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/dc.h"
#include "platform/mfc/gdi.h"
#include "platform/mfc/list_ctrl.h"

namespace mfc_fltk {
namespace {

// Pixel sizes shared by drawing, scrolling and hit testing in ReportList, which must agree. A
// 16-pixel image in an 18-pixel row leaves one pixel above and below.
constexpr int kListHeaderHeight = 20;
constexpr int kListRowHeight = 18;
constexpr int kListImageSize = 16;
constexpr int kScrollBarWidth = 14;

// Posted rather than sent, so the control's handler runs later from the queue and not inside the
// FLTK event that caused it. A handler may then destroy the control without pulling the widget
// away under its own handle().
void post(HWND control, UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
  PostMessage(control, message, wParam, lParam);
}

// The widget takes its own copy, since callers pass temporaries. An unchanged label is left alone,
// which spares a copy and a redraw at each sync.
void setLabel(Fl_Widget& widget, const std::string& text) {
  if (widget.label() == nullptr || text != widget.label()) widget.copy_label(text.c_str());
}

// Labels are drawn as given: '&' and '@' are no markup in the system's texts.
void plainLabel(Fl_Widget& widget) {
  widget.labelfont(kFont);
  widget.labelsize(FontSize());
  widget.labeltype(FL_NORMAL_LABEL);
}

// The font and colours a control is drawn with: what its parent answers to the control-colour message,
// as the platform asks before drawing it.
struct Look {
  bool fill = false;  // the parent gave a brush: its colour lies behind the control
  Fl_Color back = FL_BACKGROUND_COLOR;
  Fl_Color ink = FL_FOREGROUND_COLOR;
  Fl_Font face = kFont;
  Fl_Fontsize size = FontSize();
};

Fl_Color flColor(COLORREF c) {
  return fl_rgb_color(GetRValue(c), GetGValue(c), GetBValue(c));
}

// The face is DejaVu Sans, bold as the font asks, or the CJK face for a text that needs it.
Look lookOf(CWnd& control, UINT kind, const std::string& text) {
  mfc::ControlColours colours = mfc::QueryControlColours(control, kind);
  Look look;
  look.fill = colours.answered;
  look.back = flColor(colours.brush);
  look.ink = flColor(colours.text);
  look.face = FaceFor(text, colours.font.weight >= FW_BOLD ? FL_HELVETICA_BOLD : kFont);
  // A font height may be negative, as in a LOGFONT, where the sign tells character height from
  // cell height. Here -13 gives size 13, and 0 keeps FontSize().
  if (colours.font.height != 0) look.size = static_cast<Fl_Fontsize>(std::abs(colours.font.height));
  return look;
}

void drawText(const std::string& text, int x, int y, int w, int h, Fl_Align align, Fl_Color color,
              Fl_Font face = kFont, Fl_Fontsize size = FontSize()) {
  // This replaces the current font, and FaceFor may pick another face than the one passed. A
  // caller that measures text afterwards must set its own font again.
  fl_font(FaceFor(text, face), size);
  fl_color(color);
  // fl_draw's symbol markup is off with draw_symbols = 0.
  fl_draw((align & FL_ALIGN_WRAP) != 0 ? WrapCjk(text, w).c_str() : text.c_str(), x, y, w, h, align, nullptr, 0);
}

Fl_Color inkOf(const Fl_Widget& widget, const Look& look) {
  return widget.active_r() ? look.ink : fl_inactive(look.ink);
}

// A picture scaled once to the size it is shown at.
class ScaledPicture {
 public:
  void set(std::shared_ptr<const imaging::Image> image) { source_ = std::move(image); }
  void draw(int x, int y, int w, int h) {
    if (source_ == nullptr || source_->empty() || w <= 0 || h <= 0) return;
    if (scaled_ == nullptr || scaledFrom_ != source_.get() || scaled_->w() != w || scaled_->h() != h) {
      // This image just points at the source's pixels; copy makes a scaled image with its own,
      // which can outlive it. Redraws at the same size reuse that copy.
      Fl_RGB_Image full(source_->rgba.data(), source_->width, source_->height, 4);
      scaled_.reset(full.copy(w, h));
      scaledFrom_ = source_.get();
    }
    scaled_->draw(x, y);
  }

 private:
  std::shared_ptr<const imaging::Image> source_;
  std::unique_ptr<Fl_Image> scaled_;
  const imaging::Image* scaledFrom_ = nullptr;
};

// ---- static text, pictures and group boxes

class StaticBox : public Fl_Box {
 public:
  StaticBox(int x, int y, int w, int h) : Fl_Box(x, y, w, h) { box(FL_NO_BOX); }
  void draw() override {
    if (picture) {
      image.draw(x(), y(), w(), h());
      return;
    }
    fl_push_clip(x(), y(), w(), h());
    if (look.fill) {
      fl_color(look.back);
      fl_rectf(x(), y(), w(), h());
    }
    // align holds just the horizontal part. FL_ALIGN_CENTER is zero, so centring means that
    // neither the left nor the right bit is set.
    drawText(text, x(), y(), w(), h(), align | FL_ALIGN_INSIDE | FL_ALIGN_TOP | FL_ALIGN_WRAP,
             inkOf(*this, look), look.face, look.size);
    fl_pop_clip();
  }
  std::string text;
  Look look;
  Fl_Align align = FL_ALIGN_LEFT;
  bool picture = false;
  ScaledPicture image;
};

class StaticView : public ControlView {
 public:
  StaticView(int x, int y, int w, int h) : box_(new StaticBox(x, y, w, h)) { widget_ = box_; }
  void Sync(CWnd& control) override {
    auto& s = static_cast<CStatic&>(control);
    DWORD kind = s.GetStyle() & SS_TYPEMASK;
    box_->text = s.GetWindowText();
    box_->align = kind == SS_CENTER ? FL_ALIGN_CENTER : kind == SS_RIGHT ? FL_ALIGN_RIGHT : FL_ALIGN_LEFT;
    box_->picture = kind == SS_BITMAP || kind == SS_ICON;
    box_->look = lookOf(control, CTLCOLOR_STATIC, box_->text);
    std::shared_ptr<const imaging::Image> picture;
    if (kind == SS_BITMAP && s.GetBitmap() != nullptr) picture = s.GetBitmap()->image;
    if (kind == SS_ICON && s.GetIcon() != nullptr) picture = s.GetIcon()->image;
    box_->image.set(std::move(picture));
    box_->redraw();
  }

 private:
  StaticBox* box_;
};

class GroupBox : public Fl_Box {
 public:
  GroupBox(int x, int y, int w, int h) : Fl_Box(x, y, w, h) { box(FL_NO_BOX); }
  void draw() override {
    fl_font(look.face, look.size);
    const int half = fl_height() / 2;
    // The caption's room is its width plus 4, held to the width of the box less 16. A caption 50
    // pixels wide in a box of 100 gives 54, and the top line is open from x() + 6 to x() + 62.
    const int tw =
        text.empty() ? 0 : std::min(static_cast<int>(fl_width(text.c_str())) + 4, std::max(w() - 16, 0));
    // An engraved frame whose top line leaves the caption's room open, so whatever lies behind the
    // window's controls shows under the caption.
    const int left = x(), top = y() + half, right = x() + w() - 2, bottom = y() + h() - 2;
    const int gapFrom = x() + 6, gapTo = x() + 8 + tw;
    // The dark frame is drawn first and the light one a pixel right and down of it, which gives
    // the engraved look. right and bottom stop two pixels short so that the second pass ends on
    // the last pixel inside the widget.
    for (int pass = 0; pass < 2; ++pass) {
      fl_color(pass == 0 ? FL_DARK3 : FL_LIGHT3);
      int d = pass;
      fl_xyline(left + d, top + d, tw > 0 ? gapFrom : right + d);
      if (tw > 0) fl_xyline(gapTo, top + d, right + d);
      fl_yxline(left + d, top + d, bottom + d);
      fl_yxline(right + d, top + d, bottom + d);
      fl_xyline(left + d, bottom + d, right + d);
    }
    if (tw == 0) return;
    if (look.fill) {
      // Just the caption's strip is filled, from one end of the gap to the other. Filling the
      // whole rectangle would cover what was drawn inside the frame before.
      fl_color(look.back);
      fl_rectf(x() + 6, y(), tw + 2, fl_height());
    }
    fl_push_clip(x() + 6, y(), std::max(w() - 12, 0), fl_height());
    drawText(text, x() + 8, y(), tw, fl_height(), FL_ALIGN_LEFT | FL_ALIGN_INSIDE, inkOf(*this, look),
             look.face, look.size);
    fl_pop_clip();
  }
  std::string text;
  Look look;
};

// ---- buttons

class ButtonView : public ControlView {
 public:
  // The style is read once here because it decides which widget is made. Sync relies on the same
  // kind_, so a button that changes to another kind needs a new view.
  ButtonView(CButton& button, int x, int y, int w, int h) : handle_(button.GetSafeHwnd()) {
    kind_ = button.GetButtonStyle();
    if (kind_ == BS_GROUPBOX) {
      group_ = new GroupBox(x, y, w, h);
      widget_ = group_;
      return;
    }
    Fl_Button* b = nullptr;
    if (button.IsCheckBox())
      b = new Fl_Check_Button(x, y, w, h);
    else if (button.IsRadio())
      b = new Fl_Round_Button(x, y, w, h);
    else
      b = new Fl_Button(x, y, w, h);
    // FLTK keeps no state of its own: the control's check mark is set back at every sync.
    b->type(FL_NORMAL_BUTTON);
    if (kind_ == BS_DEFPUSHBUTTON) b->box(FL_BORDER_BOX);
    plainLabel(*b);
    b->clear_visible_focus();
    // A push button's caption wider than the button goes on to a second line, as the platform's
    // buttons wrap theirs.
    if (kind_ == BS_PUSHBUTTON || kind_ == BS_DEFPUSHBUTTON) {
      wrap_ = FL_ALIGN_WRAP;
      b->align(FL_ALIGN_CENTER | wrap_);
    }
    // The callback has no capture and finds the view through its user data, so the view must live
    // as long as the button can be clicked. The click is handled by the control, which decides
    // what it does to the check mark.
    b->callback([](Fl_Widget*, void* data) { post(static_cast<ButtonView*>(data)->handle_, BM_CLICK); },
                this);
    button_ = b;
    widget_ = b;
  }
  void Sync(CWnd& control) override {
    if (group_ != nullptr) {
      group_->text = control.GetWindowText();
      group_->look = lookOf(control, CTLCOLOR_STATIC, group_->text);
      group_->redraw();
      return;
    }
    const std::string caption = control.GetWindowText();
    button_->labelfont(FaceFor(caption, button_->labelfont()));
    // FLTK wraps a caption only at spaces; a CJK caption is broken between its characters here.
    fl_font(button_->labelfont(), button_->labelsize());
    setLabel(*button_, wrap_ != 0 ? WrapCjk(caption, button_->w() - 4) : caption);
    // A picture stands above the text.
    std::shared_ptr<const imaging::Image> picture;
    if (HBITMAP bitmap = static_cast<CButton&>(control).GetBitmap(); bitmap != nullptr)
      picture = bitmap->image;
    if (picture != picture_) {
      // Kept because the FLTK image below just points at these pixels. The comparison above also
      // spares building it again at each sync.
      picture_ = picture;
      shown_.reset(picture_ != nullptr && !picture_->empty()
                       ? new Fl_RGB_Image(picture_->rgba.data(), picture_->width, picture_->height, 4)
                       : nullptr);
      // Follows the reset at once: the button holds a bare pointer, and the image it had is gone.
      button_->image(shown_.get());
      button_->align(shown_ != nullptr ? FL_ALIGN_IMAGE_OVER_TEXT | FL_ALIGN_INSIDE | FL_ALIGN_CENTER | wrap_
                                       : FL_ALIGN_CENTER | wrap_);
    }
    // Check boxes and radio buttons take their colours as static texts do; push buttons keep their own.
    if (kind_ != BS_PUSHBUTTON && kind_ != BS_DEFPUSHBUTTON) {
      Look look = lookOf(control, CTLCOLOR_STATIC, control.GetWindowText());
      button_->labelcolor(look.ink);
      button_->labelfont(look.face);
      button_->labelsize(look.size);
      button_->box(look.fill ? FL_FLAT_BOX : FL_NO_BOX);
      button_->color(look.back);
    }
    // While the mouse holds the button down FLTK's value is the press itself: setting it back now
    // would make the release see no change and send no click. A click held as a person holds it
    // (tens of milliseconds) always spans a sync, so every such click was lost this way; that, and
    // nothing the context menu left behind (its grab and the tree's press end with it), is why the
    // main window's buttons seemed dead after a context menu closed with Escape.
    if (Fl::pushed() != button_ && button_->value() != (control.GetCheck() ? 1 : 0))
      button_->value(control.GetCheck() ? 1 : 0);
  }

 private:
  HWND handle_;
  DWORD kind_;
  // Exactly one of group_ and button_ is set, by the constructor; Sync branches on group_.
  GroupBox* group_ = nullptr;
  Fl_Button* button_ = nullptr;
  Fl_Align wrap_ = 0;
  std::shared_ptr<const imaging::Image> picture_;
  // Points into picture_'s pixels. Declared after it, so it is destroyed first.
  std::unique_ptr<Fl_RGB_Image> shown_;
};

// ---- text fields: edits and IP-address controls

class TextField : public Fl_Widget {
 public:
  TextField(int x, int y, int w, int h, HWND handle, FocusRequest focus)
      : Fl_Widget(x, y, w, h), handle_(handle), focus_(std::move(focus)) {
    box(FL_DOWN_BOX);
  }
  void draw() override {
    Fl_Color back = look.fill                 ? look.back
                    : active_r() && !readOnly ? FL_BACKGROUND2_COLOR
                                              : FL_BACKGROUND_COLOR;
    draw_box(box(), back);
    // characterAt works out the same left edge and width. The two must change together, or clicks
    // land beside the character drawn.
    int bx = x() + Fl::box_dx(box()) + 2;
    int by = y() + Fl::box_dy(box());
    int bw = w() - Fl::box_dw(box()) - 4;
    int bh = h() - Fl::box_dh(box());
    fl_push_clip(bx, by, bw, bh);
    fl_font(look.face, look.size);
    const int left = textLeft(bx, bw);
    if (focused && selStart != selEnd) {
      // The selection on the selection colour, its text in the colour that reads on it.
      const int from = left + prefixWidth(selStart);
      const int to = left + prefixWidth(selEnd);
      fl_color(FL_SELECTION_COLOR);
      fl_rectf(from, by + 2, to - from, bh - 4);
    }
    drawText(text, bx, by, bw, bh, align | FL_ALIGN_INSIDE | FL_ALIGN_CLIP, inkOf(*this, look), look.face,
             look.size);
    if (focused && selStart != selEnd) {
      const int from = left + prefixWidth(selStart);
      // The whole text is drawn a second time, clipped to the selection. Drawing the selected part
      // by itself could shift its glyphs.
      fl_push_clip(from, by, left + prefixWidth(selEnd) - from, bh);
      drawText(text, bx, by, bw, bh, align | FL_ALIGN_INSIDE | FL_ALIGN_CLIP,
               fl_contrast(FL_FOREGROUND_COLOR, FL_SELECTION_COLOR), look.face, look.size);
      fl_pop_clip();
    }
    if (focused) {
      // drawText may have left another face current, and the caret is measured in this one.
      fl_font(look.face, look.size);
      // A caret past the visible end is held at the last pixel column, so it does not vanish in
      // the clip.
      const int at = std::min(left + prefixWidth(caret), bx + bw - 1);
      fl_color(FL_FOREGROUND_COLOR);
      fl_yxline(at, by + 2, by + bh - 3);
    }
    fl_pop_clip();
  }
  int handle(int event) override {
    if (event == FL_PUSH) {
      focus_(handle_);
      if (editable) {
        dragAnchor_ = characterAt(Fl::event_x());
        // Start and end alike: no selection, just the caret at the clicked place. That place is
        // kept as the fixed end of a drag.
        post(handle_, EM_SETSEL, static_cast<WPARAM>(dragAnchor_), dragAnchor_);
      }
      return 1;
    }
    if (event == FL_DRAG && editable && dragAnchor_ >= 0) {
      post(handle_, EM_SETSEL, static_cast<WPARAM>(dragAnchor_), characterAt(Fl::event_x()));
      return 1;
    }
    if (event == FL_RELEASE) {
      dragAnchor_ = -1;
      return 1;
    }
    return Fl_Widget::handle(event);
  }
  // Characters (UTF-8 sequences) of the shown text.
  int characters() const {
    int count = 0;
    // Bytes of the form 10xxxxxx continue a character and are not counted. "aé" is the three bytes
    // 61 C3 A9 and counts as two.
    for (unsigned char c : text) count += (c & 0xC0) != 0x80 ? 1 : 0;
    return count;
  }
  // The width of the first n characters in the current font.
  int prefixWidth(int n) const {
    // Finds the byte where character n begins. In "aé" with n = 1 the loop passes byte 0 and stops
    // at byte 1, so the width is that of "a". An n past the end gives the whole text. The caller
    // must have set the font.
    size_t bytes = 0;
    for (int seen = 0; bytes < text.size(); ++bytes) {
      if ((static_cast<unsigned char>(text[bytes]) & 0xC0) != 0x80 && seen++ == n) break;
    }
    return static_cast<int>(fl_width(text.c_str(), static_cast<int>(std::min(bytes, text.size()))));
  }
  // Where the text starts for its alignment.
  int textLeft(int bx, int bw) const {
    // A right-aligned or centred text wider than the field starts left of bx, and the clip cuts it
    // there.
    const int width = static_cast<int>(fl_width(text.c_str()));
    if (align & FL_ALIGN_RIGHT) return bx + bw - width;
    if (!(align & FL_ALIGN_LEFT)) return bx + (bw - width) / 2;
    return bx;
  }
  // The caret position nearest to x.
  int characterAt(int x) const {
    fl_font(look.face, look.size);
    const int bx = this->x() + Fl::box_dx(box()) + 2;
    const int left = textLeft(bx, w() - Fl::box_dw(box()) - 4);
    int best = 0;
    // A tie keeps the earlier position. With characters 10 pixels wide, a click 14 pixels in is 4
    // from position 1 and 6 from position 2, so the caret goes to 1.
    for (int n = 1; n <= characters(); ++n) {
      if (std::abs(left + prefixWidth(n) - x) < std::abs(left + prefixWidth(best) - x)) best = n;
    }
    return best;
  }
  std::string text;
  Look look;
  Fl_Align align = FL_ALIGN_LEFT;
  bool focused = false;
  bool readOnly = false;
  bool editable = false;  // takes a caret and a selection (not read-only)
  int caret = 0;          // in characters, like the selection
  int selStart = 0;
  int selEnd = 0;

 private:
  HWND handle_;
  FocusRequest focus_;
  int dragAnchor_ = -1;
};

class EditView : public ControlView {
 public:
  EditView(CWnd& control, int x, int y, int w, int h, FocusRequest focus)
      : field_(new TextField(x, y, w, h, control.GetSafeHwnd(), std::move(focus))) {
    widget_ = field_;
  }
  void Sync(CWnd& control) override {
    if (auto* edit = dynamic_cast<CEdit*>(&control)) {
      // Only the display text: a password reaches the renderer as its password characters.
      field_->text = edit->GetDisplayText();
      DWORD align = edit->GetStyle() & (ES_CENTER | ES_RIGHT);
      field_->align = align == ES_CENTER  ? FL_ALIGN_CENTER
                      : align == ES_RIGHT ? FL_ALIGN_RIGHT
                                          : FL_ALIGN_LEFT;
      field_->readOnly = (edit->GetStyle() & ES_READONLY) != 0;
      field_->editable = true;
      field_->caret = edit->GetCaret();
      edit->GetSel(field_->selStart, field_->selEnd);
      // A read-only or disabled edit is asked as a static text, as on the platform.
      field_->look = lookOf(control, field_->readOnly || !edit->IsWindowEnabled() ? CTLCOLOR_STATIC : CTLCOLOR_EDIT,
                            field_->text);
    }
    field_->focused = CWnd::GetFocus() == &control;
    field_->redraw();
  }

 private:
  TextField* field_;
};

// The four numbers of an IP-address control in four equal slots, dots between them; a click puts the
// caret in the number under it, nearest the point clicked.
class AddressField : public Fl_Widget {
 public:
  AddressField(int x, int y, int w, int h, HWND handle, FocusRequest focus)
      : Fl_Widget(x, y, w, h), handle_(handle), focus_(std::move(focus)) {
    box(FL_DOWN_BOX);
  }
  void draw() override {
    draw_box(box(), look.fill ? look.back : active_r() ? FL_BACKGROUND2_COLOR : FL_BACKGROUND_COLOR);
    const int bx = innerX(), bw = innerW();
    const int by = y() + Fl::box_dy(box()), bh = h() - Fl::box_dh(box());
    fl_push_clip(bx, by, bw, bh);
    fl_font(look.face, look.size);
    const Fl_Color ink = inkOf(*this, look);
    for (int i = 0; i < 4; ++i) {
      const std::string& number = numbers[static_cast<size_t>(i)];
      const int left = numberLeft(i);
      const bool current = focused && i == field;
      if (current && selStart != selEnd) {
        const int from = left + prefixWidth(number, selStart);
        fl_color(FL_SELECTION_COLOR);
        fl_rectf(from, by + 2, left + prefixWidth(number, selEnd) - from, bh - 4);
      }
      drawText(number, left, by, static_cast<int>(fl_width(number.c_str())) + 1, bh,
               FL_ALIGN_LEFT | FL_ALIGN_INSIDE, current && selStart != selEnd ? fl_contrast(ink, FL_SELECTION_COLOR) : ink,
               look.face, look.size);
      if (i < 3) {
        const int slotEnd = bx + bw * (i + 1) / 4;
        drawText(".", slotEnd - 2, by, 4, bh, FL_ALIGN_CENTER | FL_ALIGN_INSIDE, ink, look.face, look.size);
      }
      if (current) {
        fl_font(look.face, look.size);
        fl_color(FL_FOREGROUND_COLOR);
        fl_yxline(left + prefixWidth(number, caret), by + 2, by + bh - 3);
      }
    }
    fl_pop_clip();
  }
  int handle(int event) override {
    if (event == FL_PUSH) {
      focus_(handle_);
      fl_font(look.face, look.size);
      // Multiplying before dividing gives the slot: 60 pixels into a field 100 wide is 240 / 100,
      // slot 2. The clamp takes clicks on the frame to the nearest slot, and the maximum keeps a
      // very narrow field from dividing by zero.
      const int i = std::clamp((Fl::event_x() - innerX()) * 4 / std::max(innerW(), 1), 0, 3);
      const std::string& number = numbers[static_cast<size_t>(i)];
      const int left = numberLeft(i);
      int best = 0;
      for (int n = 1; n <= static_cast<int>(number.size()); ++n)
        if (std::abs(left + prefixWidth(number, n) - Fl::event_x()) <
            std::abs(left + prefixWidth(number, best) - Fl::event_x()))
          best = n;
      post(handle_, kInputFieldCaret, static_cast<WPARAM>(i), best);
      return 1;
    }
    if (event == FL_RELEASE) return 1;
    return Fl_Widget::handle(event);
  }
  std::array<std::string, 4> numbers;
  Look look;
  bool focused = false;
  int field = 0;
  int caret = 0;
  int selStart = 0;
  int selEnd = 0;

 private:
  int innerX() const { return x() + Fl::box_dx(box()) + 2; }
  int innerW() const { return w() - Fl::box_dw(box()) - 4; }
  // Where a number's text starts: centred in its slot (in the current font).
  int numberLeft(int i) const {
    // Both edges multiply before dividing, which spreads the remainder and leaves no gap. An inner
    // width of 102 puts the borders at 25, 51, 76 and 102.
    const int slotLeft = innerX() + innerW() * i / 4, slotRight = innerX() + innerW() * (i + 1) / 4;
    const std::string& number = numbers[static_cast<size_t>(i)];
    return (slotLeft + slotRight - static_cast<int>(fl_width(number.c_str()))) / 2;
  }
  static int prefixWidth(const std::string& number, int n) {
    // The caret and the selection are clamped to the number's length, so a number shorter than
    // they expect is not read past its end.
    return static_cast<int>(fl_width(number.c_str(), std::clamp(n, 0, static_cast<int>(number.size()))));
  }

  HWND handle_;
  FocusRequest focus_;
};

class AddressView : public ControlView {
 public:
  AddressView(CWnd& control, int x, int y, int w, int h, FocusRequest focus)
      : field_(new AddressField(x, y, w, h, control.GetSafeHwnd(), std::move(focus))) {
    widget_ = field_;
  }
  void Sync(CWnd& control) override {
    auto& ip = static_cast<CIPAddressCtrl&>(control);
    for (int i = 0; i < 4; ++i) field_->numbers[static_cast<size_t>(i)] = ip.GetFieldText(i);
    field_->field = ip.GetCurrentField();
    field_->caret = ip.GetFieldCaret();
    ip.GetFieldSel(field_->selStart, field_->selEnd);
    field_->look = lookOf(control, CTLCOLOR_EDIT, {});
    field_->focused = CWnd::GetFocus() == &control;
    field_->redraw();
  }

 private:
  AddressField* field_;
};

// ---- drop-down list

class ComboView : public ControlView {
 public:
  ComboView(CComboBox& combo, int x, int y, int w, int h) : handle_(combo.GetSafeHwnd()) {
    // A drop list's edit line is one text row high; the template's height is that of the open list.
    choice_ = new Fl_Choice(x, y, w, std::min(h, 22));
    choice_->textfont(kFont);
    choice_->textsize(FontSize());
    choice_->clear_visible_focus();
    choice_->callback(
        [](Fl_Widget* w, void* data) {
          auto* self = static_cast<ComboView*>(data);
          // FLTK has already changed the widget's value here; the control learns of it from this
          // message, and its answer is what the next Sync shows.
          post(self->handle_, kInputSelect, static_cast<WPARAM>(static_cast<Fl_Choice*>(w)->value()));
        },
        this);
    widget_ = choice_;
  }
  void Sync(CWnd& control) override {
    auto& combo = static_cast<CComboBox&>(control);
    std::vector<std::string> texts;
    for (int i = 0; i < combo.GetCount(); ++i) {
      std::string text;
      combo.GetLBText(i, text);
      texts.push_back(std::move(text));
    }
    // The items are rebuilt just when a text changed, since each points into texts_. The new texts
    // must be in place before the first item is made.
    if (texts != texts_) {
      texts_ = std::move(texts);
      items_.clear();
      for (const std::string& text : texts_) {
        Fl_Menu_Item item{};
        item.text = text.c_str();
        item.labeltype_ = FL_NORMAL_LABEL;
        item.labelfont_ = FaceFor(text);
        item.labelsize_ = FontSize();
        items_.push_back(item);
      }
      // FLTK finds the end of a menu by an item without text.
      items_.push_back(Fl_Menu_Item{});
      // The choice keeps this pointer and copies nothing, so items_ must not grow after the call.
      choice_->menu(items_.data());
    }
    // The widget's own value is the control's selection, set again after every pick.
    int selected = combo.GetCurSel();
    // A negative index means no selection, and a null item then leaves the choice blank.
    if (selected >= 0)
      choice_->value(selected);
    else
      choice_->value(static_cast<const Fl_Menu_Item*>(nullptr));
    choice_->redraw();
  }

 private:
  HWND handle_;
  Fl_Choice* choice_;
  std::vector<std::string> texts_;
  std::vector<Fl_Menu_Item> items_;
};

// ---- tab control

class TabStrip : public Fl_Widget {
 public:
  TabStrip(int x, int y, int w, int h, HWND handle) : Fl_Widget(x, y, w, h), handle_(handle) {}
  void draw() override {
    int top = y() + kTabStripTop + kTabItemHeight;
    fl_draw_box(FL_UP_BOX, x(), top, w(), std::max(h() - kTabStripTop - kTabItemHeight, 1),
                FL_BACKGROUND_COLOR);
    for (size_t i = 0; i < tabs.size(); ++i) {
      const RECT& r = rects[i];
      bool current = static_cast<int>(i) == selected;
      // The current tab stands out above the others and joins the page below.
      int lift = current ? 2 : 0;
      // The current tab starts 2 pixels higher and is 4 taller, so it reaches 2 pixels into the
      // page: a tab from 4 to 24 is drawn from 2 to 26.
      fl_draw_box(FL_UP_BOX, x() + r.left, y() + r.top - lift, r.Width(),
                  r.Height() + lift + (current ? 2 : 0),
                  current ? FL_BACKGROUND_COLOR : fl_darker(FL_BACKGROUND_COLOR));
      drawText(tabs[i], x() + r.left, y() + r.top - lift, r.Width(), r.Height(),
               FL_ALIGN_CENTER | FL_ALIGN_INSIDE,
               active_r() ? FL_FOREGROUND_COLOR : fl_inactive(FL_FOREGROUND_COLOR));
    }
  }
  int handle(int event) override {
    if (event != FL_PUSH) return Fl_Widget::handle(event);
    for (size_t i = 0; i < rects.size(); ++i) {
      const RECT& r = rects[i];
      int ex = Fl::event_x() - x();
      int ey = Fl::event_y() - y();
      if (ex >= r.left && ex < r.right && ey >= r.top && ey < r.bottom) {
        post(handle_, kInputSelect, i);
        return 1;
      }
    }
    return 1;
  }
  std::vector<std::string> tabs;
  std::vector<RECT> rects;
  int selected = -1;

 private:
  HWND handle_;
};

class TabView : public ControlView {
 public:
  TabView(CWnd& control, int x, int y, int w, int h)
      : strip_(new TabStrip(x, y, w, h, control.GetSafeHwnd())) {
    widget_ = strip_;
  }
  void Sync(CWnd& control) override {
    auto& tab = static_cast<CTabCtrl&>(control);
    strip_->tabs.clear();
    strip_->rects.clear();
    for (int i = 0; i < tab.GetItemCount(); ++i) {
      RECT r{};
      tab.GetItemRect(i, &r);
      strip_->tabs.push_back(tab.GetItemText(i));
      strip_->rects.push_back(r);
    }
    strip_->selected = tab.GetCurSel();
    strip_->redraw();
  }

 private:
  TabStrip* strip_;
};

// ---- progress bar

class ProgressView : public ControlView {
 public:
  ProgressView(int x, int y, int w, int h) : bar_(new Fl_Progress(x, y, w, h)) {
    bar_->selection_color(fl_rgb_color(0x30, 0x80, 0x30));
    widget_ = bar_;
  }
  void Sync(CWnd& control) override {
    auto& progress = static_cast<CProgressCtrl&>(control);
    int lower = 0, upper = 0;
    progress.GetRange(lower, upper);
    bar_->minimum(static_cast<float>(lower));
    // Equal ends are widened by one, so the bar has a span to measure against: 5 to 5 becomes 5 to
    // 6.
    bar_->maximum(static_cast<float>(upper == lower ? lower + 1 : upper));
    bar_->value(static_cast<float>(progress.GetPos()));
  }

 private:
  Fl_Progress* bar_;
};

// ---- report list

class ReportList : public Fl_Widget {
 public:
  ReportList(int x, int y, int w, int h, HWND handle) : Fl_Widget(x, y, w, h), handle_(handle) {
    box(FL_DOWN_BOX);
  }
  struct Row {
    std::vector<std::string> texts;
    bool selected = false;
    bool hasImage = false;
    ScaledPicture image;
  };
  void draw() override {
    draw_box(box(), FL_BACKGROUND2_COLOR);
    int bx = x() + Fl::box_dx(box());
    int by = y() + Fl::box_dy(box());
    int bw = w() - Fl::box_dw(box());
    int bh = h() - Fl::box_dh(box());
    fl_push_clip(bx, by, bw, bh);
    int cx = bx;
    for (size_t c = 0; c < headings.size(); ++c) {
      int width = widths[c];
      if (width > 0) {
        fl_draw_box(FL_THIN_UP_BOX, cx, by, width, kListHeaderHeight, FL_BACKGROUND_COLOR);
        drawText(headings[c], cx + 4, by, width - 8, kListHeaderHeight,
                 FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_CLIP, FL_FOREGROUND_COLOR);
      }
      cx += width;
    }
    const int shown = visibleRows();
    // The rows may have become fewer since the last scroll. With 10 rows and 4 of them shown, top
    // is at most 6.
    top = std::clamp(top, 0, std::max(static_cast<int>(rows.size()) - shown, 0));
    const bool scrolls = static_cast<int>(rows.size()) > shown;
    if (scrolls) bw -= kScrollBarWidth;
    int ry = by + kListHeaderHeight;
    for (size_t r = static_cast<size_t>(top); r < rows.size(); ++r) {
      Row& row = rows[r];
      // Tested against the pixel height and not against shown, so a last row that fits in part is
      // drawn and clipped.
      if (ry >= by + bh) break;
      Fl_Color ink = FL_FOREGROUND_COLOR;
      if (row.selected) {
        fl_color(FL_SELECTION_COLOR);
        fl_rectf(bx, ry, bw, kListRowHeight);
        ink = fl_contrast(FL_FOREGROUND_COLOR, FL_SELECTION_COLOR);
      }
      cx = bx;
      for (size_t c = 0; c < headings.size() && c < row.texts.size(); ++c) {
        int width = widths[c];
        int textX = cx + 4;
        if (c == 0 && row.hasImage) {
          row.image.draw(cx + 2, ry + 1, kListImageSize, kListImageSize);
          textX += kListImageSize + 2;
        }
        if (width > 0)
          drawText(row.texts[c], textX, ry, std::max(cx + width - textX - 4, 0), kListRowHeight,
                   FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_CLIP, ink);
        cx += width;
      }
      ry += kListRowHeight;
    }
    if (scrolls) {
      // The strip, and a thumb for the part of the rows shown.
      const int sx = bx + bw;
      const int sy = by + kListHeaderHeight;
      const int sh = bh - kListHeaderHeight;
      fl_color(fl_darker(FL_BACKGROUND_COLOR));
      fl_rectf(sx, sy, kScrollBarWidth, sh);
      const int count = static_cast<int>(rows.size());
      // The thumb is to the strip as the rows shown are to all rows, but at least 8 pixels high. A
      // strip of 180 with 10 of 40 rows shown gives 45.
      const int thumb = std::max(sh * shown / count, 8);
      // top runs from 0 to count - shown while the thumb moves through the rest of the strip. In
      // that example top 15 gives 135 * 15 / 30 = 67 pixels, and top 30 gives 135, where the thumb
      // ends flush with the strip.
      const int at = sy + (sh - thumb) * top / std::max(count - shown, 1);
      fl_draw_box(FL_UP_BOX, sx, at, kScrollBarWidth, thumb, FL_BACKGROUND_COLOR);
    }
    fl_pop_clip();
  }
  // Whole rows that fit below the header.
  int visibleRows() const {
    // At least one, so that a page step still moves in a list too low for a whole row. An inner
    // height of 200 gives (200 - 20) / 18 = 10.
    return std::max((h() - Fl::box_dh(box()) - kListHeaderHeight) / kListRowHeight, 1);
  }
  // Scrolls by rows (negative: up), within the rows there are.
  void scroll(int by) {
    top = std::clamp(top + by, 0, std::max(static_cast<int>(rows.size()) - visibleRows(), 0));
    redraw();
  }
  // Scrolls just enough to show the row.
  void showRow(int row) {
    // A negative row means that nothing is selected. A row above the view becomes the first shown
    // and a row below it the last: with top 0 and 10 rows visible, row 12 scrolls by 3 and rows 3
    // to 12 show.
    if (row < 0) return;
    if (row < top)
      scroll(row - top);
    else if (row >= top + visibleRows())
      scroll(row - top - visibleRows() + 1);
  }
  int handle(int event) override {
    if (event == FL_MOUSEWHEEL) {
      scroll(Fl::event_dy() * 3);
      return 1;
    }
    if (event != FL_PUSH) return Fl_Widget::handle(event);
    const bool scrolls = static_cast<int>(rows.size()) > visibleRows();
    if (scrolls && Fl::event_x() >= x() + w() - Fl::box_dw(box()) + Fl::box_dx(box()) - kScrollBarWidth) {
      // A click on the strip turns a page towards it.
      const int count = static_cast<int>(rows.size());
      const int sy = y() + Fl::box_dy(box()) + kListHeaderHeight;
      const int sh = h() - Fl::box_dh(box()) - kListHeaderHeight;
      // The middle of the shown rows, scaled to the strip: with top 15, 10 of 40 rows visible and
      // a strip of 180 it is 180 * 40 / 80 = 90. Doubling both sides keeps the half row of an odd
      // count.
      const int thumbMiddle = sy + sh * (2 * top + visibleRows()) / (2 * count);
      scroll(Fl::event_y() < thumbMiddle ? -visibleRows() : visibleRows());
      return 1;
    }
    int offset = Fl::event_y() - y() - Fl::box_dy(box()) - kListHeaderHeight;
    // A click on the header or below the last row becomes -1 and is still posted. With top 3, a
    // click 40 pixels below the header is in row 3 + 2 = 5.
    int row = offset >= 0 ? top + offset / kListRowHeight : -1;
    if (row >= static_cast<int>(rows.size())) row = -1;
    // The right button is tested first, so a quick second right click is again NM_RCLICK. FLTK's
    // click count is above zero from the second click of a quick series on.
    UINT code = Fl::event_button() == FL_RIGHT_MOUSE ? NM_RCLICK
                : Fl::event_clicks() > 0             ? NM_DBLCLK
                                                     : NM_CLICK;
    // The detour through intptr_t keeps the sign, so that -1 can be read back from the WPARAM.
    post(handle_, kInputClick, static_cast<WPARAM>(static_cast<intptr_t>(row)), static_cast<LPARAM>(code));
    return 1;
  }
  std::vector<std::string> headings;
  std::vector<int> widths;
  std::deque<Row> rows;
  int top = 0;  // the first row shown

 private:
  HWND handle_;
};

class ListView : public ControlView {
 public:
  ListView(CWnd& control, int x, int y, int w, int h)
      : list_(new ReportList(x, y, w, h, control.GetSafeHwnd())) {
    widget_ = list_;
  }
  void Sync(CWnd& control) override {
    auto& list = static_cast<CListCtrl&>(control);
    list_->headings.clear();
    list_->widths.clear();
    for (int c = 0; c < list.GetColumnCount(); ++c) {
      list_->headings.push_back(list.GetColumnText(c));
      list_->widths.push_back(list.GetColumnWidth(c));
    }
    CImageList* images = list.GetImageList(LVSIL_SMALL);
    // Resized and not cleared: a row that stays keeps its ScaledPicture, and so the copy it has
    // already scaled.
    list_->rows.resize(static_cast<size_t>(list.GetItemCount()));
    int selected = -1;
    for (int i = 0; i < list.GetItemCount(); ++i) {
      ReportList::Row& row = list_->rows[static_cast<size_t>(i)];
      row.texts.clear();
      for (int c = 0; c < std::max(list.GetColumnCount(), 1); ++c)
        row.texts.push_back(list.GetItemText(i, c));
      row.selected = list.GetItemState(i, LVIS_SELECTED) != 0;
      // The first selected row alone counts for scrolling; changes among later ones move nothing.
      if (row.selected && selected < 0) selected = i;
      // The row's image from the small image list, loaded as the bitmap resource it names.
      int image = list.GetItemImage(i);
      row.hasImage = images != nullptr && image >= 0 && image < images->GetImageCount();
      std::shared_ptr<const imaging::Image> picture;
      if (row.hasImage) picture = images->GetPicture(image);
      if (row.hasImage && picture == nullptr) picture = pictureOf(images->GetBitmapId(image));
      row.image.set(std::move(picture));
    }
    // A selection that moved is scrolled into view; otherwise the person's scrolling stays.
    if (selected != lastSelected_) list_->showRow(selected);
    lastSelected_ = selected;
    list_->redraw();
  }
  ~ListView() override {
    // The view owns the bitmaps it loaded from resources. A row's share of an image keeps the
    // pixels alive after the bitmap is deleted.
    for (auto& [id, bitmap] : bitmaps_)
      if (bitmap != nullptr) DeleteObject(bitmap);
  }

 private:
  std::shared_ptr<const imaging::Image> pictureOf(UINT bitmapId) {
    auto it = std::find_if(bitmaps_.begin(), bitmaps_.end(),
                           [bitmapId](const auto& b) { return b.first == bitmapId; });
    // A failed load is stored as null too, so it is not tried again at each Sync.
    if (it == bitmaps_.end()) it = bitmaps_.insert(bitmaps_.end(), {bitmapId, LoadBitmapResource(bitmapId)});
    return it->second != nullptr ? it->second->image : nullptr;
  }

  ReportList* list_;
  int lastSelected_ = -1;
  std::vector<std::pair<UINT, HBITMAP>> bitmaps_;
};

// ---- popup menus

void addItems(const CMenu& menu, std::vector<Fl_Menu_Item>& out, MenuStorage& storage, std::string& shape) {
  // FLTK wants a tree of menus as one flat array: a submenu's items follow its title and end with
  // an empty item. shape gathers flags, picture, text, command and nesting as text, so that two
  // menus can be compared without comparing items.
  for (int i = 0; i < menu.GetMenuItemCount(); ++i) {
    UINT state = menu.GetMenuState(static_cast<UINT>(i), MF_BYPOSITION);
    if (state & MF_SEPARATOR) {
      // FLTK has no separator entry; it draws a line below the entry that carries this flag, so a
      // separator that comes before any entry is dropped.
      if (!out.empty()) out.back().flags |= FL_MENU_DIVIDER;
      shape += "-\n";
      continue;
    }
    Fl_Menu_Item item{};
    storage.texts.push_back(menu.GetMenuString(static_cast<UINT>(i), MF_BYPOSITION));
    // The item points at the string in storage, so storage must outlive the items and its strings
    // must stay put as more are added.
    item.text = storage.texts.back().c_str();
    item.labeltype_ = FL_NORMAL_LABEL;
    item.labelfont_ = FaceFor(storage.texts.back());
    item.labelsize_ = FontSize();
    if (state & (MF_GRAYED | MF_DISABLED)) item.flags |= FL_MENU_INACTIVE;
    if (state & MF_CHECKED) item.flags |= FL_MENU_TOGGLE | FL_MENU_VALUE;
    // The item's picture for its check state, before its text.
    HBITMAP unchecked = nullptr, checked = nullptr;
    menu.GetMenuItemBitmaps(static_cast<UINT>(i), MF_BYPOSITION, unchecked, checked);
    HBITMAP bitmap = (state & MF_CHECKED) ? checked : unchecked;
    if (bitmap != nullptr && bitmap->image != nullptr && !bitmap->image->empty()) {
      const imaging::Image& pixels = *bitmap->image;
      // copy gives the menu its own pixels, which stay when the CMenu's bitmap is deleted.
      storage.pictures.push_back(
          std::unique_ptr<Fl_Image>(Fl_RGB_Image(pixels.rgba.data(), pixels.width, pixels.height, 4).copy()));
      // The space keeps the text off the picture. This string becomes the last in storage, and so
      // the one that shape records below.
      storage.texts.push_back(" " + storage.texts.back());
      Fl_Multi_Label& label = storage.labels.emplace_back();
      // labela is declared as text, but with the image type FLTK reads it as a pointer to a
      // picture.
      label.labela = reinterpret_cast<const char*>(storage.pictures.back().get());
      label.typea = _FL_IMAGE_LABEL;
      label.labelb = storage.texts.back().c_str();
      label.typeb = FL_NORMAL_LABEL;
      // From here the item's label is this Fl_Multi_Label, which replaces the text set above. Its
      // address must hold as long as the item.
      label.label(&item);
      // The check mark is the picture's business.
      item.flags &= ~(FL_MENU_TOGGLE | FL_MENU_VALUE);
    }
    shape += std::to_string(item.flags) + ':' + std::to_string(reinterpret_cast<uintptr_t>(bitmap)) + ':' +
             storage.texts.back() + ':';
    if (CMenu* sub = menu.GetSubMenu(i)) {
      item.flags |= FL_SUBMENU;
      out.push_back(item);
      shape += "{\n";
      addItems(*sub, out, storage, shape);
      out.push_back(Fl_Menu_Item{});
      shape += "}\n";
    } else {
      // The command id travels in the user data, where PopupMenu reads it back.
      item.user_data_ = reinterpret_cast<void*>(static_cast<uintptr_t>(menu.GetMenuItemID(i)));
      out.push_back(item);
      shape += std::to_string(menu.GetMenuItemID(i)) + '\n';
    }
  }
}

}  // namespace

// Tests the class with dynamic_cast, so a derived control gets the view of its base. focus is
// moved just in the two branches that use it, and each returns at once. A control of another class
// gets null.
std::unique_ptr<ControlView> MakeControlView(CWnd& control, int x, int y, int w, int h, FocusRequest focus) {
  if (dynamic_cast<CStatic*>(&control) != nullptr) return std::make_unique<StaticView>(x, y, w, h);
  if (auto* button = dynamic_cast<CButton*>(&control))
    return std::make_unique<ButtonView>(*button, x, y, w, h);
  if (dynamic_cast<CEdit*>(&control) != nullptr)
    return std::make_unique<EditView>(control, x, y, w, h, std::move(focus));
  if (dynamic_cast<CIPAddressCtrl*>(&control) != nullptr)
    return std::make_unique<AddressView>(control, x, y, w, h, std::move(focus));
  if (auto* combo = dynamic_cast<CComboBox*>(&control))
    return std::make_unique<ComboView>(*combo, x, y, w, h);
  if (dynamic_cast<CTabCtrl*>(&control) != nullptr) return std::make_unique<TabView>(control, x, y, w, h);
  if (dynamic_cast<CProgressCtrl*>(&control) != nullptr) return std::make_unique<ProgressView>(x, y, w, h);
  if (dynamic_cast<CListCtrl*>(&control) != nullptr) return std::make_unique<ListView>(control, x, y, w, h);
  return nullptr;
}

std::string MenuItems(const CMenu& menu, std::vector<Fl_Menu_Item>& items, MenuStorage& storage) {
  // Emptied before storage is replaced, since the items point into it.
  items.clear();
  storage = MenuStorage{};
  std::string shape;
  addItems(menu, items, storage, shape);
  items.push_back(Fl_Menu_Item{});
  return shape;
}

UINT PopupMenu(const CMenu& menu, int x, int y) {
  // Both live on this stack frame, which suffices because pulldown returns when the menu has
  // closed.
  std::vector<Fl_Menu_Item> items;
  MenuStorage storage;
  MenuItems(menu, items, storage);
  // As a rectangle two pixels high at the point: FLTK opens it below, or wholly above when it does not
  // fit below; a bare popup that does not fit is moved up until its last item lies under the pointer,
  // where a person's release or next click picks what they never aimed at. The platform opens it
  // above the point then.
  const Fl_Menu_Item* picked = items.size() > 1 ? items.data()->pulldown(x, y, 0, 2) : nullptr;
  // An empty menu holds just the closing item and is not opened; it gives 0, the same as a
  // dismissed one.
  return picked != nullptr ? static_cast<UINT>(reinterpret_cast<uintptr_t>(picked->user_data())) : 0;
}

}  // namespace mfc_fltk
