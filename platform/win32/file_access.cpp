#include "platform/win32/file_access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sysroot/utf16.h"
#include "platform/win32/file_path.h"
#include "platform/win32/file_system.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/win32_error.h"

namespace win32 {
namespace {

namespace fs = std::filesystem;

struct CurrentDirectory {
  std::mutex mutex;
  std::string path = "C:\\Program Files\\Tethra";
};

CurrentDirectory& currentDirectory() {
  static CurrentDirectory& current = *new CurrentDirectory;
  return current;
}

std::string currentDirectoryPath() {
  CurrentDirectory& current = currentDirectory();
  std::lock_guard lock(current.mutex);
  return current.path;
}

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Copies `text` with its terminator when it fits; the platform's size convention otherwise.
DWORD copyOut(const std::string& text, char* buffer, DWORD size) {
  if (text.size() >= MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return 0;
  }
  if (buffer == nullptr || size <= text.size()) return static_cast<DWORD>(text.size() + 1);
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

class FindObject final : public Object {
 public:
  explicit FindObject(std::vector<fs::path> entries) : entries_(std::move(entries)) {}
  bool closableByCloseHandle() const override { return false; }

  bool next(WIN32_FIND_DATAA& data) {
    std::lock_guard lock(mutex_);
    while (at_ < entries_.size()) {
      const fs::path& entry = entries_[at_++];
      const std::string name = entry.filename().string();
      if (name.size() >= MAX_PATH) continue;
      std::error_code error;
      const bool folder = fs::is_directory(entry, error);
      const auto size = folder ? 0 : fs::file_size(entry, error);
      data = WIN32_FIND_DATAA{};
      data.dwFileAttributes = folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
      data.nFileSizeLow = static_cast<DWORD>(error ? 0 : size);
      std::memcpy(data.cFileName, name.c_str(), name.size() + 1);
      return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  const std::vector<fs::path> entries_;
  size_t at_ = 0;
};

char lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

}  // namespace

std::optional<std::string> fullWindowsPath(std::string_view name) {
  std::string joined;
  if (name.size() >= 2 && name[1] == ':') {
    if (lower(name[0]) != 'c') return std::nullopt;
    if (name.size() > 2 && name[2] != '\\' && name[2] != '/') return std::nullopt;  // drive-relative
    joined = std::string(name);
  } else if (!name.empty() && (name[0] == '\\' || name[0] == '/')) {
    joined = "C:" + std::string(name);
  } else {
    joined = currentDirectoryPath() + "\\" + std::string(name);
  }
  std::string out = "C:";
  size_t at = 2;
  while (at <= joined.size()) {
    size_t end = joined.find_first_of("\\/", at);
    if (end == std::string::npos) end = joined.size();
    const std::string_view part = std::string_view(joined).substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.find('\0') != std::string_view::npos) return std::nullopt;
    out += '\\';
    out += part;
  }
  if (out.size() == 2) out += '\\';
  return out;
}

std::optional<fs::path> resolvePath(const char* name) {
  if (name == nullptr) return std::nullopt;
  const std::optional<std::string> full = fullWindowsPath(name);
  if (!full) return std::nullopt;
  try {
    return hostPath(tethra::sysroot::utf8ToUtf16(*full));
  } catch (const std::exception&) {
    return std::nullopt;  // no sysroot
  }
}

bool wildcardMatch(std::string_view pattern, std::string_view name) {
  // Iterative match with one backtrack point for the last '*'.
  size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || lower(pattern[p]) == lower(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace win32

DWORD GetCurrentDirectoryA(DWORD bufferLength, char* buffer) {
  return win32::copyOut(win32::currentDirectoryPath(), buffer, bufferLength);
}

BOOL SetCurrentDirectoryA(const char* pathName) {
  if (pathName == nullptr) return win32::fail(ERROR_INVALID_PARAMETER);
  const auto full = win32::fullWindowsPath(pathName);
  const auto host = win32::resolvePath(pathName);
  std::error_code error;
  if (!full || !host || !std::filesystem::is_directory(*host, error)) return win32::fail(ERROR_PATH_NOT_FOUND);
  if (full->size() >= MAX_PATH) return win32::fail(ERROR_FILENAME_EXCED_RANGE);
  win32::CurrentDirectory& current = win32::currentDirectory();
  std::lock_guard lock(current.mutex);
  current.path = *full;
  return TRUE;
}

DWORD GetFullPathNameA(const char* fileName, DWORD bufferLength, char* buffer, char** filePart) {
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const auto full = win32::fullWindowsPath(fileName);
  if (!full) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  const DWORD result = win32::copyOut(*full, buffer, bufferLength);
  if (result != 0 && result < bufferLength && filePart != nullptr) {
    const size_t slash = full->find_last_of('\\');
    *filePart = slash + 1 < full->size() ? buffer + slash + 1 : nullptr;
  }
  return result;
}

UINT GetWindowsDirectoryA(char* buffer, UINT size) {
  return win32::copyOut("C:\\Windows", buffer, size);
}

DWORD GetModuleFileNameA(HMODULE module, char* fileName, DWORD size) {
  WCHAR wide[MAX_PATH + 1] = {};
  const DWORD length = GetModuleFileNameW(module, wide, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) {
    SetLastError(length == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE);
    return 0;
  }
  const std::string text = tethra::sysroot::utf16ToUtf8(std::u16string_view(wide, length));
  if (fileName == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // As the platform: a short buffer gets the name cut to size-1 characters.
  const size_t copied = std::min<size_t>(text.size(), size - 1);
  std::memcpy(fileName, text.data(), copied);
  fileName[copied] = '\0';
  if (copied < text.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  return static_cast<DWORD>(copied);
}

BOOL CopyFileA(const char* existingFile, const char* newFile, BOOL failIfExists) {
  const auto from = existingFile ? win32::fullWindowsPath(existingFile) : std::nullopt;
  const auto to = newFile ? win32::fullWindowsPath(newFile) : std::nullopt;
  if (!from || !to) return win32::fail(ERROR_PATH_NOT_FOUND);
  return CopyFileW(tethra::sysroot::utf8ToUtf16(*from).c_str(), tethra::sysroot::utf8ToUtf16(*to).c_str(),
                   failIfExists);
}

BOOL DeleteFileA(const char* fileName) {
  const auto host = win32::resolvePath(fileName);
  if (!host) return win32::fail(ERROR_PATH_NOT_FOUND);
  struct stat info {};
  if (::lstat(host->c_str(), &info) != 0) {
    return win32::fail(errno == ENOENT ? (std::filesystem::is_directory(host->parent_path())
                                              ? ERROR_FILE_NOT_FOUND
                                              : ERROR_PATH_NOT_FOUND)
                                       : ERROR_ACCESS_DENIED);
  }
  if (S_ISDIR(info.st_mode)) return win32::fail(ERROR_ACCESS_DENIED);
  if (::unlink(host->c_str()) != 0) return win32::fail(ERROR_ACCESS_DENIED);
  return TRUE;
}

DWORD GetFileAttributesA(const char* fileName) {
  const auto host = win32::resolvePath(fileName);
  std::error_code error;
  if (!host || !std::filesystem::exists(*host, error)) {
    SetLastError(host ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  return std::filesystem::is_directory(*host, error) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}

HANDLE FindFirstFileA(const char* fileName, WIN32_FIND_DATAA* findData) {
  if (fileName == nullptr || findData == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const auto full = win32::fullWindowsPath(fileName);
  const size_t slash = full ? full->find_last_of('\\') : std::string::npos;
  if (!full || slash == std::string::npos || slash + 1 == full->size()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const std::string pattern = full->substr(slash + 1);
  const auto folder = win32::resolvePath(full->substr(0, slash + 1).c_str());
  std::error_code error;
  if (!folder || !std::filesystem::is_directory(*folder, error)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::vector<std::filesystem::path> entries;
  for (std::filesystem::directory_iterator it(*folder, error), end; !error && it != end; it.increment(error)) {
    if (win32::wildcardMatch(pattern, it->path().filename().string())) entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());
  auto object = std::make_shared<win32::FindObject>(std::move(entries));
  if (!object->next(*findData)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return win32::insertObject(object);
}

BOOL FindNextFileA(HANDLE findFile, WIN32_FIND_DATAA* findData) {
  const auto object = win32::referenceObject<win32::FindObject>(findFile);
  if (!object) return win32::fail(ERROR_INVALID_HANDLE);
  if (findData == nullptr) return win32::fail(ERROR_INVALID_PARAMETER);
  return object->next(*findData) ? TRUE : win32::fail(ERROR_NO_MORE_FILES);
}

BOOL FindClose(HANDLE findFile) {
  return win32::removeObject(findFile, [](const win32::Object& o) {
           return dynamic_cast<const win32::FindObject*>(&o) != nullptr;
         })
             ? TRUE
             : win32::fail(ERROR_INVALID_HANDLE);
}

HANDLE CreateFileA(const char* fileName, DWORD desiredAccess, DWORD shareMode, SECURITY_ATTRIBUTES* securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile) {
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const std::u16string wide = tethra::sysroot::utf8ToUtf16(fileName);
  return CreateFileW(wide.c_str(), desiredAccess, shareMode, securityAttributes, creationDisposition,
                     flagsAndAttributes, templateFile);
}
