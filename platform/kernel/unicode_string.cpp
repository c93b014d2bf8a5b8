#include "platform/kernel/unicode_string.h"

#include "platform/sysroot/utf16.h"

void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
  if (!destination) return;
  destination->Buffer = const_cast<PWSTR>(source);
  if (!source) {
    destination->Length = 0;
    destination->MaximumLength = 0;
    return;
  }
  size_t units = 0;
  while (source[units] != 0 && units * 2 < kMaxUnicodeStringBytes) ++units;
  destination->Length = static_cast<USHORT>(units * 2);
  destination->MaximumLength = static_cast<USHORT>(units * 2 + 2);
}

bool isValidUnicodeString(const UNICODE_STRING* string) {
  if (!string) return false;
  if ((string->Length & 1) != 0 || (string->MaximumLength & 1) != 0) return false;
  if (string->Length > string->MaximumLength) return false;
  return string->Length == 0 || string->Buffer != nullptr;
}

std::u16string_view unicodeStringView(const UNICODE_STRING& string) {
  if (!isValidUnicodeString(&string) || string.Length == 0) return {};
  return std::u16string_view(string.Buffer, string.Length / 2);
}

std::string unicodeStringToUtf8(const UNICODE_STRING& string) {
  return tethra::sysroot::utf16ToUtf8(unicodeStringView(string));
}

OwnedUnicodeString::OwnedUnicodeString(std::string_view utf8)
    : OwnedUnicodeString(tethra::sysroot::utf8ToUtf16(utf8)) {}

OwnedUnicodeString::OwnedUnicodeString(std::u16string text) : text_(std::move(text)) {
  if (text_.size() * 2 > kMaxUnicodeStringBytes) text_.resize(kMaxUnicodeStringBytes / 2);
  refresh();
}

OwnedUnicodeString& OwnedUnicodeString::operator=(const OwnedUnicodeString& other) {
  if (this != &other) {
    text_ = other.text_;
    refresh();
  }
  return *this;
}

void OwnedUnicodeString::refresh() {
  string_.Buffer = text_.data();
  string_.Length = static_cast<USHORT>(text_.size() * 2);
  string_.MaximumLength = static_cast<USHORT>(text_.size() * 2 + 2);
}
