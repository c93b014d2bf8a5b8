#pragma once
/*
 * The shell's folder picker (SHBrowseForFolderA with SHGetPathFromIDListA, the item list freed with
 * CoTaskMemFree) and the user's special folders (SHGetSpecialFolderPathA: CSIDL_MYPICTURES).
 *
 * Promises:
 * - The Pictures folder is "C:\Pictures", the sysroot user's, created when asked (or on first use).
 * - A ScriptedFolderBrowser on the thread stands in for the person: each browse takes its next answer,
 *   a folder ("C:\..." text) or a cancel; with none left the browse is cancelled, so a test never
 *   hangs. Titles, owners and flags of the browses are recorded.
 * - The item list handed out comes from the task allocator, so a list not freed shows as a leak
 *   (win32::liveTaskMemoryBlocks).
 * Does not: show a window, filter folders, or know other special folders.
 */
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/mfc/wnd.h"
#include "platform/win32/system_info.h"

constexpr int CSIDL_MYPICTURES = 0x0027;
constexpr UINT BIF_RETURNONLYFSDIRS = 0x0001;
constexpr UINT BIF_NEWDIALOGSTYLE = 0x0040;

struct ITEMIDLIST;
using LPITEMIDLIST = ITEMIDLIST*;

struct BROWSEINFOA {
  HWND hwndOwner;
  LPITEMIDLIST pidlRoot;
  char* pszDisplayName;  // MAX_PATH bytes, or null
  const char* lpszTitle;
  UINT ulFlags;
};

// Null when cancelled.
LPITEMIDLIST SHBrowseForFolderA(BROWSEINFOA* info);
// The folder's "C:\..." path into MAX_PATH bytes; FALSE for a null list or a path too long.
BOOL SHGetPathFromIDListA(LPITEMIDLIST list, char* path);
// CSIDL_MYPICTURES only; FALSE for any other folder.
BOOL SHGetSpecialFolderPathA(HWND owner, char* path, int folder, BOOL create);

// The Pictures folder as text ("C:\Pictures"), created.
std::string PicturesFolder();

class ScriptedFolderBrowser {
 public:
  struct Browse {
    HWND owner;
    std::string title;
    UINT flags;
  };
  ScriptedFolderBrowser();
  ~ScriptedFolderBrowser();
  ScriptedFolderBrowser(const ScriptedFolderBrowser&) = delete;
  ScriptedFolderBrowser& operator=(const ScriptedFolderBrowser&) = delete;

  // The next browse picks this folder; nullopt cancels it.
  ScriptedFolderBrowser& then(std::optional<std::string> folder);
  const std::vector<Browse>& browses() const { return browses_; }

 private:
  friend LPITEMIDLIST SHBrowseForFolderA(BROWSEINFOA* info);
  std::deque<std::optional<std::string>> answers_;
  std::vector<Browse> browses_;
  ScriptedFolderBrowser* previous_;
};
