/*
 * Makes heap objects that serve as GDI handles, and loads pictures into them. The base constructor
 * and destructor keep one live count, whichever kind of object is made. Loading goes from name to
 * host path, to bytes, to decoded image, to optional scaling, and a handle is made only after
 * decoding succeeds, so failures leave nothing to free. The wrapper classes hold one handle at a
 * time and refuse to create or attach a second until the first is deleted or detached.
 */
#include "platform/mfc/gdi.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/imaging/bmp.h"
#include "platform/imaging/codecs.h"
#include "platform/imaging/stretch.h"
#include "platform/sysroot/utf16.h"
#include "platform/win32/system_info.h"
#include "platform/win32/win32_error.h"

namespace {

// Atomic, so objects made and deleted on different threads are still counted correctly.
std::atomic<size_t> g_live{0};

// Little-endian: bytes 0x34 0x12 give 0x1234. There is no range check, so callers must first make
// sure that at + 1 lies inside the buffer.
uint16_t get16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(get16(b, at)) | static_cast<uint32_t>(get16(b, at + 2)) << 16;
}

// An .ico file whose entries are PNG pictures: the entry nearest the width asked for (the largest for
// 0). Entries in the older DIB form are not read.
imaging::Image decodeIcon(const std::vector<uint8_t>& file, int cx) {
  // An icon file starts with the words 0 and 1, then the entry count. Anything else is decoded as
  // a plain picture.
  if (file.size() < 6 || get16(file, 0) != 0 || get16(file, 2) != 1) return imaging::DecodePicture(file);
  const size_t count = get16(file, 4);
  // The directory holds 16 bytes per entry, so 3 entries need 6 + 48 = 54 bytes. This check is
  // what makes the entry reads below stay in range.
  if (file.size() < 6 + count * 16) return {};
  long best = -1;
  long bestDistance = std::numeric_limits<long>::max();
  for (size_t i = 0; i < count; ++i) {
    const size_t entry = 6 + i * 16;
    // The width is stored in one byte, where 0 stands for 256.
    const long width = file[entry] == 0 ? 256 : file[entry];
    // With no width asked for, the distance is measured from 256, so the largest entry wins. On a
    // tie the earlier entry stays: asked for 40, entries of 32 and 48 are both 8 away and the
    // first listed is taken.
    const long distance = cx > 0 ? std::labs(width - cx) : 256 - width;
    if (distance < bestDistance) {
      bestDistance = distance;
      best = static_cast<long>(i);
    }
  }
  if (best < 0) return {};
  const size_t entry = 6 + static_cast<size_t>(best) * 16;
  const uint64_t size = get32(file, entry + 8);
  const uint64_t offset = get32(file, entry + 12);
  // Comparing the size with what remains after the offset avoids adding two values taken from the
  // file.
  if (offset > file.size() || size > file.size() - offset) return {};
  std::span<const uint8_t> picture(file.data() + offset, static_cast<size_t>(size));
  if (imaging::SniffPictureType(picture) != imaging::PictureType::Png) return {};
  return imaging::DecodePng(picture);
}

// Scales only when both sides are positive; if either is 0 or less, the picture keeps its own
// size.
std::shared_ptr<const imaging::Image> sized(imaging::Image image, int cx, int cy) {
  if (cx > 0 && cy > 0 && (image.width != cx || image.height != cy))
    image = imaging::StretchHalftone(image, cx, cy);
  return std::make_shared<const imaging::Image>(std::move(image));
}

}  // namespace

HGDIOBJ__::HGDIOBJ__() {
  ++g_live;
}
HGDIOBJ__::~HGDIOBJ__() {
  --g_live;
}

BOOL DeleteObject(HGDIOBJ object) {
  if (object == nullptr) return FALSE;
  // The virtual destructor lets a delete through the base pointer also release the derived
  // object's font text or its share of the picture.
  delete object;
  return TRUE;
}

BOOL DestroyIcon(HICON icon) {
  return DeleteObject(icon);
}

HBRUSH CreateSolidBrush(COLORREF color) {
  auto* brush = new HBRUSH__;
  brush->color = color;
  return brush;
}

HFONT CreateFontSpec(const FontSpec& font) {
  auto* object = new HFONT__;
  object->font = font;
  return object;
}

