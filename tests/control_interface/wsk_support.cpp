#include "tests/control_interface/wsk_support.h"

#include "platform/kernel/ws2def.h"
#include "platform/kernel/wsk.h"

namespace control_test {

std::shared_ptr<void> makeWskTestState() {
  return std::make_shared<kernel::ScopedWskTestState>();
}

void remapServerPort(uint32_t serverIp, uint16_t loopbackPort) {
  const SOCKADDR_IN from = kernel::ipv4SocketAddress(
      static_cast<UCHAR>(serverIp), static_cast<UCHAR>(serverIp >> 8), static_cast<UCHAR>(serverIp >> 16),
      static_cast<UCHAR>(serverIp >> 24), 20005);
  kernel::wskRemap(from, kernel::ipv4SocketAddress(127, 0, 0, 1, loopbackPort));
}

}  // namespace control_test
