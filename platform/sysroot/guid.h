#pragma once
/*
 * GUID, the 16-byte identifier of device interfaces, defined once for the kernel and the user-mode
 * stand-ins (both sit on the sysroot), so a program holding both sees one type.
 *
 * Promises: the platform's layout (Data1, Data2 and Data3 in memory order, then eight bytes as written).
 * Does not: format, parse or make GUIDs (each stand-in has its own text helpers).
 */
#include <cstddef>
#include <cstdint>

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];

  bool operator==(const GUID&) const = default;
};
static_assert(sizeof(GUID) == 16);
static_assert(offsetof(GUID, Data2) == 4 && offsetof(GUID, Data3) == 6 && offsetof(GUID, Data4) == 8);
