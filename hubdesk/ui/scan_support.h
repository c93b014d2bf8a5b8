#pragma once
// Small pieces the two scanning dialogs share: their language texts, hit tests, the folder browser and
// opening a folder or picture with the shell.
#include <optional>
#include <string>

#include "platform/mfc/messages.h"

// The language text of `key` in section "VALUE".
std::string ScanText(const char* key);
// True when the point lies strictly inside the rectangle.
bool PointInside(const RECT& rect, POINT point);
// The folder the person picks in the shell's folder browser (new dialog style); nullopt when cancelled.
std::optional<std::string> BrowseForFolder(HWND owner, const std::string& title);
// Opens a folder or file with the shell's default verb.
void OpenWithShell(HWND owner, const std::string& path);
