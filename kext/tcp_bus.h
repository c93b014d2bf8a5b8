#pragma once
// The server buses as the user client and the socket relay's users see them. The server connection itself
// (announcements creating buses, the handshake, device lists, claims) is not built yet: until it is, the
// bus list stays empty, so every lookup finds nothing and the callers answer their "not found" results.
#include <cstdint>

class TcpBus {
 public:
  // A live (not terminating) bus of that server address, with a reference; null when none.
  static TcpBus* findBus(uint32_t address);
  // Any bus of that address, terminating or not.
  static bool isBusExist(uint32_t address);
  static void terminateAllBus();
  static void updateBusLocation();
  // Bus-list entries written into `out` (at most `space` bytes); the number of entries.
  static uint32_t fillBusList(uint8_t* out, uint32_t space, uint32_t* used);

  void decRef(const char* who, int line);
};
