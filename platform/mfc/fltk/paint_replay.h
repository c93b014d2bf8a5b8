#pragma once
/*
 * Draws a window's paint record (platform/mfc/dc.h) into FLTK: the renderer puts one PaintSurface behind
 * the controls of the top-level window it mirrors, and one for each page (child dialog).
 *
 * Promises:
 * - Operations are drawn in their recorded order, in the window's client coordinates: fills as solid
 *   rectangles; text in DejaVu Sans (every face asked for, Verdana and Arial included; bold from
 *   FW_BOLD on) at the recorded height (12 pixels for the default font), aligned and wrapped by DrawText's
 *   flags, on its background colour when the mode is OPAQUE; pictures and icons stretched into their
 *   rectangle by the halftone stretch, with the icon's transparency.
 * - Stretched pictures are computed once per paint and kept until the window paints again.
 * - Changed() tells whether the window painted since the surface last drew.
 * Does not: clip to the window's update region.
 */
#include <map>
#include <memory>
#include <vector>

#include <FL/Fl_Widget.H>

#include "platform/imaging/image.h"
#include "platform/mfc/dc.h"
#include "platform/mfc/wnd.h"

namespace mfc_fltk {

// Draws the fills and texts of a recording (a custom draw's), offset by ox, oy; pictures are left out.
void DrawTextOps(const std::vector<mfc::PaintOp>& ops, int ox, int oy);

class PaintSurface : public Fl_Widget {
 public:
  PaintSurface(int x, int y, int w, int h, const CWnd& window);
  void draw() override;
  bool Changed() const { return drawnPaints_ != window_.GetPaintRecord().paints; }

 private:
  const CWnd& window_;
  unsigned long drawnPaints_ = ~0ul;
  // Stretched pictures by operation index, for the paint numbered cachedPaints_.
  std::map<size_t, imaging::Image> cache_;
  unsigned long cachedPaints_ = ~0ul;
};

}  // namespace mfc_fltk