HANDLE LoadImage(HINSTANCE__*, const std::string& name, UINT type, int cx, int cy, UINT flags) {
  if ((flags & LR_LOADFROMFILE) == 0 || (type != IMAGE_BITMAP && type != IMAGE_ICON)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  auto path = imaging::PicturePath(name);
  // A name that gives no path and a file that cannot be read both end up as ERROR_FILE_NOT_FOUND
  // below.
  auto bytes = path ? imaging::ReadWholeFile(*path) : std::nullopt;
  if (!bytes) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  // For an icon, cx first picks the closest entry; sized() then scales that entry if it is not an
  // exact match.
  imaging::Image image = type == IMAGE_ICON ? decodeIcon(*bytes, cx) : imaging::DecodePicture(*bytes);
  if (image.empty()) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  if (type == IMAGE_ICON) {
    auto* icon = new HICON__;
    icon->source = name;
    icon->image = sized(std::move(image), cx, cy);
    return icon;
  }
  auto* bitmap = new HBITMAP__;
  bitmap->source = name;
  bitmap->image = sized(std::move(image), cx, cy);
  return bitmap;
}

HICON LoadIconResource(UINT id, int cx, int cy) {
  // The cast relies on LoadImage making an HICON__ for IMAGE_ICON. A failed load passes through as
  // null, with the last error already set.
  return static_cast<HICON>(LoadImage(nullptr, mfc::ResourcePath(std::to_string(id) + ".ico"), IMAGE_ICON, cx,
                                      cy, LR_LOADFROMFILE));
}

HBITMAP LoadBitmapResource(UINT id) {
  return static_cast<HBITMAP>(LoadImage(nullptr, mfc::ResourcePath(std::to_string(id) + ".bmp"), IMAGE_BITMAP,
                                        0, 0, LR_LOADFROMFILE));
}

namespace mfc {

size_t liveGdiObjects() {
  return g_live.load();
}

std::string ResourcePath(const std::string& fileName) {
  WCHAR program[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, program, MAX_PATH);
  std::string path = tethra::sysroot::utf16ToUtf8(program);
  const size_t slash = path.rfind('\\');
  // "C:\App\viewer.exe" and "369.bmp" give "C:\App\res\369.bmp". If the program path has no
  // backslash, the result starts at "\res\".
  return (slash == std::string::npos ? std::string() : path.substr(0, slash)) + "\\res\\" + fileName;
}

}  // namespace mfc

BOOL CGdiObject::DeleteObject() {
  if (object_ == nullptr) return FALSE;
  ::DeleteObject(object_);
  // Cleared so that the destructor, or a second call, does not delete the same object again.
  object_ = nullptr;
  return TRUE;
}

BOOL CGdiObject::Attach(HGDIOBJ object) {
  // Refusing while a handle is held keeps that handle from being lost. After FALSE the caller
  // still owns the object it passed.
  if (object == nullptr || object_ != nullptr) return FALSE;
  object_ = object;
  return TRUE;
}

// Ownership goes back to the caller, who must now delete the object; the wrapper is empty and can
// be used again.
HGDIOBJ CGdiObject::Detach() {
  HGDIOBJ object = object_;
  object_ = nullptr;
  return object;
}

BOOL CFont::CreateFont(int height, int, int, int, int weight, BYTE italic, BYTE, BYTE, BYTE, BYTE, BYTE, BYTE,
                       BYTE, const std::string& face) {
  if (object_ != nullptr) return FALSE;
  object_ = CreateFontSpec(FontSpec{face, height, weight, italic != 0});
  return TRUE;
}

// 720 is 72 points to the inch times ten, and adding half of it rounds to the nearest pixel: 80
// gives (7680 + 360) / 720 = 11, stored as -11.
BOOL CFont::CreatePointFont(int pointSize, const std::string& face) {
  if (object_ != nullptr) return FALSE;
  // Tenths of a point to pixels at 96 dots per inch, as a character height.
  object_ = CreateFontSpec(FontSpec{face, -((pointSize * 96 + 360) / 720), FW_NORMAL, false});
  return TRUE;
}

FontSpec CFont::GetSpec() const {
  // The cast is unchecked, so a handle given to Attach on a CFont must be a font.
  return object_ != nullptr ? static_cast<HFONT>(object_)->font : FontSpec{};
}

BOOL CBrush::CreateSolidBrush(COLORREF color) {
  if (object_ != nullptr) return FALSE;
  object_ = ::CreateSolidBrush(color);
  return TRUE;
}

COLORREF CBrush::GetColor() const {
  // 0 is also the value of black, so the result alone does not tell an empty wrapper from a black
  // brush.
  return object_ != nullptr ? static_cast<HBRUSH>(object_)->color : 0;
}

BOOL CBitmap::LoadBitmap(UINT id) {
  if (object_ != nullptr) return FALSE;
  // A failed load leaves the wrapper empty, so another LoadBitmap may follow on the same object.
  object_ = LoadBitmapResource(id);
  return object_ != nullptr;
}

int CBitmap::GetWidth() const {
  auto* bitmap = static_cast<HBITMAP>(object_);
  return bitmap != nullptr && bitmap->image ? bitmap->image->width : 0;
}

int CBitmap::GetHeight() const {
  auto* bitmap = static_cast<HBITMAP>(object_);
  return bitmap != nullptr && bitmap->image ? bitmap->image->height : 0;
}
