#pragma once
/*
 * Private-profile (ini) files: GetPrivateProfileStringW, GetPrivateProfileSectionNamesW,
 * WritePrivateProfileStringW.
 *
 * Promises:
 * - Files are named by Windows paths on drive C: (file_path.h). A file starting with the bytes FF FE is
 *   UTF-16LE; any other file is UTF-8, with or without the EF BB BF mark. A write keeps the file's
 *   encoding and mark; a new file is UTF-8 without a mark. Lines end in CR LF or LF.
 * - "[name]" starts a section; "key=value" lines belong to the section above them; blanks around names
 *   and values are dropped, and a value wholly in matching quotes loses them; lines starting with ';'
 *   and any other lines are kept but never read. Section and key names compare without case; the first
 *   section and the first key of a name count.
 * - Reading: a value (or, when the key is missing, the default without trailing blanks) is copied cut to
 *   size-1 characters and terminated; the call returns the characters copied. With a null section the
 *   call lists the section names, with a null key the keys of the section: each name terminated and the
 *   list ended by a second terminator; a list that does not fit is cut, ends in two terminators, and the
 *   call returns size-2. A missing file reads as empty (ERROR_FILE_NOT_FOUND).
 * - Writing creates the file, the section (appended at the end) and the key (after the section's last
 *   entry) as needed and keeps every other line as it was; a null value removes the key, a null key the
 *   whole section. A folder is never created: a missing one gives FALSE with ERROR_PATH_NOT_FOUND.
 * - Every call holds an advisory lock on the file (shared to read, exclusive to write) for its whole
 *   read-modify-write, so threads and processes writing one file at once lose no write.
 * Does not: map files to the registry, read win.ini, or cache anything (every call reads the file).
 */
#include "platform/win32/win32_types.h"

DWORD GetPrivateProfileStringW(const WCHAR* section, const WCHAR* key, const WCHAR* defaultValue,
                               WCHAR* buffer, DWORD size, const WCHAR* fileName);
DWORD GetPrivateProfileSectionNamesW(WCHAR* buffer, DWORD size, const WCHAR* fileName);
BOOL WritePrivateProfileStringW(const WCHAR* section, const WCHAR* key, const WCHAR* value,
                                const WCHAR* fileName);
