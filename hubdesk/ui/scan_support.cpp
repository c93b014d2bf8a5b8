/*
 * Wraps the language lookup and the shell's folder and open calls for the scanning dialogs.
 */
#include "hubdesk/ui/scan_support.h"

#include "hubdesk/core/settings_file.h"
#include "platform/mfc/folder_browser.h"
#include "platform/sysroot/utf16.h"
#include "platform/win32/com.h"
#include "platform/win32/shell.h"

std::string ScanText(const char* key) {
  return GetLanguageTexts().GetString(key, "VALUE");
}

bool PointInside(const RECT& rect, POINT point) {
  // With left 10 and right 20, x from 11 to 19 is inside; an empty rectangle contains no point.
  return point.x > rect.left && point.x < rect.right && point.y > rect.top && point.y < rect.bottom;
}

std::optional<std::string> BrowseForFolder(HWND owner, const std::string& title) {
  BROWSEINFOA info{owner, nullptr, nullptr, title.c_str(), BIF_NEWDIALOGSTYLE};
  LPITEMIDLIST list = SHBrowseForFolderA(&info);
  if (list == nullptr) return std::nullopt;
  char path[MAX_PATH];
  std::optional<std::string> folder;
  // Fails for a virtual folder without a file-system path; the caller then gets nullopt, as after
  // a cancel.
  if (SHGetPathFromIDListA(list, path)) folder = path;
  // The shell allocated the list and leaves freeing it to the caller, whether or not it gave a
  // path.
  CoTaskMemFree(list);
  return folder;
}

void OpenWithShell(HWND owner, const std::string& path) {
  const std::u16string file = tethra::sysroot::utf8ToUtf16(path);
  ShellExecuteW(owner, u"open", file.c_str(), nullptr, nullptr, SW_SHOW);
}
