#pragma once
/*
 * MultiByteToWideChar and WideCharToMultiByte with one fixed code page.
 *
 * Promises: the machine's ANSI code page is UTF-8, so CP_ACP and CP_UTF8 both convert UTF-8 to and
 * from UTF-16; ill-formed input becomes U+FFFD, never a failure. A length of
 * -1 takes the text up to and including its terminator. With an output size of 0 the call returns the
 * size needed; a smaller buffer fails with ERROR_INSUFFICIENT_BUFFER; otherwise it returns the units
 * written. Other code pages give ERROR_INVALID_PARAMETER.
 * Does not: use the flags, or report a default character (usedDefault, when given, is set to FALSE).
 */
#include "platform/win32/win32_types.h"

constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;

int MultiByteToWideChar(UINT codePage, DWORD flags, const char* multiByte, int multiByteLength, WCHAR* wide,
                        int wideLength);
int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* wide, int wideLength, char* multiByte,
                        int multiByteLength, const char* defaultChar, BOOL* usedDefault);
