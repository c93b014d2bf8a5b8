#pragma once
/*
 * The file calls a program needs for its settings: CreateDirectoryW, CopyFileW.
 *
 * Promises: paths are Windows paths on drive C:, the sysroot (file_path.h); a path that is not one
 * gives ERROR_PATH_NOT_FOUND. CreateDirectoryW makes one folder: ERROR_ALREADY_EXISTS when something
 * of that name exists, ERROR_PATH_NOT_FOUND when its parent does not. CopyFileW copies a file's bytes:
 * with failIfExists an existing target is left alone and the call fails with ERROR_FILE_EXISTS (the
 * check and the creation are one step, so two copies racing never both write); a missing source gives
 * ERROR_FILE_NOT_FOUND.
 * Does not: use security attributes (which must be null), copy attributes or times, or follow the
 * platform's sharing modes.
 */
#include "platform/win32/win32_types.h"

struct SECURITY_ATTRIBUTES;

BOOL CreateDirectoryW(const WCHAR* path, SECURITY_ATTRIBUTES* attributes);
BOOL CopyFileW(const WCHAR* existingFile, const WCHAR* newFile, BOOL failIfExists);
