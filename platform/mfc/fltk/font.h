#pragma once
// The renderer's text face and size, shared by its parts.
#include <FL/Enumerations.H>

namespace mfc_fltk {

// DejaVu Sans, set up when the display opens (Verdana's free counterpart).
constexpr Fl_Font kFont = FL_FREE_FONT;

// The size whose real metrics match the dialog units' base (6 pixels an average character across,
// 13 a line down), so captions laid out in dialog units fit as they were laid out; chosen when the
// display opens (ChooseFontSize), 12 before.
Fl_Fontsize FontSize();
void ChooseFontSize();

}  // namespace mfc_fltk
