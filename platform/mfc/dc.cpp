/*
 * Drawing calls here append operations to a list instead of touching a screen. Selecting objects
 * and setting colours or modes changes state that later calls copy into their operations, so state
 * must be set before the call it should affect. Blits funnel through StretchBlt into DrawPicture,
 * and text goes through textOp. A context tied to a window hands its list over in its destructor,
 * so the window's record changes only when the context goes away. The colour query lends a
 * temporary context to the parent and reads back the state left in it.
 */
#include "platform/mfc/dc.h"

#include <algorithm>

#include "platform/imaging/image.h"

namespace {

// The width DT_CALCRECT and the renderer's fallback assume for one character, as a share of the height.
constexpr double kCharWidthShare = 0.6;
constexpr int kDefaultFontHeight = 12;

// The sign is dropped, so -16 and 16 both give 16; a height of 0 gives the default of 12.
int lineHeight(const FontSpec& font) {
  int height = font.height < 0 ? -font.height : font.height;
  return height == 0 ? kDefaultFontHeight : height;
}

// Counts breaks plus one: empty text is one line, and a trailing newline adds an empty last line.
int lineCount(const std::string& text) {
  return 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

RECT wholePicture(const std::shared_ptr<const imaging::Image>& image) {
  return image ? RECT{0, 0, image->width, image->height} : RECT{};
}

}  // namespace

// StretchBlt refuses a source without this flag, so a context must pass through here before it can
// supply a bitmap.
BOOL CDC::CreateCompatibleDC(CDC*) {
  memory_ = true;
  return TRUE;
}

BOOL CDC::DeleteDC() {
  memory_ = false;
  bitmap_ = nullptr;
  bitmapObject_ = nullptr;
  return TRUE;
}

// Object and handle are kept side by side so that either form of SelectObject can return its own
// kind of previous value. After a selection by handle, this form returns nullptr.
CFont* CDC::SelectObject(CFont* font) {
  CFont* previous = fontObject_;
  fontObject_ = font;
  fontHandle_ = font != nullptr ? static_cast<HFONT>(*font) : nullptr;
  font_ = font != nullptr ? font->GetSpec() : FontSpec{};
  return previous;
}

CBrush* CDC::SelectObject(CBrush* brush) {
  CBrush* previous = brush_;
  brush_ = brush;
  return previous;
}

CBitmap* CDC::SelectObject(CBitmap* bitmap) {
  CBitmap* previous = bitmapObject_;
  bitmapObject_ = bitmap;
  bitmap_ = bitmap != nullptr ? static_cast<HBITMAP>(*bitmap) : nullptr;
  return previous;
}

// The dynamic type decides the slot. A null handle, or one that is neither font nor bitmap,
// matches no cast: nothing changes and the answer is nullptr.
HGDIOBJ CDC::SelectObject(HGDIOBJ object) {
  if (auto* font = dynamic_cast<HFONT>(object)) {
    HFONT previous = fontHandle_;
    // Forgets the object form, or a later SelectObject(CFont*) would return a font that is no
    // longer the selected one.
    fontObject_ = nullptr;
    fontHandle_ = font;
    font_ = font->font;
    return previous;
  }
  if (auto* bitmap = dynamic_cast<HBITMAP>(object)) {
    HBITMAP previous = bitmap_;
    bitmapObject_ = nullptr;
    bitmap_ = bitmap;
    return previous;
  }
  return nullptr;
}

COLORREF CDC::SetTextColor(COLORREF color) {
  return std::exchange(textColor_, color);
}

COLORREF CDC::SetBkColor(COLORREF color) {
  return std::exchange(bkColor_, color);
}

// An unknown mode leaves the current one in force and returns 0, which is not a valid mode.
int CDC::SetBkMode(int mode) {
  if (mode != TRANSPARENT && mode != OPAQUE) return 0;
  return std::exchange(bkMode_, mode);
}

int CDC::SetStretchBltMode(int mode) {
  if (mode < BLACKONWHITE || mode > HALFTONE) return 0;
  return std::exchange(stretchMode_, mode);
}

void CDC::FillRect(const RECT* rect, CBrush* brush) {
  if (rect != nullptr && brush != nullptr) FillRect(rect, static_cast<HBRUSH>(*brush));
}

int CDC::FillRect(const RECT* rect, HBRUSH brush) {
  if (rect == nullptr || brush == nullptr) return 0;
  mfc::PaintOp op;
  op.kind = mfc::PaintOp::Kind::FillRect;
  op.rect = *rect;
  op.color = brush->color;
  ops_.push_back(std::move(op));
  return 1;
}

void CDC::FillSolidRect(const RECT& rect, COLORREF color) {
  // This outlasts the fill: text recorded afterwards carries the colour as its background.
  SetBkColor(color);
  mfc::PaintOp op;
  op.kind = mfc::PaintOp::Kind::FillRect;
  op.rect = rect;
  op.color = color;
  ops_.push_back(std::move(op));
}

mfc::PaintOp CDC::textOp(const RECT& rect, const std::string& text, UINT format) const {
  mfc::PaintOp op;
  op.kind = mfc::PaintOp::Kind::DrawText;
  op.rect = rect;
  op.color = textColor_;
  op.bkColor = bkColor_;
  op.bkMode = bkMode_;
  op.text = text;
  op.format = format;
  op.font = font_;
  return op;
}

int CDC::DrawText(const std::string& text, RECT* rect, UINT format) {
  if (rect == nullptr) return 0;
  const int lines = (format & DT_SINGLELINE) != 0 ? 1 : lineCount(text);
  const int height = lines * lineHeight(font_);
  if ((format & DT_CALCRECT) != 0) {
    rect->bottom = rect->top + height;
    // Wrapped text of several lines keeps the caller's right edge, since that is the width to wrap
    // in.
    if ((format & DT_WORDBREAK) == 0 || lines == 1) {
      size_t longest = 0;
      // The bound includes text.size(), so empty text gets one pass with length 0; the last piece
      // moves start past the end and stops the loop.
      for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        longest = std::max(longest, end - start);
        start = end + 1;
      }
      // Adding 0.5 rounds to the nearest pixel: five characters at height 12 give 5 * 0.6 * 12 =
      // 36.
      rect->right = rect->left + static_cast<LONG>(longest * kCharWidthShare * lineHeight(font_) + 0.5);
    }
    return height;
  }
  ops_.push_back(textOp(*rect, text, format));
  return height;
}

