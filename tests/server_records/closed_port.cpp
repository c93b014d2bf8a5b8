#include "tests/server_records/closed_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

uint16_t closedLoopbackPort() {
  // Bound but never listening: the port stays unused for the moment the test needs it.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}
