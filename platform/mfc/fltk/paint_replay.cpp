/*
 * Replays a window's recorded paint operations through FLTK. PaintSurface::draw goes through the
 * whole record in order, clipped to the widget and over white, while DrawTextOps replays just the
 * fills and texts at a given offset and passes over pictures. Both share one text routine, which
 * sets the font before it wraps, measures and draws. Scaled pictures are kept between redraws
 * until the record's paint count changes.
 */
#include "platform/mfc/fltk/paint_replay.h"
#include "platform/mfc/fltk/font.h"

#include <FL/Fl.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/fl_draw.H>

#include <algorithm>

#include "platform/imaging/stretch.h"

namespace mfc_fltk {
namespace {

// The face DisplayAvailable registers: DejaVu Sans, standing in for Verdana (and every other face); a
// text with Chinese or Japanese characters takes the CJK face (FaceFor).
constexpr Fl_Font kFace = kFont;
// Under Xft the sans family resolves to DejaVu Sans too; this is its bold.
constexpr Fl_Font kBoldFace = FL_HELVETICA_BOLD;

void setColour(COLORREF c) {
  fl_color(GetRValue(c), GetGValue(c), GetBValue(c));
}

// FLTK centres along an axis when neither of its side flags is set, so centring adds no flag here.
// DT_SINGLELINE with DT_VCENTER sets neither top nor bottom; DT_VCENTER alone still gives top.
Fl_Align alignmentOf(UINT format) {
  Fl_Align align = FL_ALIGN_INSIDE;
  if ((format & DT_RIGHT) != 0)
    align |= FL_ALIGN_RIGHT;
  else if ((format & DT_CENTER) == 0)
    align |= FL_ALIGN_LEFT;
  // Vertical placement counts only for one line, as on the platform.
  const bool single = (format & DT_SINGLELINE) != 0;
  if (single && (format & DT_BOTTOM) != 0)
    align |= FL_ALIGN_BOTTOM;
  else if (!single || (format & DT_VCENTER) == 0)
    align |= FL_ALIGN_TOP;
  if ((format & DT_WORDBREAK) != 0) align |= FL_ALIGN_WRAP;
  if ((format & DT_NOCLIP) == 0) align |= FL_ALIGN_CLIP;
  return align;
}

void drawText(const mfc::PaintOp& op, int ox, int oy) {
  // A negative height counts by its size, so -13 draws at 13; 0 takes the default.
  const int height = op.font.height == 0 ? mfc::kDefaultFontHeight : std::abs(op.font.height);
  fl_font(FaceFor(op.text, op.font.weight >= FW_BOLD ? kBoldFace : kFace), height);
  const int x = ox + op.rect.left;
  const int y = oy + op.rect.top;
  const int w = op.rect.Width();
  const int h = op.rect.Height();
  const Fl_Align align = alignmentOf(op.format);
  // Wrapped before measuring, so the background and the drawn text break at the same places. It
  // needs the font set above.
  const std::string text = (align & FL_ALIGN_WRAP) != 0 ? WrapCjk(op.text, w) : op.text;
  if (op.bkMode == OPAQUE) {
    // fl_measure reads tw as the wrap width, 0 meaning no wrapping, and overwrites it with the
    // measured width.
    int tw = (align & FL_ALIGN_WRAP) != 0 ? w : 0;
    int th = 0;
    fl_measure(text.c_str(), tw, th, 0);
    int tx = x;
    if ((align & FL_ALIGN_RIGHT) != 0)
      tx = x + w - tw;
    else if ((align & FL_ALIGN_LEFT) == 0)
      tx = x + (w - tw) / 2;
    // Follows the alignment fl_draw gets below: with h 40 and th 16, centred text has its
    // background 12 below y.
    const int ty = (align & FL_ALIGN_TOP) != 0      ? y
                   : (align & FL_ALIGN_BOTTOM) != 0 ? y + h - th
                                                    : y + (h - th) / 2;
    setColour(op.bkColor);
    fl_rectf(tx, ty, tw, th);
  }
  setColour(op.color);
  // The last 0 turns off FLTK's @ symbols, so an @ in the text is drawn as it stands; the
  // measuring above does the same.
  fl_draw(text.c_str(), x, y, w, h, align, nullptr, 0);
}

}  // namespace

void DrawTextOps(const std::vector<mfc::PaintOp>& ops, int ox, int oy) {
  for (const mfc::PaintOp& op : ops) {
    if (op.kind == mfc::PaintOp::Kind::FillRect) {
      setColour(op.color);
      fl_rectf(ox + op.rect.left, oy + op.rect.top, op.rect.Width(), op.rect.Height());
    } else if (op.kind == mfc::PaintOp::Kind::DrawText) {
      drawText(op, ox, oy);
    }
  }
}

PaintSurface::PaintSurface(int x, int y, int w, int h, const CWnd& window)
    : Fl_Widget(x, y, w, h), window_(window) {}

void PaintSurface::draw() {
  const mfc::PaintRecord& record = window_.GetPaintRecord();
  drawnPaints_ = record.paints;
  // Pictures are cached by their index in ops, which stands for the same picture only within one
  // paint.
  if (cachedPaints_ != record.paints) {
    cache_.clear();
    cachedPaints_ = record.paints;
  }
  fl_push_clip(x(), y(), w(), h());
  // The window's background where its paint does not reach.
  fl_color(FL_WHITE);
  fl_rectf(x(), y(), w(), h());
  for (size_t i = 0; i < record.ops.size(); ++i) {
    const mfc::PaintOp& op = record.ops[i];
    switch (op.kind) {
      case mfc::PaintOp::Kind::FillRect:
        setColour(op.color);
        fl_rectf(x() + op.rect.left, y() + op.rect.top, op.rect.Width(), op.rect.Height());
        break;
      case mfc::PaintOp::Kind::DrawText:
        drawText(op, x(), y());
        break;
      case mfc::PaintOp::Kind::DrawImage:
      case mfc::PaintOp::Kind::DrawIcon: {
        if (!op.image || op.rect.Width() <= 0 || op.rect.Height() <= 0) break;
        auto it = cache_.find(i);
        if (it == cache_.end()) {
          const RECT& s = op.sourceRect;
          it = cache_
                   .emplace(i, imaging::StretchHalftone(
                                   *op.image, imaging::SourceRect{s.left, s.top, s.Width(), s.Height()},
                                   op.rect.Width(), op.rect.Height()))
                   .first;
        }
        // An empty result stays cached too, so it is not scaled again before the next paint.
        if (it->second.empty()) break;
        // Fl_RGB_Image borrows the pixels, so the cache entry must outlive it.
        Fl_RGB_Image picture(it->second.rgba.data(), it->second.width, it->second.height, 4);
        picture.draw(x() + op.rect.left, y() + op.rect.top);
        break;
      }
    }
  }
  fl_pop_clip();
}

}  // namespace mfc_fltk
