#pragma once
/*
 * GUID, the 16-byte identifier of device interfaces, and its text form.
 *
 * Promises: the platform's layout (Data1, Data2 and Data3 in memory order, then eight bytes as written);
 * guidText gives "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with upper-case digits, the form that interface
 * paths and the registry use.
 * Does not: parse text or make new GUIDs.
 */
#include <cstddef>
#include <cstdint>
#include <string>

// Token for token the user-mode stand-in's GUID (platform/win32/guid.h), so that a program holding both
// sees one type.
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];

  bool operator==(const GUID&) const = default;
};
static_assert(sizeof(GUID) == 16);
static_assert(offsetof(GUID, Data2) == 4 && offsetof(GUID, Data3) == 6 && offsetof(GUID, Data4) == 8);

namespace kernel {

std::string guidText(const GUID& guid);

}  // namespace kernel
