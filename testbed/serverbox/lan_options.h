#pragma once
// The LAN side as tethra_serverbox's options describe it: which port and host device it listens on,
// where a restart announces, and the administrator it checks. The password never comes from the
// command line (other users can read it in the process list): it comes from a file, else from the
// environment, else the LAN side's default setting stays.
#include <chrono>
#include <cstdint>
#include <string>

#include "testbed/serverbox/box_lan_service.h"
#include "testbed/serverbox/server_box_config.h"

namespace tethra::serverbox {

inline constexpr const char* kAdminPasswordVariable = "TETHRA_SERVERBOX_ADMIN_PASSWORD";

struct LanOptions {
  uint16_t port = 0;             // the discovery port; 0: no LAN side
  std::string device;            // host device to listen on; empty: all
  std::string broadcastAddress;  // where a restart announces; empty: the default
  std::string adminName;         // empty: the default
  std::string passwordFile;      // first line is the password; empty: none
  std::chrono::milliseconds restartSilence{5000};  // how long a restart stays silent
};

// The LAN side of `box`: its address and announcement, with the options over the defaults; its
// configuration blocks carry its name (general block) and its address, mask and static setting (TCP/IP
// block), as a real box reports them.
// `passwordVariable` is the environment's value of kAdminPasswordVariable (null when unset); a password
// file takes precedence over it. Throws std::runtime_error for a password file it cannot read, and
// std::invalid_argument for a name or password that does not fit its 16-byte field, or a broadcast
// address or a box address that is not IPv4.
BoxLanConfig lanConfigFor(const ServerBoxConfig& box, const LanOptions& options,
                          const char* passwordVariable);

}  // namespace tethra::serverbox
