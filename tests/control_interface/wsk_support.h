#pragma once
// The socket stand-in's test hooks, kept apart from the simulated box's headers (the kernel's socket
// declarations and the system's do not mix in one unit).
#include <cstdint>
#include <memory>

namespace control_test {

// Puts the socket hooks back to normal when made and when gone.
std::shared_ptr<void> makeWskTestState();
// Connections to serverIp (network order) port 20005 go to 127.0.0.1:loopbackPort instead.
void remapServerPort(uint32_t serverIp, uint16_t loopbackPort);

}  // namespace control_test
