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

#include "platform/sysroot/guid.h"

namespace kernel {

std::string guidText(const GUID& guid);

}  // namespace kernel
