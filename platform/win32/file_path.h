#pragma once
/*
 * Windows paths of the user-mode stand-in: drive C: is the sysroot.
 *
 * Promises: "C:\" (either case of the letter, '\' or '/' as separators) names the sysroot's root, so
 * "C:\Program Files\Tethra\res" is <sysroot>/Program Files/Tethra/res. Repeated separators count as one;
 * "." is skipped. Names compare without case, as on the platform: each component that exists under
 * another case is taken as it is spelled on disk, so a file asked for as "HubDesk_de.ini" opens
 * HubDesk_DE.ini; components that do not exist keep the caller's spelling. windowsPath is the inverse
 * for paths inside the sysroot.
 * Does not: know other drives, UNC paths, relative paths or "..", which all give no path, so no path a
 * program builds can leave the sysroot.
 */
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/win32/win32_types.h"

namespace win32 {

std::optional<std::filesystem::path> hostPath(std::u16string_view windowsPath);
// Null-terminated form for the platform calls; null gives no path.
std::optional<std::filesystem::path> hostPath(const WCHAR* windowsPath);

// "C:\..." for a path inside the sysroot; empty for anything outside it.
std::u16string windowsPath(const std::filesystem::path& host);

}  // namespace win32
