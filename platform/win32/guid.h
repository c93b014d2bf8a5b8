#pragma once
/*
 * GUID, and its registry text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
 *
 * Promises: the struct has the platform's layout (16 bytes: Data1, Data2, Data3, Data4[8]); the text
 * form writes Data1, Data2 and Data3 as hexadecimal numbers and Data4 byte by byte, upper case, braces
 * included. guidFromString accepts exactly that shape with hex digits in either case, and nothing else
 * (no missing braces, blanks or signs).
 * Does not: generate GUIDs.
 */
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sysroot/guid.h"

namespace win32 {

std::string guidToString(const GUID& guid);
std::optional<GUID> guidFromString(std::string_view text);

}  // namespace win32
