#pragma once
/*
 * GDI objects: fonts, brushes, bitmaps and icons, with the MFC wrappers CFont, CBrush and CBitmap, and
 * pictures loaded from files in the program's res folder.
 *
 * Promises:
 * - A handle (HFONT, HBRUSH, HBITMAP, HICON) points at an object this file made; DeleteObject (or
 *   DestroyIcon) ends it, and liveGdiObjects counts those not yet ended so a test sees a leak. A wrapper
 *   owns the handle it created and deletes it when destroyed, as MFC's do.
 * - LoadImage with LR_LOADFROMFILE reads a Windows path ("C:\...", the sysroot) or a host path: IMAGE_BITMAP
 *   takes BMP, PNG or JPEG; IMAGE_ICON takes an .ico file whose entries are PNG pictures (the one nearest
 *   the size asked for), or a plain PNG or BMP. A missing or unreadable file gives nullptr with
 *   ERROR_FILE_NOT_FOUND or ERROR_INVALID_DATA. Icons asked for at a size are scaled to it (halftone).
 * - Resources by id are files of the program's res folder named after the id: bitmap 369 is
 *   "res\369.bmp", icon 312 is "res\312.ico".
 * Does not: realise fonts (FontSpec is what was asked; the renderer picks the face), hatch or pattern
 * brushes, or draw into bitmaps.
 */
#include <memory>
#include <string>

#include "platform/mfc/gdi_types.h"

struct HINSTANCE__;

struct HGDIOBJ__ {
  HGDIOBJ__();
  virtual ~HGDIOBJ__();
  HGDIOBJ__(const HGDIOBJ__&) = delete;
  HGDIOBJ__& operator=(const HGDIOBJ__&) = delete;
};
using HGDIOBJ = HGDIOBJ__*;

struct HFONT__ : HGDIOBJ__ {
  FontSpec font;
};
using HFONT = HFONT__*;

struct HBRUSH__ : HGDIOBJ__ {
  COLORREF color = 0;
};
using HBRUSH = HBRUSH__*;

struct HBITMAP__ : HGDIOBJ__ {
  std::string source;
  std::shared_ptr<const imaging::Image> image;
};
using HBITMAP = HBITMAP__*;

struct HICON__ : HGDIOBJ__ {
  std::string source;
  std::shared_ptr<const imaging::Image> image;
};
using HICON = HICON__*;

BOOL DeleteObject(HGDIOBJ object);
BOOL DestroyIcon(HICON icon);
HBRUSH CreateSolidBrush(COLORREF color);
HFONT CreateFontSpec(const FontSpec& font);

constexpr UINT IMAGE_BITMAP = 0;
constexpr UINT IMAGE_ICON = 1;
constexpr UINT LR_DEFAULTCOLOR = 0x0000;
constexpr UINT LR_LOADFROMFILE = 0x0010;
constexpr UINT LR_DEFAULTSIZE = 0x0040;
constexpr UINT LR_CREATEDIBSECTION = 0x2000;

// Loads from a file only (LR_LOADFROMFILE); cx and cy 0 keep the picture's size. The instance is ignored.
HANDLE LoadImage(HINSTANCE__* instance, const std::string& name, UINT type, int cx, int cy, UINT flags);
// "res\<id>.ico" of the program folder at its own size (cx, cy 0) or scaled.
HICON LoadIconResource(UINT id, int cx = 0, int cy = 0);
HBITMAP LoadBitmapResource(UINT id);

namespace mfc {

// GDI objects and icons made and not yet deleted.
size_t liveGdiObjects();
// The Windows path of a resource file: program folder, "\res\", the name.
std::string ResourcePath(const std::string& fileName);

}  // namespace mfc

class CGdiObject {
 public:
  CGdiObject() = default;
  virtual ~CGdiObject() { DeleteObject(); }
  CGdiObject(const CGdiObject&) = delete;
  CGdiObject& operator=(const CGdiObject&) = delete;

  HGDIOBJ GetSafeHandle() const { return object_; }
  BOOL DeleteObject();
  // Takes a handle made elsewhere; the wrapper owns it from now on.
  BOOL Attach(HGDIOBJ object);
  HGDIOBJ Detach();

 protected:
  HGDIOBJ object_ = nullptr;
};

class CFont : public CGdiObject {
 public:
  // The platform's fourteen parameters; this system reads height, weight, italic and the face.
  BOOL CreateFont(int height, int width, int escapement, int orientation, int weight, BYTE italic,
                  BYTE underline, BYTE strikeOut, BYTE charSet, BYTE outPrecision, BYTE clipPrecision,
                  BYTE quality, BYTE pitchAndFamily, const std::string& face);
  // Tenths of a point at 96 dots per inch: 90 is 12 pixels.
  BOOL CreatePointFont(int pointSize, const std::string& face);
  operator HFONT() const { return static_cast<HFONT>(object_); }
  // The font asked for; an empty FontSpec before creation.
  FontSpec GetSpec() const;
};

class CBrush : public CGdiObject {
 public:
  CBrush() = default;
  explicit CBrush(COLORREF color) { CreateSolidBrush(color); }
  BOOL CreateSolidBrush(COLORREF color);
  operator HBRUSH() const { return static_cast<HBRUSH>(object_); }
  COLORREF GetColor() const;
};

class CBitmap : public CGdiObject {
 public:
  // "res\<id>.bmp" of the program folder.
  BOOL LoadBitmap(UINT id);
  operator HBITMAP() const { return static_cast<HBITMAP>(object_); }
  // 0 without a picture.
  int GetWidth() const;
  int GetHeight() const;
};
