#pragma once
// The UDP datagrams of a server box: the 173-byte announcement it sends while running ("QANNOU") and
// the 7-byte boot-up datagram it sends once when it starts ("QBOOTUP"). Integers little-endian; texts
// zero-padded within their field, cut to the field when longer (so a text that fills its field has
// no terminating zero, as a box may send it).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tethra::announce {

constexpr size_t kAnnouncementSize = 173;
constexpr size_t kBootupSize = 7;
constexpr uint16_t kDefaultTcpPort = 20005;

struct Announcement {
  uint16_t tcpPort = kDefaultTcpPort;
  std::array<uint8_t, 6> mac = {0x00, 0x1C, 0x42, 0x00, 0x00, 0x01};
  std::string serverName = "ServerBox";  // 16-byte field
  std::string modelName = "SB-4";        // 20-byte field
  std::string description = "";          // 32-byte field
  std::string fwVersion = "1.0.0";       // 8-byte field
  std::string extraInfo = "";            // 10-byte field
  uint32_t announceValue2 = 0;
  uint32_t announceValue = 1;
};

// Field offsets, as the box lays them out.
namespace offset {
constexpr size_t kMagic = 0, kTcpPort = 6, kMac = 13, kServerName = 19, kModelName = 35, kDescription = 55,
                 kFwVersion = 87, kExtraInfo = 95, kAnnounceValue2 = 105, kAnnounceValue = 121;
}

std::vector<uint8_t> encodeAnnouncement(const Announcement& announcement);
std::vector<uint8_t> encodeBootup();

// "aa:bb:cc:dd:ee:ff" (hex, either case); false for anything else.
bool parseMac(const std::string& text, std::array<uint8_t, 6>* mac);

// The datagram framed as the management program hands it to the driver: uint32 source address (network
// order, as received), uint32 length, the datagram.
std::vector<uint8_t> frameForDriver(uint32_t sourceIpNetworkOrder, const std::vector<uint8_t>& datagram);

}  // namespace tethra::announce
