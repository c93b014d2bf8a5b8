#pragma once
/*
 * The INF reader of SetupAPI: SetupOpenInfFileA, SetupFindFirstLineA, SetupGetStringFieldA,
 * SetupCloseInfFile, and SetupDiGetINFClassA for the setup class an INF names.
 *
 * Promises:
 * - A file is read whole (at most 4 MiB) as 8-bit text and parsed once (parseInf): sections start at
 *   "[name]"; a line is "key = field, field, ..." or "field, field, ..."; ';' outside quotes starts a
 *   comment; a field in double quotes keeps commas, semicolons and blanks, "" inside it is one quote;
 *   blanks around fields are dropped. %name% is replaced by the value of name in [Strings] (names
 *   without case), %% by one %; an unknown %name% stays as written. CR, LF or CR LF end a line.
 * - Section and key names compare without case. A section named twice is one section, its lines in
 *   file order. SetupFindFirstLineA gives the first line of the section whose key matches (any line
 *   when the key is null): ERROR_SECTION_NOT_FOUND or ERROR_LINE_NOT_FOUND otherwise.
 * - SetupGetStringFieldA: field 0 is the key (ERROR_INVALID_PARAMETER for a line without one), fields
 *   from 1; a field past the end gives ERROR_INVALID_PARAMETER. The size counts the terminator; a
 *   buffer too small gives ERROR_INSUFFICIENT_BUFFER with the size needed and copies nothing.
 * - SetupOpenInfFileA takes INF_STYLE_WIN4 files only, i.e. with a [Version] section whose Signature
 *   is "$Windows NT$" or "$Chicago$" (ERROR_WRONG_INF_STYLE otherwise); a relative name is taken from
 *   the current directory (file_access.h). A missing file gives ERROR_FILE_NOT_FOUND.
 * - SetupDiGetINFClassA reads Class and ClassGUID of [Version]: ERROR_INVALID_CLASS when either is
 *   missing or the GUID is malformed.
 * Does not: follow LayoutFile or Include directives, line continuations, Unicode files, or string
 *   substitution outside [Strings]' own names.
 */
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/guid.h"
#include "platform/win32/win32_types.h"

using HINF = void*;

constexpr DWORD INF_STYLE_WIN4 = 0x00000002;
constexpr DWORD ERROR_WRONG_INF_STYLE = 0xE0000100;
constexpr DWORD ERROR_SECTION_NOT_FOUND = 0xE0000101;
constexpr DWORD ERROR_LINE_NOT_FOUND = 0xE0000102;
constexpr DWORD ERROR_INVALID_CLASS = 0xE0000206;

struct INFCONTEXT {
  HINF Inf;
  HINF CurrentInf;
  UINT Section;
  UINT Line;
};

HINF SetupOpenInfFileA(const char* fileName, const char* infClass, DWORD infStyle, UINT* errorLine);
void SetupCloseInfFile(HINF inf);
BOOL SetupFindFirstLineA(HINF inf, const char* section, const char* key, INFCONTEXT* context);
BOOL SetupGetStringFieldA(INFCONTEXT* context, DWORD fieldIndex, char* buffer, DWORD bufferSize,
                          DWORD* requiredSize);
BOOL SetupDiGetINFClassA(const char* infName, GUID* classGuid, char* className, DWORD classNameSize,
                         DWORD* requiredSize);

namespace win32 {

struct InfLine {
  std::optional<std::string> key;
  std::vector<std::string> fields;
};

struct InfDocument {
  std::vector<std::string> sectionNames;  // as first written
  std::vector<std::vector<InfLine>> sections;

  // The section's index, or nothing (name without case).
  std::optional<size_t> findSection(std::string_view name) const;
  // The first field of the first line with that key in that section, or nothing.
  std::optional<std::string> value(std::string_view section, std::string_view key) const;
};

// Parses INF text as described above; never fails (what it cannot read it leaves out).
InfDocument parseInf(std::string_view text);

}  // namespace win32
