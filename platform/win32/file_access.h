#pragma once
/*
 * The 8-bit file calls of the installation tools: the current directory (GetCurrentDirectoryA,
 * SetCurrentDirectoryA), full path names (GetFullPathNameA), the Windows folder (GetWindowsDirectoryA),
 * the program's own file (GetModuleFileNameA), CopyFileA, DeleteFileA, GetFileAttributesA and the file
 * search (FindFirstFileA, FindNextFileA, FindClose). 8-bit text is UTF-8 here.
 *
 * Promises:
 * - Paths are Windows paths on drive C:, the sysroot (file_path.h). A relative path (no drive) is taken
 *   from the current directory, a process-wide Windows path that starts as the program's own folder
 *   ("C:\Program Files\Tethra") and changes only through SetCurrentDirectoryA (to an existing folder;
 *   ERROR_PATH_NOT_FOUND otherwise). A name with ".." or another drive gives ERROR_PATH_NOT_FOUND.
 * - Sizes are in characters: in, the buffer's size with the terminator; on success the length without
 *   it; a buffer too small gets nothing and the result is the size needed with the terminator. Results
 *   longer than MAX_PATH are refused (ERROR_FILENAME_EXCED_RANGE).
 * - GetWindowsDirectoryA gives "C:\Windows"; GetModuleFileNameA (module null only) what
 *   GetModuleFileNameW gives (system_info.h).
 * - CopyFileA and DeleteFileA act on files only (a folder gives ERROR_ACCESS_DENIED); a missing file
 *   gives ERROR_FILE_NOT_FOUND, a missing folder on the way ERROR_PATH_NOT_FOUND.
 * - FindFirstFileA takes a folder and a last component with '*' and '?' wildcards, matched without
 *   case; it gives the matching entries in name order, their names as they are spelled on disk (no
 *   match: ERROR_FILE_NOT_FOUND); FindNextFileA gives ERROR_NO_MORE_FILES at the end.
 * Does not: know short names, attributes beyond folder and normal file, times, or file sizes above 4 GiB.
 */
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/win32/device_io.h"
#include "platform/win32/system_info.h"
#include "platform/win32/win32_types.h"

constexpr DWORD ERROR_NO_MORE_FILES = 18;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  char cFileName[MAX_PATH];
};

DWORD GetCurrentDirectoryA(DWORD bufferLength, char* buffer);
BOOL SetCurrentDirectoryA(const char* pathName);
DWORD GetFullPathNameA(const char* fileName, DWORD bufferLength, char* buffer, char** filePart);
UINT GetWindowsDirectoryA(char* buffer, UINT size);
DWORD GetModuleFileNameA(HMODULE module, char* fileName, DWORD size);
BOOL CopyFileA(const char* existingFile, const char* newFile, BOOL failIfExists);
BOOL DeleteFileA(const char* fileName);
DWORD GetFileAttributesA(const char* fileName);
HANDLE FindFirstFileA(const char* fileName, WIN32_FIND_DATAA* findData);
BOOL FindNextFileA(HANDLE findFile, WIN32_FIND_DATAA* findData);
BOOL FindClose(HANDLE findFile);
// Opens a control device as CreateFileW does (device_io.h), the path given as 8-bit text.
HANDLE CreateFileA(const char* fileName, DWORD desiredAccess, DWORD shareMode, SECURITY_ATTRIBUTES* securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);

namespace win32 {

// The full Windows path of a name (relative to the current directory), "." parts dropped and repeated
// separators joined; nothing for ".." or a name that is not on drive C:.
std::optional<std::string> fullWindowsPath(std::string_view name);
// Its place in the sysroot (file_path.h), or nothing.
std::optional<std::filesystem::path> resolvePath(const char* name);
// '*' and '?' wildcards, without case.
bool wildcardMatch(std::string_view pattern, std::string_view name);

}  // namespace win32
