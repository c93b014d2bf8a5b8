#pragma once
/*
 * UTF-8 <-> UTF-16 conversion for the platform stand-ins, whose programs speak UTF-8 while the
 * platform they imitate stores text as UTF-16.
 *
 * Promises: well-formed input converts exactly; ill-formed input (bad UTF-8 sequences, overlong
 * forms, unpaired surrogates) never fails or reads out of range: each bad unit becomes U+FFFD and
 * `valid`, when given, is set to false. Embedded NULs are carried like any other character.
 * Does not: normalise, or know anything about code pages.
 */
#include <string>
#include <string_view>

namespace tethra::sysroot {

std::u16string utf8ToUtf16(std::string_view text, bool* valid = nullptr);
std::string utf16ToUtf8(std::u16string_view text, bool* valid = nullptr);

// Strictly well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool isValidUtf8(std::string_view text);

}  // namespace tethra::sysroot
