#pragma once
/*
 * The values of painting, and the record of one paint: colours, fonts as asked for, modes, DrawText's
 * flags, and PaintOp, one drawing operation as a device context recorded it.
 *
 * Promises: COLORREF is 0x00BBGGRR as on the platform; the flag and mode values are the platform's.
 * A PaintOp carries the state it was drawn with (font, colours, background and stretch modes), so a test
 * or a renderer reads each operation on its own. Pictures are shared, never copied, between the
 * bitmap object, the record and the renderer.
 * Does not: hold pixels for text or fills (the renderer draws those).
 */
#include <memory>
#include <string>
#include <vector>

#include "platform/mfc/messages.h"

namespace imaging {
struct Image;
}

using COLORREF = DWORD;

constexpr COLORREF RGB(BYTE r, BYTE g, BYTE b) {
  return static_cast<COLORREF>(r) | static_cast<COLORREF>(g) << 8 | static_cast<COLORREF>(b) << 16;
}
constexpr BYTE GetRValue(COLORREF c) {
  return static_cast<BYTE>(c & 0xFF);
}
constexpr BYTE GetGValue(COLORREF c) {
  return static_cast<BYTE>((c >> 8) & 0xFF);
}
constexpr BYTE GetBValue(COLORREF c) {
  return static_cast<BYTE>((c >> 16) & 0xFF);
}

// Background modes.
constexpr int TRANSPARENT = 1;
constexpr int OPAQUE = 2;

// Stretch modes.
constexpr int BLACKONWHITE = 1;
constexpr int WHITEONBLACK = 2;
constexpr int COLORONCOLOR = 3;
constexpr int HALFTONE = 4;

// Font weights.
constexpr int FW_DONTCARE = 0;
constexpr int FW_NORMAL = 400;
constexpr int FW_BOLD = 700;

// DrawText's flags.
constexpr UINT DT_TOP = 0x0000;
constexpr UINT DT_LEFT = 0x0000;
constexpr UINT DT_CENTER = 0x0001;
constexpr UINT DT_RIGHT = 0x0002;
constexpr UINT DT_VCENTER = 0x0004;
constexpr UINT DT_BOTTOM = 0x0008;
constexpr UINT DT_WORDBREAK = 0x0010;
constexpr UINT DT_SINGLELINE = 0x0020;
constexpr UINT DT_EXPANDTABS = 0x0040;
constexpr UINT DT_NOCLIP = 0x0100;
constexpr UINT DT_CALCRECT = 0x0400;
constexpr UINT DT_NOPREFIX = 0x0800;
constexpr UINT DT_END_ELLIPSIS = 0x8000;

// A font as the program asked for it. Height in pixels as given (negative: character height); 0 asks
// for the default. The renderer draws every face in DejaVu Sans (see fltk/paint_replay.h).
struct FontSpec {
  std::string face;
  int height = 0;
  int weight = FW_DONTCARE;
  bool italic = false;
  bool operator==(const FontSpec&) const = default;
};

namespace mfc {

struct PaintOp {
  enum class Kind { FillRect, DrawText, DrawImage, DrawIcon };
  Kind kind = Kind::FillRect;
  RECT rect{};           // where it lands, in the window's client coordinates
  COLORREF color = 0;    // the fill colour, or the text colour
  COLORREF bkColor = 0;  // text: the background colour in force
  int bkMode = OPAQUE;   // text: the background mode in force
  std::string text;      // text
  UINT format = 0;       // text: DrawText's flags
  FontSpec font;         // text: the font selected
  std::string source;    // picture: the file (or resource) it came from
  RECT sourceRect{};     // picture: the part of it drawn
  int stretchMode = BLACKONWHITE;
  std::shared_ptr<const imaging::Image> image;  // picture: its pixels; null when it had none
};

// What a window's last paint drew, with a count that grows with every paint, so a renderer redraws only
// what changed.
struct PaintRecord {
  std::vector<PaintOp> ops;
  unsigned long paints = 0;
};

}  // namespace mfc
