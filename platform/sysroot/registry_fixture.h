#pragma once
/*
 * Registry fixtures: a small text format that describes a registry tree, and its loader.
 *
 * Format, one line per value (or per key that is only to exist):
 *
 *   <hive>\<key path> | <value name> | <type> | <data>
 *   <hive>\<key path>
 *
 *   # the service key, a USB class instance, a network interface, a user value
 *   HKLM\SYSTEM\CurrentControlSet\Services\tethra | Vendor_ID | REG_DWORD | 20
 *   HKLM\SYSTEM\CurrentControlSet\Services\tethra | MBUSGUID | REG_BINARY | C1 8C FD 1D 1B 44 43 68 ...
 *   HKLM\SYSTEM\CurrentControlSet\Control\Class\{...}\0000 | DriverDesc | REG_SZ | Tethra USB Host
 *   HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\{A}
 *   HKLM\...\Interfaces\{A} | IPAddress | REG_MULTI_SZ | 192.168.1.20;10.0.0.1
 *   HKCU\Software\Example |  | REG_SZ | the default value
 *
 * - hive: HKLM or HKEY_LOCAL_MACHINE, HKCU or HKEY_CURRENT_USER (any case).
 * - Fields are separated by '|' and trimmed of spaces and tabs. The data is everything after the
 *   third '|', so it may contain '|' itself; key paths and value names may not.
 * - An empty value name is the key's default value.
 * - REG_SZ, REG_EXPAND_SZ: the text (UTF-8). One outer pair of double quotes is removed, to keep
 *   leading or trailing spaces: "  padded  ".
 * - REG_MULTI_SZ: the strings separated by ';' (quotes as for REG_SZ, around the whole list);
 *   empty data is a list of no strings; an empty string inside the list is an error.
 * - REG_DWORD: decimal, or hexadecimal after 0x; at most 0xFFFFFFFF.
 * - REG_BINARY: hexadecimal bytes of two digits, optionally separated by spaces or commas.
 * - Blank lines and lines whose first non-blank character is '#' are ignored.
 *
 * Promises: a fixture is parsed completely before anything is written, and then written in one
 * transaction: either the whole tree is there or nothing changed. Keys are created as needed; a
 * value named twice keeps the last line's data.
 * Does not: delete anything that is already in the store.
 */
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sysroot/registry_store.h"

namespace tethra::sysroot {

// Parses the text; on a bad line returns false with "line N: reason" in `error`.
bool parseRegistryFixture(std::string_view text, std::vector<RegistryEntry>& entries,
                          std::string* error = nullptr);

// Parses and writes the fixture. A parse error gives InvalidArgument; store errors pass through.
RegistryResult loadRegistryFixture(RegistryStore& store, std::string_view text, std::string* error = nullptr);
RegistryResult loadRegistryFixtureFile(RegistryStore& store, const std::filesystem::path& file,
                                       std::string* error = nullptr);

}  // namespace tethra::sysroot
