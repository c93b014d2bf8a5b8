/*
 * Answers folder browses from a script rather than a dialog. Constructing a ScriptedFolderBrowser
 * makes it the thread's current script and destroying it puts the previous one back, so nested
 * scripts must end in reverse order of their making. A browse records its request, takes the front
 * answer and hands it out as path text in a task-allocator block, which SHGetPathFromIDListA later
 * copies back out.
 */
#include "platform/mfc/folder_browser.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/sysroot/sysroot.h"
#include "platform/win32/com.h"

namespace {

thread_local ScriptedFolderBrowser* scripted = nullptr;

constexpr const char* kPictures = "C:\\Pictures";

}  // namespace

// The item list is the folder's path text, NUL-terminated, in a task-allocator block.
struct ITEMIDLIST {
  char path[1];
};

LPITEMIDLIST SHBrowseForFolderA(BROWSEINFOA* info) {
  if (info == nullptr || scripted == nullptr) return nullptr;
  // Recorded before the answers are looked at, so a cancelled browse still shows up in browses().
  scripted->browses_.push_back(
      {info->hwndOwner, info->lpszTitle != nullptr ? info->lpszTitle : "", info->ulFlags});
  if (scripted->answers_.empty()) return nullptr;
  const std::optional<std::string> answer = scripted->answers_.front();
  scripted->answers_.pop_front();
  if (!answer) return nullptr;
  auto* list = static_cast<char*>(CoTaskMemAlloc(answer->size() + 1));
  if (list == nullptr) return nullptr;
  std::memcpy(list, answer->c_str(), answer->size() + 1);
  if (info->pszDisplayName != nullptr) {
    // "C:\Pictures\Trip" gives "Trip". Without a backslash, npos + 1 wraps to 0 and the whole text
    // is the name.
    const std::string name = answer->substr(answer->find_last_of('\\') + 1);
    std::strncpy(info->pszDisplayName, name.c_str(), MAX_PATH - 1);
    // strncpy writes no terminator when the name fills the space it was given.
    info->pszDisplayName[MAX_PATH - 1] = 0;
  }
  return reinterpret_cast<LPITEMIDLIST>(list);
}

BOOL SHGetPathFromIDListA(LPITEMIDLIST list, char* path) {
  if (list == nullptr || path == nullptr) return FALSE;
  const size_t length = std::strlen(list->path);
  // The terminator needs a byte too, so a length equal to MAX_PATH is already too long.
  if (length >= MAX_PATH) return FALSE;
  std::memcpy(path, list->path, length + 1);
  return TRUE;
}

BOOL SHGetSpecialFolderPathA(HWND, char* path, int folder, BOOL create) {
  if (path == nullptr || folder != CSIDL_MYPICTURES) return FALSE;
  if (create) {
    std::error_code error;
    // An existing folder is not an error here, so repeated calls succeed.
    std::filesystem::create_directories(tethra::sysroot::root() / "Pictures", error);
    if (error) return FALSE;
  }
  std::strcpy(path, kPictures);
  return TRUE;
}

std::string PicturesFolder() {
  char path[MAX_PATH];
  // Both branches give the same text, so a folder that could not be created is not reported to the
  // caller.
  return SHGetSpecialFolderPathA(nullptr, path, CSIDL_MYPICTURES, TRUE) ? std::string(path)
                                                                        : std::string(kPictures);
}

ScriptedFolderBrowser::ScriptedFolderBrowser() : previous_(scripted) {
  scripted = this;
}

ScriptedFolderBrowser::~ScriptedFolderBrowser() {
  scripted = previous_;
}

ScriptedFolderBrowser& ScriptedFolderBrowser::then(std::optional<std::string> folder) {
  answers_.push_back(std::move(folder));
  return *this;
}
