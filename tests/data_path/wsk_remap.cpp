// The WSK remap of a server's port 20005 onto a box's port, in a file of its own: ws2def.h cannot
// share a file with the box's socket headers.
#include "driver/ip_port.h"
#include "platform/kernel/ws2def.h"
#include "platform/kernel/wsk.h"

namespace data_path_testing {

void remapServerPort(ULONG serverIp, USHORT boxPort) {
  SOCKADDR_IN from{};
  from.sin_family = AF_INET;
  from.sin_port = serverPortNetworkOrder();
  from.sin_addr.s_addr = serverIp;
  kernel::wskRemap(from, kernel::ipv4SocketAddress(127, 0, 0, 1, boxPort));
}

}  // namespace data_path_testing
