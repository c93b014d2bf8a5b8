#pragma once
/*
 * Counted UTF-16 strings of the kernel (UNICODE_STRING) and their conversion to UTF-8.
 *
 * Promises: Length and MaximumLength count bytes; Buffer need not be NUL-terminated.
 * RtlInitUnicodeString points at the caller's terminated text without copying, capping the lengths
 * at what a 16-bit byte count can hold. `isValidUnicodeString` checks the invariants a callee relies
 * on (even lengths, Length <= MaximumLength, a buffer whenever Length > 0). `OwnedUnicodeString`
 * owns its characters and hands out a UNICODE_STRING that views them.
 * Does not: allocate from the pool, or provide the Rtl string-editing calls.
 */
#include <string>
#include <string_view>

#include "platform/kernel/nt_types.h"

using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;

struct UNICODE_STRING {
  USHORT Length;
  USHORT MaximumLength;
  PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

// The largest byte count a UNICODE_STRING can describe with room for a terminator.
constexpr USHORT kMaxUnicodeStringBytes = 0xFFFC;

void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);

bool isValidUnicodeString(const UNICODE_STRING* string);

// The characters a valid string describes (empty for an invalid one).
std::u16string_view unicodeStringView(const UNICODE_STRING& string);
std::string unicodeStringToUtf8(const UNICODE_STRING& string);

class OwnedUnicodeString {
 public:
  OwnedUnicodeString() { refresh(); }
  // Text longer than a UNICODE_STRING can describe is cut at kMaxUnicodeStringBytes.
  explicit OwnedUnicodeString(std::string_view utf8);
  explicit OwnedUnicodeString(std::u16string text);
  OwnedUnicodeString(const OwnedUnicodeString& other) : text_(other.text_) { refresh(); }
  OwnedUnicodeString& operator=(const OwnedUnicodeString& other);

  UNICODE_STRING* get() { return &string_; }
  const UNICODE_STRING* get() const { return &string_; }
  std::string utf8() const { return unicodeStringToUtf8(string_); }

 private:
  void refresh();

  std::u16string text_;
  UNICODE_STRING string_{};
};
