#pragma once
// The renderer's text faces and size, shared by its parts.
#include <FL/Enumerations.H>

#include <string>

namespace mfc_fltk {

// DejaVu Sans, Verdana's free counterpart; bold text takes FLTK's sans bold, DejaVu Sans Bold too.
constexpr Fl_Font kFont = FL_FREE_FONT;
// WenQuanYi Micro Hei and its bold: DejaVu Sans has no Chinese or Japanese characters, so a text that
// has some is drawn whole in this face (it has the Latin letters too), as the platform's font linking
// draws them from a font that has them.
constexpr Fl_Font kCjkFont = FL_FREE_FONT + 1;
constexpr Fl_Font kCjkBoldFont = FL_FREE_FONT + 2;

// Gives the faces above their fonts; when the display opens.
void RegisterFaces();
// True when the UTF-8 text has a character of the Chinese, Japanese or Korean scripts (ideographs,
// kana, hangul, their punctuation and the full-width forms).
bool NeedsCjkFace(const std::string& text);
// The face to draw the text in: `face` (kFont or a bold face), or its CJK counterpart when the text
// needs it.
Fl_Font FaceFor(const std::string& text, Fl_Font face = kFont);
inline Fl_Font FaceFor(const char* text, Fl_Font face = kFont) {
  return FaceFor(std::string(text != nullptr ? text : ""), face);
}
// The text with line breaks where it is wrapped at `width` pixels in the current font, for a text that
// needs the CJK face: FLTK wraps only at spaces, and such a text has none between its words; it breaks
// between any two characters where one is a CJK character (at spaces elsewhere), as the platform's
// word break does, and keeps closing punctuation on its line. Other texts, and a width of 0 or less,
// are left to FLTK's own wrapping and returned as they are.
std::string WrapCjk(const std::string& text, int width);

// The characters of the text (control characters aside) that the face FaceFor gives it has no glyph
// for, at the dialog size: what would be drawn as boxes. The display must be open.
std::u32string MissingGlyphs(const std::string& text);

// The size whose real metrics match the dialog units' base (6 pixels an average character across,
// 13 a line down), so captions laid out in dialog units fit as they were laid out; chosen when the
// display opens (ChooseFontSize), 12 before. The CJK face's lines are as high at that size.
Fl_Fontsize FontSize();
void ChooseFontSize();

}  // namespace mfc_fltk
