#pragma once
// The address of a server box as the driver keys it: IPv4 address and TCP port, both in network byte
// order exactly as received.
#include "platform/kernel/nt_types.h"

constexpr USHORT kServerPort = 20005;

struct IpPort {
  ULONG ip;     // network byte order
  USHORT port;  // network byte order
  bool operator==(const IpPort&) const = default;
};

// The server port as held in an IpPort.
constexpr USHORT serverPortNetworkOrder() {
  return static_cast<USHORT>((kServerPort >> 8) | ((kServerPort & 0xFF) << 8));
}
