#pragma once
/*
 * The message box: a modal dialog with a caption, a text and the buttons its type names.
 *
 * Promises: runs as a CDialog (so a ScriptedUser answers it and records its caption); the text is
 * the window text of the child kMessageBoxTextId and each button a child with its command id.
 * Returns the id of the button pressed, IDCANCEL when the box was cancelled, -1 when it could not run.
 * Does not: show icons or size itself to its text.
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
