/*
 * Builds the discovery datagram and broadcasts it from the open discovery sockets. The local time
 * is read once per round, so the datagrams of one round differ only in their MAC address.
 */
#include "hubdesk/core/discovery.h"

#include <arpa/inet.h>

#include <cstring>

#include "hubdesk/core/debug_log.h"
#include "hubdesk/core/local_interfaces.h"
#include "hubdesk/core/udp_sockets.h"
#include "platform/win32/winsock.h"

std::array<uint8_t, kDiscoveryRequestSize> BuildDiscoveryRequest(const std::tm& when, const BYTE mac[6]) {
  std::array<uint8_t, kDiscoveryRequestSize> request{};
  std::memcpy(request.data(), "WHERE ARE YOU QV300", 19);
  std::memcpy(request.data() + 19, mac, 6);
  const int fields[6] = {when.tm_year, when.tm_mon, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec};
  uint32_t sum = 0;
  for (int i = 0; i < 6; ++i) {
    // Low byte first: year 124 is stored as 7C 00, and the slot's upper two bytes stay zero from
    // the initialiser.
    const auto value = static_cast<uint16_t>(fields[i]);
    request[25 + 4 * i] = value & 0xFF;
    request[26 + 4 * i] = value >> 8;
    sum += static_cast<uint32_t>(fields[i]);
  }
  // The sum covers the time fields only, not the MAC: 124, 2, 5, 10, 20 and 30 give 191.
  std::memcpy(request.data() + 49, &sum, 4);
  return request;
}

void SendSocket() {
  if (!g_discoveryReady) return;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(g_discoveryPort);
  destination.sin_addr.s_addr = INADDR_BROADCAST;
  const LocalInterfaceTable interfaces = LocalInterfaces();
  for (const OpenInterfaceSocket& open : DiscoverySockets()) {
    // The table and the socket list are fetched separately, so a slot at or past the count has no
    // valid MAC entry here.
    if (open.slot >= interfaces.count) continue;
    const auto request = BuildDiscoveryRequest(local, interfaces.entries[open.slot].mac);
    if (winsock::sendto(open.socket->get(), reinterpret_cast<const char*>(request.data()),
                        static_cast<int>(request.size()), 0, reinterpret_cast<const sockaddr*>(&destination),
                        sizeof(destination)) < 0) {
      // A failed send is only logged, and the remaining interfaces still get their request.
      DebugLog("[SendSocket] %d : send call fail ! WSAGetLastError(%d)\n",
               static_cast<int>(open.socket->get()), winsock::WSAGetLastError());
    }
  }
}
