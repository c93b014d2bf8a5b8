#include "testbed/serverbox/lan_options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace tethra::serverbox {

namespace {

// Requests carry the name and the password in 16-byte fields, ended by a zero when shorter; anything
// longer or with a zero inside could never match.
constexpr size_t kCredentialField = 16;

void checkCredential(const std::string& text, const char* what) {
  if (text.size() > kCredentialField || text.find('\0') != std::string::npos)
    throw std::invalid_argument(std::string(what) + " does not fit its 16-byte field");
}

std::string passwordFromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!in || (!std::getline(in, line) && !in.eof()))
    throw std::runtime_error("cannot read the administrator password file " + path);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The blocks a box reports of itself: its name in the general block, its address, mask and static setting
// in the TCP/IP block (offsets of the configuration protocol).
void describeBox(BoxLanConfig& lan) {
  constexpr size_t kServerName = 52, kServerNameField = 16, kAddress = 0, kMask = 4, kDhcp = 24;
  const std::string& name = lan.announcement.serverName;
  std::copy_n(name.begin(), std::min(name.size(), kServerNameField - 1), lan.general.begin() + kServerName);
  in_addr address{};
  if (::inet_pton(AF_INET, lan.address.c_str(), &address) != 1)
    throw std::invalid_argument("not an IPv4 address: " + lan.address);
  std::memcpy(lan.tcpip.data() + kAddress, &address, 4);  // network order, as on the wire
  // A box on the loopback network sits in 127.0.0.0/8; elsewhere it reports a class C network.
  const uint32_t mask = (ntohl(address.s_addr) >> 24) == 127 ? 0xFF000000u : 0xFFFFFF00u;
  const uint32_t wireMask = htonl(mask);
  std::memcpy(lan.tcpip.data() + kMask, &wireMask, 4);
  lan.tcpip[kDhcp] = 0;  // a static address
}

}  // namespace

BoxLanConfig lanConfigFor(const ServerBoxConfig& box, const LanOptions& options,
                          const char* passwordVariable) {
  BoxLanConfig lan;
  lan.address = box.address;
  lan.port = options.port;
  lan.device = options.device;
  if (!options.broadcastAddress.empty()) {
    // Checked here: the restart sends to it from a thread of its own, where a bad address has no caller.
    in_addr parsed{};
    if (::inet_pton(AF_INET, options.broadcastAddress.c_str(), &parsed) != 1)
      throw std::invalid_argument("not an IPv4 address to broadcast to: " + options.broadcastAddress);
    lan.broadcastAddress = options.broadcastAddress;
  }
  lan.announcement = box.announcement;
  if (!options.adminName.empty()) lan.adminName = options.adminName;
  if (!options.passwordFile.empty()) {
    lan.adminPassword = passwordFromFile(options.passwordFile);
  } else if (passwordVariable != nullptr) {
    lan.adminPassword = passwordVariable;
  }
  checkCredential(lan.adminName, "administrator name");
  checkCredential(lan.adminPassword, "administrator password");
  describeBox(lan);
  return lan;
}

}  // namespace tethra::serverbox
