#pragma once
/*
 * Win32 integer types, handles and truth values, with the platform's widths and values, defined once for
 * every user-mode stand-in and for the programs built on them.
 *
 * Promises: DWORD and ULONG are unsigned 32-bit, BOOL a signed 32-bit int (TRUE 1, FALSE 0), HANDLE an
 * opaque pointer-sized value; INVALID_HANDLE_VALUE is the all-ones handle. Text in the wide ("W") calls is
 * UTF-16 in WCHAR (char16_t), the same unit as the sysroot's text conversion, so callers write u"...".
 * Aliases that the kernel stand-in also declares name the very same types, so both headers may meet in
 * one translation unit. Does not: provide the many pointer typedefs (LPDWORD, ...) of the platform.
 */
#include <cstddef>
#include <cstdint>

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using ULONG = uint32_t;
using LONG = int32_t;
using ULONGLONG = uint64_t;
using ULONG_PTR = uintptr_t;
using BOOL = int;
using BOOLEAN = uint8_t;
using UINT = uint32_t;
using LANGID = uint16_t;
using HRESULT = int32_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using WCHAR = char16_t;
using PVOID = void*;
using HANDLE = void*;
using NTSTATUS = int32_t;

// A window handle: a distinct type, so one is never passed where a kernel object handle is expected.
struct HWND__;
using HWND = HWND__*;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t{0});
