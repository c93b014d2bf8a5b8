#pragma once
/*
 * Device contexts that record: CDC, CPaintDC for WM_PAINT, CClientDC for drawing outside a paint, and
 * the control-colour query a renderer makes before it draws a control.
 *
 * Promises:
 * - Every drawing call appends one PaintOp with the state in force (selected font, text and background
 *   colours, background and stretch modes); a test reads ops(), a renderer replays them.
 * - A fresh context has black text on white, OPAQUE background, the stretch mode BLACKONWHITE and the
 *   default font (an empty FontSpec). SelectObject returns the object selected before, so a handler
 *   puts it back as on the platform; deleting a font while it is selected is the caller's error, as
 *   there, but never a crash here: the op keeps a copy of the FontSpec.
 * - FillSolidRect sets the background colour to the fill colour, as MFC's does.
 * - DrawText with DT_CALCRECT draws nothing: it sets the rectangle's bottom (and right, for a single
 *   line) from the font height and a width of 0.6 of the height per character, and returns the height.
 *   Otherwise it records and returns the height of the lines drawn.
 * - A memory context (CreateCompatibleDC) with a bitmap selected is a source for BitBlt and StretchBlt,
 *   which record a DrawImage op of that bitmap with its source part and the destination's stretch mode.
 * - CPaintDC begins the window's paint and ends it when destroyed: the ops become the window's paint
 *   record (CWnd::GetPaintRecord), replacing the last paint, and the window is valid again. A CClientDC
 *   appends its ops to the current record, as drawing on the screen outside a paint stays until the
 *   next paint.
 * - HDC is the address of the CDC; FromHandle turns it back.
 * Does not: clip, transform coordinates, draw lines or shapes, or rasterise (fltk/paint_replay.h does).
 */
#include <string>
#include <vector>

#include "platform/mfc/gdi.h"
#include "platform/mfc/wnd.h"

struct HDC__;
using HDC = HDC__*;

constexpr DWORD SRCCOPY = 0x00CC0020;

constexpr UINT WM_CTLCOLORMSGBOX = 0x0132;
constexpr UINT WM_CTLCOLOREDIT = 0x0133;
constexpr UINT WM_CTLCOLORLISTBOX = 0x0134;
constexpr UINT WM_CTLCOLORBTN = 0x0135;
constexpr UINT WM_CTLCOLORDLG = 0x0136;
constexpr UINT WM_CTLCOLORSCROLLBAR = 0x0137;
constexpr UINT WM_CTLCOLORSTATIC = 0x0138;

// The control kinds of the colour query; WM_CTLCOLORMSGBOX + kind is the message.
constexpr UINT CTLCOLOR_MSGBOX = 0;
constexpr UINT CTLCOLOR_EDIT = 1;
constexpr UINT CTLCOLOR_LISTBOX = 2;
constexpr UINT CTLCOLOR_BTN = 3;
constexpr UINT CTLCOLOR_DLG = 4;
constexpr UINT CTLCOLOR_SCROLLBAR = 5;
constexpr UINT CTLCOLOR_STATIC = 6;

class CDC {
 public:
  CDC() = default;
  virtual ~CDC() = default;
  CDC(const CDC&) = delete;
  CDC& operator=(const CDC&) = delete;

  HDC GetSafeHdc() { return reinterpret_cast<HDC>(this); }
  static CDC* FromHandle(HDC dc) { return reinterpret_cast<CDC*>(dc); }

  // A memory context: bitmaps selected into it are sources for BitBlt and StretchBlt.
  BOOL CreateCompatibleDC(CDC* reference);
  BOOL DeleteDC();

  CFont* SelectObject(CFont* font);
  CBrush* SelectObject(CBrush* brush);
  CBitmap* SelectObject(CBitmap* bitmap);
  // The handle form: a font or bitmap; returns the one of the same kind selected before.
  HGDIOBJ SelectObject(HGDIOBJ object);

  COLORREF SetTextColor(COLORREF color);
  COLORREF GetTextColor() const { return textColor_; }
  COLORREF SetBkColor(COLORREF color);
  COLORREF GetBkColor() const { return bkColor_; }
  int SetBkMode(int mode);
  int GetBkMode() const { return bkMode_; }
  int SetStretchBltMode(int mode);
  int GetStretchBltMode() const { return stretchMode_; }
  // The selected font's spec (empty: the default font).
  const FontSpec& GetCurrentFont() const { return font_; }

  void FillRect(const RECT* rect, CBrush* brush);
  int FillRect(const RECT* rect, HBRUSH brush);
  void FillSolidRect(const RECT& rect, COLORREF color);
  int DrawText(const std::string& text, RECT* rect, UINT format);
  BOOL TextOut(int x, int y, const std::string& text);
  BOOL BitBlt(int x, int y, int width, int height, CDC* source, int sourceX, int sourceY, DWORD rop);
  BOOL StretchBlt(int x, int y, int width, int height, CDC* source, int sourceX, int sourceY, int sourceWidth,
                  int sourceHeight, DWORD rop);
  // The icon at its own size with its top-left corner at x, y.
  BOOL DrawIcon(int x, int y, HICON icon);
  // A picture's part into a rectangle with the stretch mode in force (CImage draws through this).
  BOOL DrawPicture(const RECT& destination, const std::shared_ptr<const imaging::Image>& image,
                   const RECT& sourcePart, const std::string& source);

  const std::vector<mfc::PaintOp>& ops() const { return ops_; }

 protected:
  std::vector<mfc::PaintOp> ops_;

 private:
  mfc::PaintOp textOp(const RECT& rect, const std::string& text, UINT format) const;

  bool memory_ = false;
  COLORREF textColor_ = RGB(0, 0, 0);
  COLORREF bkColor_ = RGB(255, 255, 255);
  int bkMode_ = OPAQUE;
  int stretchMode_ = BLACKONWHITE;
  FontSpec font_;
  CFont* fontObject_ = nullptr;
  HFONT fontHandle_ = nullptr;
  CBrush* brush_ = nullptr;
  CBitmap* bitmapObject_ = nullptr;
  HBITMAP bitmap_ = nullptr;
};

class CPaintDC : public CDC {
 public:
  explicit CPaintDC(CWnd* window);
  ~CPaintDC() override;

 private:
  CWnd* window_;
};

class CClientDC : public CDC {
 public:
  explicit CClientDC(CWnd* window) : window_(window) {}
  ~CClientDC() override;

 private:
  CWnd* window_;
};

namespace mfc {

struct ControlColours {
  bool answered = false;  // the parent returned a brush
  COLORREF brush = 0;     // the brush's colour, when answered
  COLORREF text = 0;      // what the handler left in the context
  COLORREF background = 0;
  int bkMode = OPAQUE;
  FontSpec font;
};

// Sends WM_CTLCOLORMSGBOX + kind to the control's parent (wParam a fresh context, lParam the control's
// handle), as the platform does before drawing a control; what the handler set is the answer.
ControlColours QueryControlColours(CWnd& control, UINT kind);

}  // namespace mfc