BOOL CDC::TextOut(int x, int y, const std::string& text) {
  RECT rect{x, y, x, y + lineHeight(font_)};
  // DT_CALCRECT makes this call only measure, widening the empty rectangle to the text, so one
  // operation is recorded in total.
  DrawText(text, &rect, DT_CALCRECT | DT_SINGLELINE | DT_NOCLIP);
  ops_.push_back(textOp(rect, text, DT_SINGLELINE | DT_NOCLIP));
  return TRUE;
}

BOOL CDC::BitBlt(int x, int y, int width, int height, CDC* source, int sourceX, int sourceY, DWORD rop) {
  // Without stretching, the stretch mode plays no part: the op says so with COLORONCOLOR.
  int mode = stretchMode_;
  stretchMode_ = COLORONCOLOR;
  BOOL done = StretchBlt(x, y, width, height, source, sourceX, sourceY, width, height, rop);
  // Restored whether or not the blit succeeded, so the caller's mode holds for later stretches.
  stretchMode_ = mode;
  return done;
}

BOOL CDC::StretchBlt(int x, int y, int width, int height, CDC* source, int sourceX, int sourceY,
                     int sourceWidth, int sourceHeight, DWORD rop) {
  // Only a plain copy from a memory context holding a bitmap is recorded; anything else returns
  // FALSE and adds nothing.
  if (source == nullptr || !source->memory_ || source->bitmap_ == nullptr || rop != SRCCOPY) return FALSE;
  return DrawPicture(RECT{x, y, x + width, y + height}, source->bitmap_->image,
                     RECT{sourceX, sourceY, sourceX + sourceWidth, sourceY + sourceHeight},
                     source->bitmap_->source);
}

BOOL CDC::DrawPicture(const RECT& destination, const std::shared_ptr<const imaging::Image>& image,
                      const RECT& sourcePart, const std::string& source) {
  if (!image || image->empty()) return FALSE;
  mfc::PaintOp op;
  op.kind = mfc::PaintOp::Kind::DrawImage;
  op.rect = destination;
  op.source = source;
  op.sourceRect = sourcePart;
  op.stretchMode = stretchMode_;
  op.image = image;
  ops_.push_back(std::move(op));
  return TRUE;
}

BOOL CDC::DrawIcon(int x, int y, HICON icon) {
  if (icon == nullptr || !icon->image) return FALSE;
  mfc::PaintOp op;
  op.kind = mfc::PaintOp::Kind::DrawIcon;
  op.rect = RECT{x, y, x + icon->image->width, y + icon->image->height};
  op.source = icon->source;
  op.sourceRect = wholePicture(icon->image);
  op.image = icon->image;
  ops_.push_back(std::move(op));
  return TRUE;
}

CPaintDC::CPaintDC(CWnd* window) : window_(window) {
  if (window_ != nullptr && window_->font_ != nullptr) SelectObject(window_->font_);
}

// Replaces the record even when nothing was drawn, so an empty paint clears the earlier operations
// and still counts.
CPaintDC::~CPaintDC() {
  if (window_ == nullptr) return;
  window_->paint_.ops = std::move(ops_);
  ++window_->paint_.paints;
}

// Without operations the record and its paint count stay as they were.
CClientDC::~CClientDC() {
  if (window_ == nullptr || ops_.empty()) return;
  auto& record = window_->paint_;
  record.ops.insert(record.ops.end(), std::make_move_iterator(ops_.begin()),
                    std::make_move_iterator(ops_.end()));
  ++record.paints;
}

namespace mfc {

ControlColours QueryControlColours(CWnd& control, UINT kind) {
  ControlColours answer;
  CDC dc;
  if (control.GetFont() != nullptr) dc.SelectObject(control.GetFont());
  CWnd* parent = control.GetParent();
  // kind is added to the base message, so the bound keeps the result within the colour messages: 6
  // gives 0x0138, the last one.
  if (parent != nullptr && kind <= CTLCOLOR_STATIC) {
    LRESULT brush = parent->WindowProc(WM_CTLCOLORMSGBOX + kind, reinterpret_cast<WPARAM>(dc.GetSafeHdc()),
                                       reinterpret_cast<LPARAM>(control.GetSafeHwnd()));
    if (brush != 0) {
      answer.answered = true;
      answer.brush = reinterpret_cast<HBRUSH>(brush)->color;
    }
  }
  // Read after the parent has run, and even when it returned no brush, so colours or a font it set
  // still reach the caller.
  answer.text = dc.GetTextColor();
  answer.background = dc.GetBkColor();
  answer.bkMode = dc.GetBkMode();
  answer.font = dc.GetCurrentFont();
  return answer;
}

}  // namespace mfc
