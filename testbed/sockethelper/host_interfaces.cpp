/*
 * Builds a table of IPv4 addresses and netmasks by one of two routes: reading a text description
 * line by line, or walking the kernel's interface list. Both routes add rows through keep, so the
 * same filter and size limit apply whichever one supplied them. The path functions only join names
 * below a root folder and create nothing. No state is kept between calls, so each new call sees
 * the current file or interfaces.
 */
#include "testbed/sockethelper/host_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace tethra::sockethelper {
namespace {

std::optional<std::array<uint8_t, 4>> parseIpv4(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  std::array<uint8_t, 4> bytes{};
  std::memcpy(bytes.data(), &address, 4);
  return bytes;
}

// The trailing %c catches leftover text: "aa:bb:cc:dd:ee:ff" converts six items and passes, while
// "aa:bb:cc:dd:ee:ff0" converts seven and is refused.
bool isMac(const std::string& text) {
  unsigned b[6];
  char end;
  return std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5],
                     &end) == 6;
}

bool usable(const Ipv4Interface& entry) {
  return entry.address != std::array<uint8_t, 4>{};
}

void keep(std::vector<Ipv4Interface>& table, const Ipv4Interface& entry) {
  if (usable(entry) && table.size() < kIpTableEntries) table.push_back(entry);
}

}  // namespace

std::filesystem::path sysrootFolder() {
  if (const char* root = std::getenv("TETHRA_SYSROOT"); root != nullptr && *root != '\0') {
    return std::filesystem::absolute(root);
  }
  // A relative XDG_STATE_HOME is passed over, whereas a relative TETHRA_SYSROOT is made absolute
  // against the working directory.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
    return std::filesystem::path(state) / "tethra";
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/") / ".local" / "state" / "tethra";
}

std::filesystem::path machineAdaptersFile(const std::filesystem::path& sysroot) {
  return sysroot / "machine" / "network-adapters";
}

std::filesystem::path userClientSocket(const std::filesystem::path& sysroot, const std::string& className) {
  return sysroot / "run" / "iokit" / className;
}

std::vector<Ipv4Interface> parseMachineAdapters(const std::string& text) {
  std::vector<Ipv4Interface> table;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos || line[start] == '#') continue;
    std::istringstream fields(line);
    std::string name, type, mac, device;
    if (!(fields >> name >> type >> mac >> device) || !isMac(mac)) continue;
    // Rows are collected per line first, so one bad pair drops the whole adapter instead of
    // leaving half of it in the table. An adapter without pairs is well formed and adds nothing.
    std::vector<Ipv4Interface> entries;
    bool wellFormed = true;
    for (std::string pair; fields >> pair;) {
      const size_t slash = pair.find('/');
      const auto address = slash == std::string::npos ? std::nullopt : parseIpv4(pair.substr(0, slash));
      const auto mask = slash == std::string::npos ? std::nullopt : parseIpv4(pair.substr(slash + 1));
      if (!address || !mask) {
        wellFormed = false;
        break;
      }
      entries.push_back({*address, *mask});
    }
    if (!wellFormed) continue;
    for (const Ipv4Interface& entry : entries) keep(table, entry);
  }
  return table;
}

std::vector<Ipv4Interface> hostInterfaces() {
  std::vector<Ipv4Interface> table;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return table;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs lists interfaces without an address as well, with a null ifa_addr, so that test
    // has to come before the family is read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
        (entry->ifa_flags & IFF_UP) == 0) {
      continue;
    }
    Ipv4Interface row;
    std::memcpy(row.address.data(), &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, 4);
    if (entry->ifa_netmask != nullptr) {
      std::memcpy(row.netmask.data(), &reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr, 4);
    }
    keep(table, row);
  }
  freeifaddrs(list);
  return table;
}

std::vector<Ipv4Interface> machineInterfaces(const std::filesystem::path& sysroot) {
  std::ifstream file(machineAdaptersFile(sysroot));
  // Only a file that cannot be opened leads to the host's interfaces; an empty one gives an empty
  // table.
  if (!file) return hostInterfaces();
  std::stringstream text;
  text << file.rdbuf();
  return parseMachineAdapters(text.str());
}

}  // namespace tethra::sockethelper
