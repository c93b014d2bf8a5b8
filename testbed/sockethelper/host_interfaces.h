#pragma once
// The host's IPv4 addresses and netmasks for the kext's table (selector 22): from the sysroot's machine
// description when it has one, the same file the management program's adapter list reads, else from the
// host's interfaces that are up.
//
// Machine description, <sysroot>/machine/network-adapters, one adapter a line:
//   <name> <type> <MAC aa:bb:cc:dd:ee:ff> <host device> [<IPv4>/<mask> ...]
// blank lines and lines starting with '#' skipped, malformed lines left out.
// Entries with address 0.0.0.0 are left out (that address ends the kext's table); at most 30 are kept.
#include <filesystem>
#include <string>
#include <vector>

#include "testbed/sockethelper/wire_format.h"

namespace tethra::sockethelper {

// $TETHRA_SYSROOT, else $XDG_STATE_HOME/tethra, else ~/.local/state/tethra (the machine state's rule).
std::filesystem::path sysrootFolder();
std::filesystem::path machineAdaptersFile(const std::filesystem::path& sysroot);
// The user client's socket of a service class: <sysroot>/run/iokit/<class name>.
std::filesystem::path userClientSocket(const std::filesystem::path& sysroot, const std::string& className);

std::vector<Ipv4Interface> parseMachineAdapters(const std::string& text);
std::vector<Ipv4Interface> hostInterfaces();
// The description's table when the file exists, else the host's.
std::vector<Ipv4Interface> machineInterfaces(const std::filesystem::path& sysroot);

}  // namespace tethra::sockethelper
