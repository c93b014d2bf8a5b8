#pragma once
/*
 * The message box: a modal dialog with a caption, a text and the buttons its type names.
 *
 * Promises: runs as a CDialog (so a ScriptedUser answers it and records its caption); the text is
 * the static kMessageBoxTextId and each button a push button with its command id (the first the
 * default, with the focus), in a row under the text. The box is sized to its text, wrapped at 420
 * pixels as measured in the dialog font (mfc::MeasureText), and to its caption and buttons, and is
 * centred on its owner when the owner is shown (else on the work area), kept on the work area.
 * Returns the id of the button pressed, IDCANCEL when the box was cancelled, -1 when it could not run.
 * Does not: show icons.
 */
#include <string>

#include "platform/mfc/dialog.h"

constexpr UINT MB_OK = 0x0;
constexpr UINT MB_OKCANCEL = 0x1;
constexpr UINT MB_YESNO = 0x4;
constexpr UINT MB_TYPEMASK = 0xF;
// The icon the box shows; it does not change the buttons.
constexpr UINT MB_ICONERROR = 0x10;

constexpr UINT IDYES = 6;
constexpr UINT IDNO = 7;

constexpr UINT kMessageBoxTextId = 0xFFFF;

int MessageBox(CWnd* owner, const std::string& text, const std::string& caption, UINT type = MB_OK);
